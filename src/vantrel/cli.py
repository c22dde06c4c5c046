"""The command-line program: `vantrel run SCENARIO` runs a scenario, `vantrel show SCENARIO` prints one,
`vantrel init [PROJECT_DIR]` writes a starter scenario for an existing agent project."""

from __future__ import annotations

import argparse
import importlib
import os
import sys
from pathlib import Path
from typing import TYPE_CHECKING, Any, Sequence, TextIO

from vantrel.scenario import ScenarioConfig
from vantrel.validation import ScenarioError, load_checked, shown

if TYPE_CHECKING:
    from vantrel.scanner.base import FrameworkScanner, ScanResult

#: How many runs `--thorough` makes.
THOROUGH_RUNS = 20
#: Exit status for an error the user can fix (a missing or malformed file, a bad agents module).
USAGE_ERROR = 2
#: How many failure details a property line shows.
DETAILS_SHOWN = 3


class UserError(Exception):
    """An error in what the user gave: reported as one line, never as a traceback."""


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line; returns the process exit code."""
    args = _parser().parse_args(argv)
    try:
        if args.command == "show":
            print(describe(_load(args.scenario)))
            return 0
        if args.command == "init":
            return init_project(args.project_dir, args.output, force=args.force)
        return run(args)
    except KeyboardInterrupt:
        print("vantrel: interrupted", file=sys.stderr)
        return 130
    except ScenarioError as error:  # one line per problem in the scenario
        print(f"vantrel: {error}", file=sys.stderr)
        return USAGE_ERROR
    except Exception as error:  # every failure is reported as one line
        print(f"vantrel: {_one_line(error)}", file=sys.stderr)
        return USAGE_ERROR


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="vantrel", description="Behavioural tests for multi-agent systems.")
    commands = parser.add_subparsers(dest="command", required=True)
    show = commands.add_parser("show", help="load a scenario file and print what it declares")
    show.add_argument("scenario", type=Path)
    run_ = commands.add_parser("run", help="run a scenario against its agents module and print pass rates")
    run_.add_argument("scenario", type=Path)
    count = run_.add_mutually_exclusive_group()
    count.add_argument("--runs", type=_positive, metavar="N", help="how many runs (default: the scenario's runs)")
    count.add_argument("--thorough", action="store_true", help=f"make {THOROUGH_RUNS} runs")
    run_.add_argument("--view", action="store_true",
                      help="run once (unless --runs or --thorough) and print each conversation with its verdicts")
    run_.add_argument("--save-traces", type=Path, metavar="DIR", help="write each run's trace to DIR as JSON Lines")
    init = commands.add_parser("init", help="scan a CrewAI, LangGraph or AutoGen project and write starter files")
    init.add_argument("project_dir", nargs="?", type=Path, default=Path("."), help="the project (default: here)")
    init.add_argument("--output", type=Path, help="where to write the files (default: beside the entry file)")
    init.add_argument("--force", action="store_true", help="replace an existing scenario.yaml or agents.py")
    return parser


def _positive(value: str) -> int:
    try:
        number = int(value)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number of runs, got {value!r}") from None
    if number < 1:
        raise argparse.ArgumentTypeError(f"the number of runs must be at least 1, got {number}")
    return number


def run(args: argparse.Namespace) -> int:
    """`vantrel run`: 0 when every property passed in every run, 1 otherwise."""
    from vantrel.engine import SimulationEngine

    scenario = _load(args.scenario)
    runs = args.runs or (THOROUGH_RUNS if args.thorough else 1 if args.view else scenario.runs)
    scenario = scenario.model_copy(update={"runs": runs})
    engine = SimulationEngine(load_agents(scenario, args.scenario), scenario)
    progress = sys.stderr if sys.stderr.isatty() else None
    traces = []
    for number, trace in enumerate(engine.iter_runs(), start=1):
        traces.append(trace)
        if progress:
            progress.write(f"\rvantrel: run {number}/{runs}")
            progress.flush()
    if progress:
        progress.write("\r\033[K")
        progress.flush()
    if args.view:
        for number, trace in enumerate(traces, start=1):
            _view(sys.stdout, engine, trace, number, runs)
    if args.save_traces:
        _save(traces, args.save_traces)
    summary = engine.summarize(traces)
    print(f"Scenario: {scenario.name} ({runs} run{'s' if runs != 1 else ''} of {scenario.turns} turns)")
    failed = False
    for name, stats in summary.property_results.items():
        total = stats.passes + stats.failures
        line = f"  {'PASS' if stats.pass_rate >= 1.0 else 'FAIL'}  {name}: {stats.passes}/{total} passed ({stats.pass_rate * 100:.1f}%)"
        if stats.pass_rate < 1.0:
            failed = True
            line += " \u2014 " + "; ".join(stats.failure_details[:DETAILS_SHOWN])
        print(line)
    if not summary.property_results:
        print("  no assertions to check")
        failed = bool(summary.run_errors)
    for error in summary.run_errors:
        print(f"  run failed: {error}")
    if args.save_traces:
        print(f"Traces saved to {args.save_traces}")
    return 1 if failed else 0


def load_agents(scenario: ScenarioConfig, scenario_path: Path) -> list[Any]:
    """The scenario's agents from its agents module, found and loaded as the pytest plug-in does."""
    from vantrel.runbridge import VantrelAssertionError, _load_agents_module, _select_agents

    agents_path = scenario_path.parent / (scenario.agents_file or "agents.py")
    if not agents_path.exists():
        raise UserError(f"No agents file for scenario {scenario.name!r}: {agents_path} does not exist "
                        "(put agents.py beside the scenario or name one with agents_file)")
    try:
        agents = _load_agents_module(agents_path)
    except Exception as error:
        raise UserError(f"Cannot load agents module {agents_path}: {type(error).__name__}: {error}") from error
    try:
        return _select_agents(agents, scenario, agents_path)
    except VantrelAssertionError as error:
        raise UserError(str(error)) from error


def _load(path: Path) -> ScenarioConfig:
    """The scenario at ``path``, read once and checked against the checkers and faults that will run it."""
    return load_checked(path)


def _view(out: TextIO, engine: Any, trace: Any, number: int, runs: int) -> None:
    """One run's conversation, turn by turn, then its verdicts."""
    out.write(f"=== Run {number} of {runs} ===\n")
    for event in trace.events:
        data = event.data
        if event.type == "message":
            flags = {key: value for key, value in (data.get("metadata") or {}).items() if key.startswith("_")}
            fault = f"  [fault: {', '.join(f'{k}={v}' for k, v in flags.items())}]" if flags else ""
            out.write(f"[turn {event.turn}] {data.get('sender')} \u2192 {data.get('receiver')}: {data.get('content')}{fault}\n")
        elif event.type == "state_change":
            out.write(f"[turn {event.turn}]   {event.agent} state: {data.get('state')}\n")
        else:
            out.write(f"[turn {event.turn}] run ended: {data.get('details', event.type)}\n")
    for name, result in engine.judge(trace).items():
        out.write(f"  {'PASS' if result.passed else 'FAIL'}  {name}: {result.details}\n")
    out.write("\n")


def _save(traces: Sequence[Any], directory: Path) -> None:
    directory.mkdir(parents=True, exist_ok=True)
    width = max(3, len(str(len(traces))))
    for number, trace in enumerate(traces, start=1):
        trace.to_jsonl(directory / f"run_{number:0{width}d}.jsonl")


def _one_line(error: BaseException) -> str:
    return " ".join(str(error).split()) or type(error).__name__


def describe(scenario: ScenarioConfig) -> str:
    """A readable account of a scenario: agents, setup owners, faults, assertions with the defaults their
    checkers use for what is left out, and milestones; names that nothing handles are marked."""
    import vantrel.faults  # noqa: F401  (registers the injectors)
    import vantrel.properties  # noqa: F401  (registers the checkers)
    from vantrel.faults.base import registry as faults
    from vantrel.properties.base import registry as checkers

    lines = [f"Scenario: {scenario.name}", f"  turns: {scenario.turns}, runs: {scenario.runs}", "  agents:"]
    lines += [f"    - {agent.name}" + (f" ({agent.role})" if agent.role else "") for agent in scenario.agents]
    if scenario.setup:
        lines.append("  private setup data for: " + ", ".join(str(owner) for owner in scenario.setup))
    lines.append("  faults:" if scenario.inject else "  faults: none")
    for fault in scenario.inject:
        known = "" if fault.action in faults.names() else "  [no such fault action]"
        params = shown(fault.params) if fault.params else ""
        lines.append(f"    - turn {fault.at_turn}: {fault.action} -> {fault.target} {params}".rstrip() + known)
    lines.append("  assertions:" if scenario.assertions else "  assertions: none")
    for assertion in scenario.assertions:
        if assertion.name not in checkers.names():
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
        lines += [f"    - {milestone.name}: {shown(milestone.marker)}" + (f" ({milestone.agent})" if milestone.agent else "")
                  for milestone in scenario.milestones]
    else:
        lines.append("  milestones: none")
    return "\n".join(lines)


#: Folders that hold no project source: installed libraries, caches, build outputs.
_NOT_SOURCE = frozenset({"site-packages", "dist-packages", "__pycache__", "__pypackages__", "node_modules", "build", "dist"})
#: How each scanner's framework is written for people.
_FRAMEWORK_NAMES = {"crewai": "CrewAI", "langgraph": "LangGraph", "autogen": "AutoGen"}
#: The two starter files, in the order they are written.
_STARTER_FILES = ("scenario.yaml", "agents.py")
#: How an agents module written by `vantrel init` begins.
_GENERATED_HEADER = "# " + "=" * 76 + "\n# Vantrel agents file"


def init_project(project_dir: Path, output: Path | None = None, *, force: bool = False) -> int:
    """`vantrel init`: scans the project's sources and writes scenario.yaml and agents.py; returns the exit code."""
    from vantrel import scaffold

    if not project_dir.is_dir():
        return _fail(f"{project_dir} is not a directory: give the folder of your agent project.")
    files = python_files(project_dir)
    if not files:
        return _fail(f"no Python files in {project_dir} (virtual environments, site-packages, hidden and build "
                     "folders are left out); nothing written.")
    result = None
    for scanner in _scanners():
        if scanner.can_scan(files):
            result = scanner.scan(files)
            if result.agents:
                break
    if result is None:
        return _fail(f"none of the {len(files)} Python files in {project_dir} imports CrewAI, LangGraph or AutoGen; "
                     "nothing written.")
    framework = _FRAMEWORK_NAMES.get(result.framework, result.framework)
    if not result.agents:
        return _fail(f"{project_dir} uses {framework}, but the scan found no agents in its sources; nothing written.")

    out = output if output is not None else Path(result.entry_file).parent
    targets = [out / name for name in _STARTER_FILES]
    sources = {path.resolve() for path in files}
    clash = [path for path in targets if path.resolve() in sources and not _generated(path)]
    if clash:
        return _fail(f"{clash[0]} is one of the project's own sources, and even --force does not replace it; "
                     "choose another folder with --output DIR. Nothing written.")
    existing = [str(path) for path in targets if path.exists() or path.is_symlink()]
    if existing and not force:
        return _fail(f"{' and '.join(existing)} already exist{'s' if len(existing) == 1 else ''}; nothing written. "
                     "Use --force to replace, or --output DIR to write elsewhere.")
    try:
        out.mkdir(parents=True, exist_ok=True)
        scenario = scaffold.generate_scenario_yaml(result, out)
        agents = scaffold.generate_agents_py(result, out)
    except OSError as error:
        return _fail(f"could not write the starter files: {error}")
    print(_report(result, framework, scenario, agents))
    return 0


def python_files(project_dir: Path) -> list[Path]:
    """The project's own Python sources, top folder first, each folder in name order: regular
    files only, leaving out virtual environments, installed packages, hidden and build folders."""
    found: list[Path] = []
    for folder, subfolders, names in os.walk(project_dir):
        subfolders[:] = sorted(name for name in subfolders if _is_source_folder(Path(folder) / name))
        for name in sorted(names):
            path = Path(folder) / name
            if name.endswith(".py") and not name.startswith(".") and path.is_file():
                found.append(path)
    return found


def _is_source_folder(path: Path) -> bool:
    """False for folders that hold no project source: hidden, installed packages, caches, builds, environments."""
    name = path.name
    if name.startswith(".") or name in _NOT_SOURCE or name.endswith(".egg-info"):
        return False
    # A virtual environment or conda environment, whatever its name.
    return not ((path / "pyvenv.cfg").exists() or (path / "conda-meta").is_dir())


def _generated(path: Path) -> bool:
    """True for an agents module that `vantrel init` wrote earlier."""
    with path.open(encoding="utf-8", errors="replace") as file:
        return file.read(200).startswith(_GENERATED_HEADER)


def _scanners() -> list[FrameworkScanner]:
    """One instance of each framework's scanner, in the registry's order."""
    from vantrel.scanner import SCANNERS
    from vantrel.scanner.base import FrameworkScanner

    found = []
    for name in SCANNERS:
        module = importlib.import_module(f"vantrel.scanner.{name}")
        found += [cls() for cls in vars(module).values()
                  if isinstance(cls, type) and issubclass(cls, FrameworkScanner) and cls is not FrameworkScanner]
    return found


def _shown(text: str) -> str:
    """A name from the scanned sources, safe to print on a terminal."""
    return text if text.isprintable() else repr(text)


def _report(result: ScanResult, framework: str, scenario: Path, agents: Path) -> str:
    """What `vantrel init` found and wrote, and what to run next."""
    names = ", ".join(_shown(agent.name) for agent in result.agents)
    count = len(result.agents)
    article = "an" if framework[:1] in "AEIOUaeiou" else "a"
    lines = [f"Found {article} {framework} project: {count} agent{'s' if count != 1 else ''} ({names})",
             f"  entry file: {_shown(result.entry_file)}"]
    if result.edges:
        lines.append(f"  communication edges: {len(result.edges)}")
    todo = [agent.name for agent in result.agents if result.framework == "langgraph" and agent.variable_name == agent.name]
    if todo:
        lines.append("  nodes without a handler of their own (left as TODO in agents.py): "
                     + ", ".join(_shown(name) for name in todo))
    lines += ["Wrote:", f"  {scenario}", f"  {agents}",
              "Next:",
              f"  pytest {scenario}    # runs the scenario and reports each property's pass rate",
              f"  vantrel run {scenario} --view    # or one run, turn by turn, with its verdicts",
              f"  Edit {scenario} to adjust turns, runs and assertions; set USE_REAL_AGENTS = False in "
              f"{agents} to run the deterministic placeholders."]
    return "\n".join(lines)


def _fail(message: str) -> int:
    """Reports why `vantrel init` wrote nothing; returns the exit code."""
    print(f"vantrel: {message}", file=sys.stderr)
    return USAGE_ERROR


if __name__ == "__main__":
    sys.exit(main())
