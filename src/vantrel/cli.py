"""The command-line program: `vantrel run SCENARIO` runs a scenario, `vantrel show SCENARIO` prints one,
`vantrel init [PROJECT_DIR]` writes a starter scenario for an existing agent project."""

from __future__ import annotations

import os
import signal
import sys
from types import SimpleNamespace

from vantrel.status import ExitCode
from vantrel.terminal import printable, printable_lines

# Only what parsing the arguments needs is imported here, so that `vantrel --help` and a mistyped
# command answer at once; each command imports the rest (the scenario model, the validation,
# pydantic behind them) when it runs.
TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    from pathlib import Path
    from typing import Any, Iterable, Sequence

    from vantrel.scenario import ScenarioConfig

#: How many runs `--thorough` makes.
THOROUGH_RUNS = 20
#: The file a run keeps in its traces folder while it saves there, so that no other run saves there too.
SAVING_MARK = ".vantrel-saving"


class UserError(Exception):
    """An error in what the user gave: reported as one line, never as a traceback."""


class _Terminated(KeyboardInterrupt):
    """SIGTERM, raised where the program stands: it ends the program as an interrupt does, leaving
    no file half written."""


def main(argv: Sequence[str] | None = None) -> ExitCode:
    """Runs the command line; returns the process exit status (`ExitCode` says what each means)."""
    args = _plain_form(sys.argv[1:] if argv is None else argv) or _parser().parse_args(argv)
    _escape_what_cannot_be_encoded()
    out, err = sys.stdout, sys.stderr
    sys.stdout, sys.stderr = _Escaped(out), _Escaped(err)
    previous = _raise_on_terminate()
    try:
        return _command(args)
    finally:
        sys.stdout, sys.stderr = out, err
        if previous is not None:
            signal.signal(signal.SIGTERM, previous)


def _raise_on_terminate() -> Any:
    """Makes SIGTERM raise ``_Terminated``; returns the handler it replaced, or None when signals
    cannot be handled here (a thread other than the main one)."""
    def terminate(signum: int, frame: Any) -> None:
        raise _Terminated

    try:
        return signal.signal(signal.SIGTERM, terminate)
    except ValueError:
        return None


def _command(args: argparse.Namespace | SimpleNamespace) -> ExitCode:
    """The command `args` names, its errors turned into exit statuses."""
    try:
        if args.command == "show":
            print(describe(_scenario(args.scenario)))
            return ExitCode.OK
        if args.command == "init":
            from vantrel.onboard import init_project

            return init_project(args.project_dir, args.output, force=args.force)
        return run(args)
    except _Terminated:
        print("vantrel: terminated", file=sys.stderr)
        return ExitCode.TERMINATED
    except KeyboardInterrupt:
        print("vantrel: interrupted", file=sys.stderr)
        return ExitCode.INTERRUPTED
    except MemoryError as error:
        # Never a traceback, nor a verdict: what was asked did not fit in memory.
        print(f"vantrel: {error if _out_of_memory(error) else 'memory ran out; give the process more memory'}",
              file=sys.stderr)
        return ExitCode.OUT_OF_MEMORY
    except BrokenPipeError:
        _drop_output()
        return ExitCode.CLOSED_OUTPUT
    except _scenario_errors() as error:  # one line per problem in the scenario, escaped by the error itself
        print(f"vantrel: {error}", file=sys.stderr)
        return ExitCode.USAGE_ERROR
    except UserError as error:
        print(f"vantrel: {_shown_line(error)}", file=sys.stderr)
        return ExitCode.USAGE_ERROR
    except Exception as error:
        if isinstance(error, OSError) and not isinstance(error, (BlockingIOError, ConnectionError)):
            where = f": {error.filename}" if error.filename else ""
            print(f"vantrel: {_shown_line(f'{error.strerror or error}{where}')}", file=sys.stderr)
            return ExitCode.USAGE_ERROR
        import traceback

        traceback.print_exc()
        print(f"vantrel: internal error ({type(error).__name__}); this is a bug in Vantrel, not in your "
              "scenario or agents: please report it with the traceback above", file=sys.stderr)
        return ExitCode.INTERNAL_ERROR



def _out_of_memory(error: BaseException) -> bool:
    """True for the engine's account of memory running out in a run, which says where."""
    engine = sys.modules.get("vantrel.engine")
    return engine is not None and isinstance(error, engine.OutOfMemory)


class _Escaped:
    """A text stream through which every command's output reaches the terminal: whatever it writes has
    each character that could move the cursor, change the terminal or reorder text (escape sequences,
    controls, direction overrides) escaped as ``repr`` writes it, line ends kept, so that no text from a
    scenario, an agent or a project can act on the terminal, whichever command prints it."""

    def __init__(self, stream: Any) -> None:
        self._stream = stream

    def write(self, text: str) -> int:
        self._stream.write(printable_lines(text))
        return len(text)

    def writelines(self, lines: Iterable[str]) -> None:
        # Forwarded as it stands, this would reach the terminal past the escape.
        for line in lines:
            self.write(line)

    def control(self, sequence: str) -> None:
        """Writes Vantrel's own terminal control sequence (the progress line's) as it is."""
        self._stream.write(sequence)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._stream, name)


def _escape_what_cannot_be_encoded() -> None:
    """Makes standard output and error write a character their encoding cannot hold (a name with an
    accent on an ASCII terminal, an undecodable byte of a file name) as a backslash escape, instead
    of failing the command after its work is done."""
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.reconfigure(errors="backslashreplace")  # type: ignore[union-attr]
        except (AttributeError, ValueError, OSError):
            pass


def _scenario_errors() -> tuple[type[Exception], ...]:
    """The validation's error class, once the validation is loaded: nothing can raise it before."""
    validation = sys.modules.get("vantrel.validation")
    return (validation.ScenarioError,) if validation is not None else ()


def _path(text: str) -> Path:
    """A path argument, as the commands take it."""
    from pathlib import Path

    return Path(text)


def _drop_output() -> None:
    """Points standard output at the null device, so that the interpreter's last flush at exit
    does not report the closed pipe again."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError):
        pass


#: What the parser gives beside the scenario for a command's plainest form, `vantrel run FILE` and
#: `vantrel show FILE`: the options' defaults.
_PLAIN_FORMS: dict[str, dict[str, Any]] = {
    "run": {"runs": None, "thorough": False, "view": False, "save_traces": None},
    "show": {},
}


def _plain_form(argv: Sequence[str]) -> SimpleNamespace | None:
    """The parser's answer for a command's plainest form, a command and a file and nothing else,
    read without building the parser: argparse, with gettext and locale behind it, is half a
    megabyte that every run would carry. Anything else (an option, a dash, help, a mistake) is
    None and goes to the parser."""
    if len(argv) != 2 or argv[0] not in _PLAIN_FORMS or argv[1].startswith("-"):
        return None
    return SimpleNamespace(command=argv[0], scenario=_path(argv[1]), **_PLAIN_FORMS[argv[0]])


def _parser() -> argparse.ArgumentParser:
    import argparse

    parser = argparse.ArgumentParser(prog="vantrel", description="Behavioural tests for multi-agent systems.")
    commands = parser.add_subparsers(dest="command", required=True)
    show = commands.add_parser("show", help="load a scenario file and print what it declares")
    show.add_argument("scenario", type=_path)
    run_ = commands.add_parser("run", help="run a scenario against its agents module and print pass rates")
    run_.add_argument("scenario", type=_path)
    count = run_.add_mutually_exclusive_group()
    count.add_argument("--runs", type=_positive, metavar="N", help="how many runs (default: the scenario's runs)")
    count.add_argument("--thorough", action="store_true", help=f"make {THOROUGH_RUNS} runs")
    run_.add_argument("--view", action="store_true",
                      help="run once (unless --runs or --thorough) and print each conversation with its verdicts")
    run_.add_argument("--save-traces", type=_path, metavar="DIR", help="write each run's trace to DIR as JSON Lines")
    init = commands.add_parser("init", help="scan a CrewAI, LangGraph or AutoGen project and write starter files")
    init.add_argument("project_dir", nargs="?", type=_path, default=".", help="the project (default: here)")
    init.add_argument("--output", type=_path, help="where to write the files (default: beside the entry file)")
    init.add_argument("--force", action="store_true", help="replace an existing scenario.yaml or agents.py")
    return parser


def _positive(value: str) -> int:
    import argparse

    try:
        number = int(value)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number of runs, got {value!r}") from None
    if number < 1:
        raise argparse.ArgumentTypeError(f"the number of runs must be at least 1, got {number}")
    return number


def run(args: argparse.Namespace | SimpleNamespace) -> ExitCode:
    """`vantrel run`: FAILED when a property failed in some run, else USAGE_ERROR when placeholder agents
    ran in place of the project's, else NOTHING_JUDGED when nothing was judged, else OK. Each run is
    judged (and shown and saved) as it ends, so one run is held at a time; the verdicts are always printed."""
    scenario = _scenario(args.scenario)
    runs = args.runs or (THOROUGH_RUNS if args.thorough else 1 if args.view else scenario.runs)
    scenario = scenario.model_copy(update={"runs": runs})
    folder: Path | None = args.save_traces
    if folder is None:
        return _run(args, scenario, runs, None)
    claim = _claim_folder(folder)
    try:
        return _run(args, scenario, runs, folder)
    finally:
        claim.unlink(missing_ok=True)


def _run(args: argparse.Namespace | SimpleNamespace, scenario: ScenarioConfig, runs: int,
         folder: Path | None) -> ExitCode:
    """`vantrel run` once the scenario is read and the traces folder, if any, is claimed."""
    from vantrel.engine import SimulationEngine, verdict
    from vantrel.report import placeholder_line, summary_lines

    agents = load_agents(scenario, args.scenario)
    placeholders = placeholder_line(agents, whole=args.view)
    engine = _engine(SimulationEngine, agents, scenario)
    out = sys.stdout
    # Standard error as `main` wraps it (an `_Escaped`), whose `control` writes the progress line as it is.
    progress: Any = sys.stderr if sys.stderr.isatty() else None
    width = max(3, len(str(runs)))
    unsaved: list[str] = []
    shown_run = [0]

    def watch(number: int, event: Any) -> None:
        if shown_run[0] != number:
            shown_run[0] = number
            out.write(f"=== Run {number} of {runs} ===\n")
        out.write(_event_line(event))
        out.flush()

    def each_run(number: int, trace: Any, verdicts: dict[str, Any]) -> None:
        if args.view:
            for name, result in verdicts.items():
                out.write(f"  {verdict(result)}  {printable(name)}: {printable(result.details)}\n")
            out.write("\n")
            out.flush()
        if folder is not None and not unsaved:
            path = folder / f"run_{number:0{width}d}.jsonl"
            try:
                trace.to_jsonl(path, replace=False)
            except OSError as error:
                unsaved.append(f"could not save {path}: {error.strerror or error}; later runs were not saved")
        if progress:
            progress.control(f"\rvantrel: run {number}/{runs}")
            progress.flush()

    summary = engine.run_and_summarize(each_run, watch if args.view else None)
    if progress:
        progress.control("\r\033[K")
        progress.flush()
    print(f"Scenario: {printable(scenario.name)} ({runs} run{'s' if runs != 1 else ''} of {scenario.turns} turns)")
    lines = summary_lines(summary)
    if placeholders:
        for line in placeholders.splitlines():
            print(f"  NOTE  {line}")
    for outcome, line in lines:
        print(f"  {outcome}  {line}")
    if folder is not None and not unsaved:
        print(f"Traces saved to {printable(folder)}")
    if unsaved:
        print(f"vantrel: {printable(unsaved[0])}", file=sys.stderr)
        return ExitCode.USAGE_ERROR
    outcomes = {outcome for outcome, _ in lines}
    if "FAIL" in outcomes:
        return ExitCode.FAILED
    if placeholders:
        # Passing placeholders say nothing of the project: never a green result.
        print("vantrel: placeholder agents ran in place of the project's (see NOTE above): these verdicts do not "
              "judge the project", file=sys.stderr)
        return ExitCode.USAGE_ERROR
    return ExitCode.NOTHING_JUDGED if "SKIP" in outcomes and "PASS" not in outcomes else ExitCode.OK


def _scenario(path: Path) -> ScenarioConfig:
    """The scenario at ``path``; the loader's refusals are the user's to mend."""
    from vantrel.validation import ScenarioError

    try:
        return _load(path)
    except (UserError, ScenarioError):
        raise
    except ValueError as error:
        raise UserError(str(error)) from error


def _engine(engine: Any, agents: list[Any], scenario: ScenarioConfig) -> Any:
    """The engine for ``agents`` and a scenario checked when it was loaded; what it refuses before
    any run is the user's to mend."""
    from vantrel.validation import ScenarioError

    try:
        return engine(agents, scenario, validated=True)
    except ScenarioError:
        raise
    except (ValueError, TypeError) as error:
        raise UserError(str(error)) from error


def _claim_folder(folder: Path) -> Path:
    """Makes the traces folder and claims it for this run, returning the mark to remove when the run
    ends. A folder that already holds saved runs is refused, and so is one that another run is saving
    into: the mark is made only where none exists, so of two runs started together one is refused.
    A folder never mixes the runs of two invocations and no earlier trace is lost."""
    if folder.exists() and not folder.is_dir():
        raise UserError(f"{folder} is a file, not a folder: give --save-traces a folder to write the runs into")
    try:
        folder.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise UserError(f"cannot make the traces folder {folder}: {error.strerror or error}") from error
    mark = folder / SAVING_MARK
    try:
        os.close(os.open(mark, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0), 0o644))
    except FileExistsError:
        raise UserError(f"another vantrel run is saving into {folder}: give another folder (if no run is saving "
                        f"there, remove {mark})") from None
    except OSError as error:
        raise UserError(f"cannot save into the traces folder {folder}: {error.strerror or error}") from error
    try:
        earlier = sorted(path.name for path in folder.glob("run_*.jsonl"))
        if earlier:
            raise UserError(f"{folder} already holds saved runs ({', '.join(earlier[:3])}"
                            f"{', ...' if len(earlier) > 3 else ''}); remove them or give another folder")
    except BaseException:
        mark.unlink(missing_ok=True)
        raise
    return mark


def load_agents(scenario: ScenarioConfig, scenario_path: Path) -> list[Any]:
    """The scenario's agents from its agents module, found and loaded as the pytest plug-in does."""
    from vantrel.loader import AgentsModuleError, load_agents

    try:
        return load_agents(scenario, scenario_path)
    except AgentsModuleError as error:
        raise UserError(str(error)) from error


def _load(path: Path) -> ScenarioConfig:
    """The scenario at ``path``, read once and checked against the checkers and faults that will run it."""
    from vantrel.validation import load_checked

    return load_checked(path)


def _event_line(event: Any) -> str:
    """One recorded event as `--view` prints it; a message over several lines has its later lines indented."""
    data = event.data
    head = f"[turn {event.turn}] "
    if event.type == "message":
        flags = {key: value for key, value in (data.get("metadata") or {}).items() if str(key).startswith("_")}
        fault = f"  [fault: {', '.join(f'{k}={v}' for k, v in flags.items())}]" if flags else ""
        text = (f"{printable(data.get('sender'))} \u2192 {printable(data.get('receiver'))}: "
                f"{printable_lines(data.get('content'), ' ' * len(head))}{printable(fault)}")
    elif event.type == "state_change":
        text = f"  {printable(event.agent)} state: {printable(data.get('state'))}"
    else:
        text = f"run ended: {printable(data.get('details', event.type))}"
    return head + text + "\n"


def _shown_line(value: Any) -> str:
    """A one-line message: white space runs made one space, control characters escaped."""
    return printable(" ".join(str(value).split())) or type(value).__name__


def describe(scenario: ScenarioConfig) -> str:
    """A readable account of a scenario: agents, setup owners, faults, assertions with the defaults their
    checkers use for what is left out, and milestones; names that nothing handles are marked."""
    from vantrel.faults.base import registry as faults
    from vantrel.properties.base import registry as checkers
    from vantrel.validation import shown

    lines = [f"Scenario: {printable(scenario.name)}", f"  turns: {scenario.turns}, runs: {scenario.runs}", "  agents:"]
    lines += [f"    - {printable(agent.name)}" + (f" ({printable(agent.role)})" if agent.role else "")
              for agent in scenario.agents]
    if scenario.setup:
        lines.append("  private setup data for: " + ", ".join(printable(owner) for owner in scenario.setup))
    lines.append("  faults:" if scenario.inject else "  faults: none")
    for fault in scenario.inject:
        known = "" if faults.find(fault.action) is not None else "  [no such fault action]"
        params = shown(fault.params) if fault.params else ""
        lines.append(f"    - turn {fault.at_turn}: {fault.action} -> {printable(fault.target)} {params}".rstrip() + known)
    lines.append("  assertions:" if scenario.assertions else "  assertions: none")
    for assertion in scenario.assertions:
        if checkers.find(assertion.name) is None:
            lines.append(f"    - {assertion.name}  [no checker registered under this name]")
            continue
        lines.append(f"    - {assertion.name} {shown(assertion.params) if assertion.params else ''}".rstrip())
        declared = getattr(checkers.get(assertion.name), "parameters", ())
        defaults = [f"{param.name}={shown(param.default, 60)}" for param in declared
                    if param.name not in assertion.params and param.default is not None]
        if defaults:
            lines.append("        defaults: " + ", ".join(defaults))
    if scenario.milestones:
        lines.append("  milestones (listed for reading; no checker reads them, no_earlyquit takes its own "
                     "required_milestones):")
        lines += [f"    - {printable(milestone.name)}: {shown(milestone.marker)}"
                  + (f" ({printable(milestone.agent)})" if milestone.agent else "") for milestone in scenario.milestones]
    else:
        lines.append("  milestones: none")
    return "\n".join(lines)


if __name__ == "__main__":
    sys.exit(main())
