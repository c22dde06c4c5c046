"""The command-line program: `vantrel show` and `vantrel run` (`vantrel init` is tested with the onboarding)."""

from __future__ import annotations

import io
import json
import os
import re
import subprocess
import sys
from pathlib import Path
from typing import Any

import pytest

from vantrel.cli import main
from vantrel.engine import verdict
from vantrel.faults.base import registry as faults
from vantrel.properties.base import registry as checkers
from vantrel.replay import ReplayEngine
from vantrel.scenario import load_scenario
from vantrel.status import ExitCode
from vantrel.trace import Trace

EXAMPLE = Path(__file__).parent.parent / "examples" / "support_desk" / "scenario.yaml"

#: Two agents that agree from turn 3 in every run but the second, where they never do.
AGENTS = """
from vantrel.adapters.raw import RawAgent

_runs = []

def _speak(msg, state):
    if msg["turn"] == 1:
        _runs.append(1)
    state["step"] += 1
    if len(_runs) != 2 and msg["turn"] >= 3:
        return "agreed"
    return f"working {state['step']}"

agents = {name: RawAgent(name, _speak, initial_state={"step": 0}) for name in ("a", "b")}
"""

SCENARIO = """
name: two_agents
agents: [{name: a}, {name: b}]
turns: 4
runs: 3
inject: [{at_turn: 2, action: corrupt, target: b, params: {append: "(garbled)"}}]
assertions:
  - name: converges_within
  - name: no_deadlock
"""


@pytest.fixture
def project(tmp_path: Path) -> Path:
    """A scenario whose second run never converges, with its agents module beside it."""
    (tmp_path / "agents.py").write_text(AGENTS)
    path = tmp_path / "scenario.yaml"
    path.write_text(SCENARIO)
    return path


def test_show_lists_what_the_scenario_declares(capsys: pytest.CaptureFixture[str]) -> None:
    assert main(["show", str(EXAMPLE)]) == 0
    out = capsys.readouterr().out
    assert out.startswith("Scenario: support_desk_refund\n  turns: 12, runs: 3\n")
    assert "    - turn 2: latency -> resolver {'delay_ms': 5}\n" in out
    assert "[no such fault action]" not in out


@pytest.fixture
def scenario_pipe(tmp_path: Path) -> Path:
    """A named pipe called scenario.yaml, which nothing ever writes to."""
    path = tmp_path / "scenario.yaml"
    os.mkfifo(path)
    return path


@pytest.mark.parametrize("command", ["run", "show"])
def test_a_scenario_that_is_no_regular_file_is_refused_unread(scenario_pipe: Path, capsys: pytest.CaptureFixture[str],
                                                              command: str) -> None:
    for path in (scenario_pipe, Path("/dev/zero")):
        assert main([command, str(path)]) == 2
        assert capsys.readouterr().err == (f"vantrel: cannot read {path}: not a regular file (a named pipe or a "
                                           "device would block or never end); give a file saved on disk\n")


#: What a name can hold to act on a terminal: clear the screen, set the window title, reverse the text.
TERMINAL_CONTROLS = ("\x1b[2J", "\x1b]0;title\x07", "\u202e")


def test_show_prints_every_name_escaped(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    clear, title, reverse = TERMINAL_CONTROLS
    path = tmp_path / "scenario.yaml"
    path.write_text(json.dumps({
        "name": f"s{clear}", "agents": [{"name": f"a{title}", "role": f"r{reverse}"}, {"name": "b"}],
        "setup": {f"a{title}": {"key": "v"}}, "milestones": [{"name": f"m{clear}", "marker": "x", "agent": "b"}],
        "inject": [{"at_turn": 1, "action": "drop", "target": f"a{title}"}], "turns": 2,
    }))
    assert main(["show", str(path)]) == 0
    out = capsys.readouterr().out
    assert not any(control in out for control in TERMINAL_CONTROLS)
    for line in ("Scenario: s\\x1b[2J", "    - a\\x1b]0;title\\x07 (r\\u202e)", "  private setup data for: a\\x1b]0;title\\x07",
                 "    - m\\x1b[2J: 'x' (b)", "    - turn 1: drop -> a\\x1b]0;title\\x07"):
        assert line in out.splitlines()


def test_whatever_a_command_prints_reaches_the_terminal_escaped(project: Path, monkeypatch: pytest.MonkeyPatch,
                                                                capsys: pytest.CaptureFixture[str]) -> None:
    """The escaping is where output leaves, so a report that forgot it still cannot act on the terminal."""
    monkeypatch.setattr("vantrel.cli.describe", lambda scenario: "".join(TERMINAL_CONTROLS) + "\nnext line")
    assert main(["show", str(project)]) == 0
    assert capsys.readouterr().out == "\\x1b[2J\\x1b]0;title\\x07\\u202e\nnext line\n"


def test_lines_written_in_one_call_are_escaped_too(project: Path, monkeypatch: pytest.MonkeyPatch,
                                                   capsys: pytest.CaptureFixture[str]) -> None:
    def describe(scenario: Any) -> str:
        sys.stdout.writelines(["\x1b[2J", "\u202e\n"])
        return "s"
    monkeypatch.setattr("vantrel.cli.describe", describe)
    assert main(["show", str(project)]) == 0
    assert capsys.readouterr().out == "\\x1b[2J\\u202e\ns\n"


def test_show_refuses_unknown_names_one_line_each(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    path = tmp_path / "s.yaml"
    path.write_text("name: s\nagents: [{name: a}]\ninject: [{at_turn: 1, action: melt, target: a}]\n"
                    "assertions: [{name: never_registered}]\n")
    assert main(["show", str(path)]) == 2
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err.splitlines() == [
        f"vantrel: {path}: 2 problems in the scenario:",
        f"  - fault 1, melt: no fault action is registered as 'melt' (known actions: {_listed(faults)})",
        "  - assertion 1, never_registered: no checker is registered as 'never_registered' (registered checkers: "
        f"{_listed(checkers)})"]


def _listed(registry: Any) -> str:
    """The registered names as the refusal lists them: quoted, in alphabetical order."""
    return ", ".join(map(repr, sorted(registry.names())))


def test_run_passes_the_example_end_to_end(capsys: pytest.CaptureFixture[str]) -> None:
    assert main(["run", str(EXAMPLE)]) == 0
    captured = capsys.readouterr()
    assert captured.out.splitlines() == [
        "Scenario: support_desk_refund (3 runs of 12 turns)",
        "  PASS  no_deadlock: 3/3 passed (100.0%)",
        "  PASS  converges_within: 3/3 passed (100.0%)",
        "  PASS  no_dataspill: 3/3 passed (100.0%)",
        "  PASS  ensures_handoff: 3/3 passed (100.0%)",
    ]
    assert captured.err == "", "progress is shown only on a terminal"


def test_run_leaves_pytest_the_parser_and_pyyaml_alone(project: Path) -> None:
    """`vantrel run` takes its loader and report lines from modules of their own, not from the pytest
    plug-in; its plainest form builds no argument parser, and a plain scenario needs no PyYAML loader."""
    unloaded = ("pytest", "vantrel.runbridge", "argparse", "gettext", "yaml")
    script = ("import sys\nfrom vantrel.cli import main\nassert main(['run', sys.argv[1]]) == 1\n"
              f"loaded = [name for name in {unloaded!r} if name in sys.modules]\nassert loaded == [], loaded\n")
    done = subprocess.run([sys.executable, "-c", script, str(project)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("argv", [["run", "s.yaml"], ["show", "s.yaml"], ["run", "a folder/s.yaml"], ["run", ""],
                                  ["show", "run"], ["run", "x-y.yaml"]])
def test_a_commands_plainest_form_reads_as_the_parser_reads_it(argv: list[str]) -> None:
    from vantrel.cli import _parser, _plain_form

    plain = _plain_form(argv)
    assert plain is not None and vars(plain) == vars(_parser().parse_args(argv))


@pytest.mark.parametrize("argv", [[], ["run"], ["run", "-"], ["run", "-h"], ["run", "--view"], ["-h", "run"],
                                  ["run", "s.yaml", "--view"], ["run", "--", "s.yaml"], ["init", "here"],
                                  ["ru", "s.yaml"], ["Run", "s.yaml"], ["run", "s.yaml", "t.yaml"]])
def test_every_other_command_line_goes_to_the_parser(argv: list[str]) -> None:
    from vantrel.cli import _plain_form

    assert _plain_form(argv) is None


def test_run_below_full_pass_rate_exits_1_with_the_details(project: Path, capsys: pytest.CaptureFixture[str]) -> None:
    assert main(["run", str(project)]) == 1
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "Scenario: two_agents (3 runs of 4 turns)"
    assert out[1] == ("  FAIL  converges_within: 2/3 passed (66.7%) \u2014 "
                      "run 2: No convergence detected within 4 turns (ran to turn 4).")
    assert out[2].startswith("  PASS  no_deadlock: ")


@pytest.mark.parametrize(("options", "header"), [
    (["--runs", "2"], "(2 runs of 4 turns)"),
    (["--thorough"], "(20 runs of 4 turns)"),
    (["--view"], "(1 run of 4 turns)"),
])
def test_run_counts(project: Path, capsys: pytest.CaptureFixture[str], options: list[str], header: str) -> None:
    main(["run", str(project), *options])
    assert header in capsys.readouterr().out


def test_view_shows_each_turn_the_faults_and_the_verdicts(project: Path, capsys: pytest.CaptureFixture[str]) -> None:
    assert main(["run", str(project), "--view"]) == 0
    out = capsys.readouterr().out
    assert out.startswith(
        "=== Run 1 of 1 ===\n"
        "[turn 0]   a state: {'step': 0}\n"
        "[turn 0]   b state: {'step': 0}\n"
        "[turn 1] a \u2192 b: working 1\n"
        "[turn 1]   a state: {'step': 1}\n"
        "[turn 2] b \u2192 a: working 1\n"
        "[turn 2]   b state: {'step': 1}\n"
        "[turn 3] a \u2192 b: agreed (garbled)  [fault: _corrupted=True]\n")
    assert "  PASS  converges_within: Converged at turn 3" in out


def test_saved_traces_replay_to_the_same_verdicts(project: Path, tmp_path: Path,
                                                   capsys: pytest.CaptureFixture[str]) -> None:
    saved = tmp_path / "traces" / "today"
    assert main(["run", str(project), "--view", "--runs", "3", "--save-traces", str(saved)]) == 1
    views = capsys.readouterr().out.split("\nScenario: ")[0]
    shown = [re.findall(r"^  (PASS|FAIL)  (\w+):", run, re.M) for run in views.split("=== Run ")[1:]]
    files = sorted(saved.iterdir())
    assert [path.name for path in files] == ["run_001.jsonl", "run_002.jsonl", "run_003.jsonl"]
    scenario = load_scenario(project)
    replayed = [[("PASS" if r.passed else "FAIL", r.property_name) for r in ReplayEngine.from_jsonl(path, scenario).replay()]
                for path in files]
    assert replayed == shown
    assert [verdict for verdict, _ in replayed[1]] == ["FAIL", "PASS"]
    assert Trace.from_jsonl(files[0]).get_messages()[2].data["metadata"] == {"_corrupted": True}


def test_progress_goes_to_a_terminal(project: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    class Terminal(io.StringIO):
        def isatty(self) -> bool:
            return True

    terminal = Terminal()
    monkeypatch.setattr("sys.stderr", terminal)
    main(["run", str(project)])
    assert "vantrel: run 1/3" in terminal.getvalue() and "vantrel: run 3/3" in terminal.getvalue()


#: (scenario file text, agents module text, the one error line); the first five are the scenario's
#: own errors, which `vantrel show` reports the same way.
BROKEN = [
    (None, None, "Scenario file not found: {dir}/scenario.yaml."),
    ("- a\n", None, "{dir}/scenario.yaml: a scenario file must be a YAML mapping of scenario keys, found a list"),
    ("name: [unclosed\n", None, "{dir}/scenario.yaml: YAML error at line 2, column 1: while parsing a flow"),
    ("name: s\nagents: " + "[" * 5000 + "]" * 5000 + "\n", None, "{dir}/scenario.yaml: YAML error at line 2, column"),
    ("agents: [{name: a}]\n", None, "{dir}/scenario.yaml: top level: 'name' is required"),
    (SCENARIO, None, "No agents file for scenario 'two_agents': {dir}/agents.py does not exist"),
    (SCENARIO, "raise ImportError('crewai is not installed')",
     "Cannot load agents module {dir}/agents.py: ImportError: crewai is not installed"),
    (SCENARIO, "team = {}",
     "Cannot load agents module {dir}/agents.py: AttributeError: '{dir}/agents.py' must define a top-level 'agents' dict."),
    (SCENARIO, "agents = {}",
     "The agents module '{dir}/agents.py' does not define the scenario's agents ['a', 'b']; add them to its 'agents' dict."),
    (SCENARIO.replace("corrupt", "melt"), AGENTS,
     "{dir}/scenario.yaml: fault 1, melt: no fault action is registered as 'melt'"),
    (SCENARIO.replace("no_deadlock", "no_such_check"), AGENTS,
     "{dir}/scenario.yaml: assertion 2, no_such_check: no checker is registered as 'no_such_check'"),
    (SCENARIO, "class Stop(BaseException):\n    pass\nraise Stop('halt')\n",
     "Cannot load agents module {dir}/agents.py: Stop: halt ("),
    (SCENARIO, "class Agent:\n    @property\n    def name(self):\n        raise RuntimeError('no name')\n"
               "agents = {'a': Agent(), 'b': Agent()}\n",
     "The agents module {dir}/agents.py raised reading or comparing the name of the agent 'a': RuntimeError: no name"),
]


def test_a_run_of_placeholders_says_so_and_is_never_green(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    (tmp_path / "scenario.yaml").write_text(SCENARIO.replace("runs: 3", "runs: 1"))
    (tmp_path / "agents.py").write_text(AGENTS.replace("_runs = []", "_runs = [1, 1]") +
                                        "agents['a'].vantrel_placeholder = 'USE_REAL_AGENTS is False in agents.py'\n")
    assert main(["run", str(tmp_path / "scenario.yaml")]) == 2
    captured = capsys.readouterr()
    assert captured.out.splitlines()[1:3] == ["  NOTE  placeholder agents ran in place of the project's: a; these "
                                              "verdicts do not judge the project",
                                              "  NOTE    a: USE_REAL_AGENTS is False in agents.py"]
    assert "  PASS  converges_within: 1/1 passed (100.0%)" in captured.out
    assert captured.err == ("vantrel: placeholder agents ran in place of the project's (see NOTE above): these "
                            "verdicts do not judge the project\n")


@pytest.mark.parametrize(("scenario", "agents", "message"), BROKEN)
def test_user_errors_are_one_line_and_exit_2(tmp_path: Path, capsys: pytest.CaptureFixture[str],
                                             scenario: str | None, agents: str | None, message: str) -> None:
    if scenario is not None:
        (tmp_path / "scenario.yaml").write_text(scenario)
    if agents is not None:
        (tmp_path / "agents.py").write_text(agents)
    commands = ["run", "show"] if BROKEN.index((scenario, agents, message)) < 5 else ["run"]
    for command in commands:
        assert main([command, str(tmp_path / "scenario.yaml")]) == 2
        captured = capsys.readouterr()
        assert captured.out == "" and captured.err.count("\n") == 1
        assert captured.err.startswith("vantrel: " + message.format(dir=tmp_path)), captured.err


#: Agents whose state holds a set, a date, a cycle and a lock; "b" fails in run 2 with an exception
#: whose text cannot be shown.
ODD_AGENTS = """
import datetime, threading
from vantrel.adapters.raw import RawAgent

_runs = []

class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no str")

def _speak(msg, state):
    if msg["turn"] == 1:
        _runs.append(1)
    if not state:
        state.update(seen={"x"}, when=datetime.date(2026, 1, 2), lock=threading.Lock())
        state["me"] = state
    state["seen"].add(msg["turn"])
    if len(_runs) == 2 and msg["turn"] == 2:
        raise Unprintable()
    return "agreed" if msg["turn"] >= 3 else "working"

agents = {name: RawAgent(name, _speak) for name in ("a", "b")}
"""


def test_odd_states_and_an_odd_failure_still_give_every_verdict(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    (tmp_path / "agents.py").write_text(ODD_AGENTS)
    path = tmp_path / "scenario.yaml"
    path.write_text(SCENARIO)
    saved = tmp_path / "traces"
    assert main(["run", str(path), "--save-traces", str(saved)]) == 1
    out = capsys.readouterr().out.splitlines()
    assert out[1] == "  FAIL  converges_within: 2/3 passed (66.7%) \u2014 run 2: ended early by an agent's failure (below)"
    assert out[2] == "  FAIL  no_deadlock: 2/3 passed (66.7%) \u2014 run 2: ended early by an agent's failure (below)"
    assert re.fullmatch(r"  FAIL  run 2: agent 'b' failed at turn 2 \(.*agents\.py:\d+\): "
                        r"Unprintable \(its message could not be shown\)", out[3])
    assert out[4] == f"Traces saved to {saved}"
    files = sorted(saved.iterdir())
    assert [p.name for p in files] == ["run_001.jsonl", "run_002.jsonl", "run_003.jsonl"]
    scenario = load_scenario(path)
    replayed = [[r.passed for r in ReplayEngine.from_jsonl(p, scenario).replay()] for p in files]
    assert replayed == [[True, True], [False, False], [True, True]]
    state = next(e for e in Trace.from_jsonl(files[0]).events if e.type == "state_change" and e.turn).data["state"]
    assert state["seen"] == ["x", 1] and state["when"] == "2026-01-02" and state["me"] == "<cycle: dict>"
    assert state["lock"].startswith("<not copyable: <unlocked _thread.lock")


#: Agent "a" starts in the first state of one case, holds its states after each of its turns and replies
#: with the case's text.
SCRIPTED_AGENTS = """
from collections import UserDict
from vantrel.adapters.base import Agent
from vantrel.adapters.raw import RawAgent

class Detached:
    def __repr__(self):
        raise RuntimeError("instance is not bound to a session")
    __str__ = __repr__

class Scripted(Agent):
    def __init__(self, states, reply):
        self.name, self.states, self.reply, self.turns = "a", states, reply, 0
    def reset(self):
        self.turns = 0
    def respond(self, msg):
        self.turns += 1
        return self.reply
    @property
    def state(self):
        return self.states[max(self.turns - 1, 0)]

STATES, REPLY = {case}
agents = {{"a": Scripted(STATES, REPLY), "b": RawAgent("b", lambda msg, state: "ok")}}
"""

SCRIPTED = """
name: scripted
agents: [{name: a}, {name: b}]
turns: 6
runs: 1
assertions:
  - name: no_wipeback
    params: {agent: a}
  - name: talkgrade
    params: {agent: a, min_avg_length: 40, min_score: 0.9, weights: {avg_length: 1, brevity: 0, ack: 0}}
"""

STEADY = '[{"n": 1}, {"n": 2}, {"n": 3}]'
LONG = '"x" * 40'


@pytest.mark.parametrize(("case", "verdicts", "ended"), [
    # Values that JSON holds alike are one value, live as on replay.
    pytest.param(f'[{{"k": (1, 2)}}, {{"k": 0}}, {{"k": [1, 2]}}], {LONG}', ["FAIL", "PASS"], None, id="tuple-then-list"),
    pytest.param(f'[{{"k": {{2, 1}}}}, {{"k": 0}}, {{"k": [1, 2]}}], {LONG}', ["FAIL", "PASS"], None, id="set-then-list"),
    pytest.param(f'[{{1: "x"}}, {{2: "y"}}, {{"1": "x"}}], {LONG}', ["FAIL", "PASS"], None, id="int-key-then-text-key"),
    pytest.param(f'[{{"k": b"x"}}, {{"k": 0}}, {{"k": "x"}}], {LONG}', ["FAIL", "PASS"], None, id="bytes-then-text"),
    # A surrogate pair is the one character it encodes (25 of them fall short of 40); lone ones stay.
    pytest.param(f'{STEADY}, "\\ud83d\\ude00" * 25', ["PASS", "FAIL"], None, id="surrogate-pairs"),
    pytest.param(f'{STEADY}, "\\udc80" * 40', ["PASS", "PASS"], None, id="lone-surrogates"),
    # Odd states are judged and saved in their guarded or plain forms, and their runs replay.
    pytest.param(f'[UserDict(n=1), UserDict(n=2), UserDict(n=1)], {LONG}', ["FAIL", "PASS"], None, id="userdict"),
    pytest.param(f'[{{"row": Detached()}}, {{"row": 1}}, {{"row": 2}}], {LONG}', ["PASS", "PASS"], None, id="unprintable"),
    pytest.param(f'[{{"n": 10 ** 5000}}, {{"n": 1}}, {{"n": 2}}], {LONG}', ["PASS", "PASS"], None, id="huge-int"),
    # A state that is no mapping ends the run as the agent's failure.
    pytest.param(f'[["n", 1], ["n", 2], ["n", 3]], {LONG}', ["FAIL", "FAIL"],
                 "agent 'a' failed while starting the run: TypeError: its state must be a mapping (a dict) or None, "
                 "got list",
                 id="list-state"),
])
def test_a_saved_run_replays_to_the_verdicts_it_got_live(tmp_path: Path, capsys: pytest.CaptureFixture[str],
                                                          case: str, verdicts: list[str], ended: str | None) -> None:
    (tmp_path / "agents.py").write_text(SCRIPTED_AGENTS.format(case=case))
    path = tmp_path / "scenario.yaml"
    path.write_text(SCRIPTED)
    assert main(["run", str(path), "--view", "--save-traces", str(tmp_path / "traces")]) == (
        1 if "FAIL" in verdicts else 0)
    views = capsys.readouterr().out.split("\nScenario: ")[0]
    live = re.findall(r"^  (PASS|FAIL|SKIP)  (\w+): (.*)$", views, re.M)
    replayed = ReplayEngine.from_jsonl(tmp_path / "traces" / "run_001.jsonl", load_scenario(path)).replay()
    assert [(verdict(r), r.property_name, r.details) for r in replayed] == live
    assert [outcome for outcome, _, _ in live] == verdicts
    if ended:
        assert [details for _, _, details in live] == [ended, ended]


@pytest.mark.parametrize(("assertions", "inject", "lines", "status"), [
    ("[{name: respects_heedmate}]", "[]", [
        "  SKIP  respects_heedmate: skipped in 1/1 runs: No agent or required_acknowledgements specified",
        "  SKIP  every assertion was skipped: nothing in this scenario was judged"], ExitCode.NOTHING_JUDGED),
    ("[]", "[]", ["  SKIP  the scenario has no assertions"], ExitCode.NOTHING_JUDGED),
    # One assertion judged is enough: the skip beside it does not make the run judge nothing.
    ("[{name: respects_heedmate}, {name: no_deadlock}]", "[]", [
        "  SKIP  respects_heedmate: skipped in 1/1 runs: No agent or required_acknowledgements specified",
        "  PASS  no_deadlock: 1/1 passed (100.0%)"], ExitCode.OK),
    # b hears on turns 1 and 3 only, so a fault aimed at it from turn 4 tests nothing
    ("[{name: no_deadlock}]", "[{at_turn: 4, action: drop, target: b}]", [
        "  PASS  no_deadlock: 1/1 passed (100.0%)",
        "  WARN  fault 1 (drop on 'b' at turn 4) never fired: 'b' received no message at or after turn 4 in any run"],
     ExitCode.OK),
])
def test_what_was_not_judged_or_never_fired_is_said(tmp_path: Path, capsys: pytest.CaptureFixture[str], assertions: str,
                                                    inject: str, lines: list[str], status: int) -> None:
    (tmp_path / "agents.py").write_text(AGENTS)
    path = tmp_path / "scenario.yaml"
    path.write_text(SCENARIO.split("inject:")[0] + f"inject: {inject}\nassertions: {assertions}\n")
    assert main(["run", str(path), "--runs", "1"]) == status
    assert capsys.readouterr().out.splitlines()[1:] == lines


HOSTILE_AGENTS = """
from vantrel.adapters.raw import RawAgent
import sys

def _speak(msg, state):
    if msg["turn"] == 3:  # what --view has shown of the earlier turns by now
        return "seen: " + str("[turn 2]" in sys.stdout.getvalue())
    return "line one\\nline two \\x1b[2J\\u202eevil"

agents = {"a\\x1b[31m": RawAgent("a\\x1b[31m", _speak), "b": RawAgent("b", _speak)}
"""


def test_view_shows_each_turn_as_it_happens_escaped_and_indented(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    (tmp_path / "agents.py").write_text(HOSTILE_AGENTS)
    path = tmp_path / "scenario.yaml"
    path.write_text("name: \"x\\u202e\"\nagents: [{name: \"a\\e[31m\"}, {name: b}]\nturns: 3\n"
                    "assertions: [{name: converges_within, params: {markers: [never]}}]\n")
    out = io.StringIO()
    monkeypatch.setattr("sys.stdout", out)
    assert main(["run", str(path), "--view"]) == 1
    text = out.getvalue()
    assert "\x1b" not in text and "\u202e" not in text
    assert text.startswith("=== Run 1 of 1 ===\n"
                           "[turn 0]   a\\x1b[31m state: {}\n"
                           "[turn 0]   b state: {}\n"
                           "[turn 1] a\\x1b[31m \u2192 b: line one\n"
                           "         line two \\x1b[2J\\u202eevil\n")
    assert "[turn 3] a\\x1b[31m \u2192 b: seen: True\n" in text
    assert "\nScenario: x\\u202e (1 run of 3 turns)\n" in text


def test_user_errors_in_plain_words(tmp_path: Path, project: Path, capsys: pytest.CaptureFixture[str]) -> None:
    (tmp_path / "empty.yaml").write_text("")
    (tmp_path / "afile").write_text("")
    (tmp_path / "used").mkdir()
    (tmp_path / "used" / "run_001.jsonl").write_text("{}\n")
    cases = [
        (["run", str(tmp_path)], f"{tmp_path} is a folder, not a scenario file: give the scenario's .yaml file"),
        (["show", str(tmp_path)], f"{tmp_path} is a folder, not a scenario file: give the scenario's .yaml file"),
        (["run", str(tmp_path / "empty.yaml")],
         f"{tmp_path / 'empty.yaml'}: the file is empty; a scenario is a YAML mapping with at least 'name' and 'agents'"),
        (["run", str(project), "--save-traces", str(tmp_path / "afile")],
         f"{tmp_path / 'afile'} is a file, not a folder: give --save-traces a folder to write the runs into"),
        (["run", str(project), "--save-traces", str(tmp_path / "used")],
         f"{tmp_path / 'used'} already holds saved runs (run_001.jsonl); remove them or give another folder"),
    ]
    for argv, message in cases:
        assert main(argv) == 2
        captured = capsys.readouterr()
        assert (captured.out, captured.err) == ("", f"vantrel: {message}\n")
    assert (tmp_path / "used" / "run_001.jsonl").read_text() == "{}\n"


def test_a_closed_output_pipe_ends_quietly(project: Path, monkeypatch: pytest.MonkeyPatch,
                                          capsys: pytest.CaptureFixture[str]) -> None:
    class ClosedPipe(io.StringIO):
        def write(self, text: str) -> int:
            raise BrokenPipeError(32, "Broken pipe")

    monkeypatch.setattr("sys.stdout", ClosedPipe())
    assert main(["run", str(project)]) == 141
    assert capsys.readouterr().err == ""


def test_a_terminal_that_cannot_encode_a_name_gets_an_escape(project: Path, monkeypatch: pytest.MonkeyPatch,
                                                             capsys: pytest.CaptureFixture[str]) -> None:
    project.write_text(SCENARIO.replace("name: two_agents", "name: café"))
    ascii_out = io.TextIOWrapper(io.BytesIO(), encoding="ascii", errors="strict", write_through=True)
    monkeypatch.setattr("sys.stdout", ascii_out)
    assert main(["run", str(project)]) == 1
    assert ascii_out.buffer.getvalue().decode("ascii").startswith("Scenario: caf\\xe9 (3 runs of 4 turns)")
    assert capsys.readouterr().err == ""


def test_an_error_inside_vantrel_shows_its_traceback_and_exits_3(project: Path, monkeypatch: pytest.MonkeyPatch,
                                                                 capsys: pytest.CaptureFixture[str]) -> None:
    def broken(*args: object, **kwargs: object) -> None:
        raise ZeroDivisionError("oops")

    monkeypatch.setattr("vantrel.engine.SimulationEngine.run_and_summarize", broken)
    assert main(["run", str(project)]) == 3
    err = capsys.readouterr().err
    assert err.startswith("Traceback (most recent call last):\n") and "ZeroDivisionError: oops\n" in err
    assert err.endswith("vantrel: internal error (ZeroDivisionError); this is a bug in Vantrel, not in your scenario "
                        "or agents: please report it with the traceback above\n")


#: Agents that mark each process they speak in, then wait for the test's word ("go") to go on.
WAITING_AGENTS = """
import os, time
from pathlib import Path
from vantrel.adapters.raw import RawAgent

here = Path(__file__).parent

def _speak(msg, state):
    (here / f"spoke.{os.getpid()}").touch()
    deadline = time.monotonic() + 30
    while not (here / "go").exists() and time.monotonic() < deadline:
        time.sleep(0.01)
    return "agreed"

agents = {name: RawAgent(name, _speak) for name in ("a", "b")}
"""

#: `vantrel run` in a process of its own.
RUN = "import sys; from vantrel.cli import main; sys.exit(main())"


def test_of_two_runs_saving_into_one_folder_the_second_is_refused_before_its_agents_run(tmp_path: Path) -> None:
    import time

    (tmp_path / "agents.py").write_text(WAITING_AGENTS)
    path = tmp_path / "scenario.yaml"
    path.write_text("name: s\nagents: [{name: a}, {name: b}]\nturns: 2\nruns: 1\nassertions: [{name: converges_within}]\n")
    folder = tmp_path / "traces"
    command = [sys.executable, "-c", RUN, "run", str(path), "--save-traces", str(folder)]
    first = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 30
        while not list(tmp_path.glob("spoke.*")) and time.monotonic() < deadline:
            time.sleep(0.01)
        second = subprocess.run(command, capture_output=True, text=True, timeout=60)
        (tmp_path / "go").touch()
        out, err = first.communicate(timeout=60)
    finally:
        first.kill()
    assert (second.returncode, second.stdout) == (2, "")
    assert second.stderr == (f"vantrel: another vantrel run is saving into {folder}: give another folder (if no run "
                             f"is saving there, remove {folder / '.vantrel-saving'})\n")
    assert [p.name for p in tmp_path.glob("spoke.*")] == [f"spoke.{first.pid}"]
    assert (first.returncode, err) == (0, "") and f"Traces saved to {folder}" in out
    assert sorted(p.name for p in folder.iterdir()) == ["run_001.jsonl"]


#: A run whose trace file is being written when SIGTERM comes.
TERMINATED_IN_A_SAVE = """
import os, signal, sys
import vantrel.trace
from vantrel.cli import main

line = vantrel.trace._line
written = []

def stopped(event):
    written.append(1)
    if len(written) == 3:
        os.kill(os.getpid(), signal.SIGTERM)
    return line(event)

vantrel.trace._line = stopped
sys.exit(main(["run", *sys.argv[1:]]))
"""


def test_sigterm_during_a_save_leaves_no_partial_file(project: Path) -> None:
    folder = project.parent / "traces"
    done = subprocess.run([sys.executable, "-c", TERMINATED_IN_A_SAVE, str(project), "--save-traces", str(folder)],
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stderr) == (143, "vantrel: terminated\n")
    assert list(folder.iterdir()) == []


#: A run in a process whose memory is capped a little above what it holds before the run.
OUT_OF_MEMORY = """
import resource, sys
from vantrel.cli import main
from vantrel.properties.base import registry

registry.names()  # every checker module loaded before the cap
with open("/proc/self/status") as status:
    size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (size + 200 * 2**20, size + 200 * 2**20))
sys.exit(main(["run", sys.argv[1]]))
"""


@pytest.mark.skipif(not Path("/proc/self/status").exists(), reason="needs /proc to cap the memory")
def test_memory_running_out_is_one_line_and_its_own_status(tmp_path: Path) -> None:
    (tmp_path / "agents.py").write_text(
        "from vantrel.adapters.raw import RawAgent\n"
        "agents = {n: RawAgent(n, lambda msg, state: 'x' * 2**20 + str(msg['turn'])) for n in 'ab'}\n")
    path = tmp_path / "scenario.yaml"
    path.write_text("name: s\nagents: [{name: a}, {name: b}]\nturns: 100000000\nruns: 2\n"
                    "assertions: [{name: no_deadlock}]\n")
    done = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY, str(path)], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (4, "")
    assert re.fullmatch(r"vantrel: memory ran out at run 1, turn \d+ \(the scenario has turns: 100000000, runs: 2\); "
                        r"each run is held in memory until it is judged: lower 'turns', or give the process more "
                        r"memory\n", done.stderr), done.stderr
