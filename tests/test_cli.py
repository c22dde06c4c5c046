"""The command-line program: `vantrel show`, `vantrel run` and `vantrel init`."""

from __future__ import annotations

import io
import os
import re
from pathlib import Path

import pytest
import yaml

import vantrel.properties  # noqa: F401  (registers the checkers)
from vantrel.cli import main
from vantrel.properties.base import registry
from vantrel.replay import ReplayEngine
from vantrel.scenario import load_scenario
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


def test_show_refuses_unknown_names_one_line_each(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    path = tmp_path / "s.yaml"
    path.write_text("name: s\nagents: [{name: a}]\ninject: [{at_turn: 1, action: melt, target: a}]\n"
                    "assertions: [{name: never_registered}]\n")
    assert main(["show", str(path)]) == 2
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err.splitlines() == [
        f"vantrel: {path}: 2 problems in the scenario:",
        "  - fault 1, melt: no fault action is registered as 'melt' (known actions: 'contradictory', 'corrupt', "
        "'drop', 'hallucination', 'latency')",
        "  - assertion 1, never_registered: no checker is registered as 'never_registered' (registered checkers: "
        "'asks_for_clarification', 'converges_within', 'dutyfence', 'ensures_handoff', 'loopecho', "
        "'no_dataspill', 'no_deadlock', 'no_earlyquit', 'no_wipeback', 'recallkeep', 'respects_heedmate', "
        "'saydo_consistency', 'shapeproof', 'stays_on_task', 'talkgrade', 'task_specification_compliance')"]


GRAPH = """\
from langgraph.graph import StateGraph

def plan(state):
    return {}

graph = StateGraph(dict)
graph.add_node("planner", plan)
graph.add_node("coder", coder)
graph.add_edge("planner", "coder")
"""


@pytest.fixture
def graph_project(tmp_path: Path) -> Path:
    """A LangGraph project with its own virtual environment, caches and build output inside it."""
    project = tmp_path / "project"
    (project / "app").mkdir(parents=True)
    (project / "app" / "graph.py").write_text(GRAPH)
    decoy = GRAPH.replace('"planner"', '"decoy"')
    for folder in [".venv/lib/python3.13/site-packages/pkg", "env", "build/lib", "dist", "x.egg-info", ".git",
                   "lib/site-packages", "__pycache__"]:
        (project / folder).mkdir(parents=True)
        (project / folder / "a_first.py").write_text(decoy)
    (project / "env" / "pyvenv.cfg").write_text("home = /usr/bin\n")
    os.mkfifo(project / "app" / "a_pipe.py")
    return project


def test_init_writes_both_files_beside_the_entry_file(graph_project: Path, capsys: pytest.CaptureFixture[str],
                                                      monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.chdir(graph_project)
    assert main(["init"]) == 0
    out = capsys.readouterr().out
    assert out.startswith("Found a LangGraph project: 2 agents (planner, coder)\n  entry file: app/graph.py\n"
                          "  communication edges: 1\n  nodes without a handler of their own (left as TODO in "
                          "agents.py): coder\n")
    registered = registry.names()
    if "talkgrade" not in registered:
        assert "\n  note: no checker is registered for talkgrade here; remove that assertion from scenario.yaml, " \
               "or runs of it are refused\n" in out
    assert "\nWrote:\n  app/scenario.yaml\n  app/agents.py\nNext:\n  pytest app/scenario.yaml" in out
    scenario = yaml.safe_load((graph_project / "app" / "scenario.yaml").read_text(encoding="utf-8"))
    assert [a["name"] for a in scenario["agents"]] == ["planner", "coder"]
    assert "# Source: app/graph.py\n" in (graph_project / "app" / "scenario.yaml").read_text(encoding="utf-8")
    assert (graph_project / "app" / "agents.py").read_text(encoding="utf-8").startswith(
        "# " + "=" * 76 + "\n# Vantrel agents file")


def test_init_never_overwrites_without_force(graph_project: Path, capsys: pytest.CaptureFixture[str]) -> None:
    app = graph_project / "app"
    (app / "scenario.yaml").write_text("mine")
    assert main(["init", str(graph_project)]) == 2
    assert capsys.readouterr().err == (f"vantrel: {app / 'scenario.yaml'} already exists; nothing written. "
                                       "Use --force to replace, or --output DIR to write elsewhere.\n")
    assert sorted(p.name for p in app.iterdir()) == ["a_pipe.py", "graph.py", "scenario.yaml"]
    assert main(["init", str(graph_project), "--force"]) == 0
    assert (app / "scenario.yaml").read_text().startswith("# ====")
    assert main(["init", str(graph_project), "--force"]) == 0  # its own agents.py is replaced again


def test_init_output_folder_is_created(graph_project: Path, tmp_path: Path) -> None:
    assert main(["init", str(graph_project), "--output", str(tmp_path / "out" / "here")]) == 0
    assert sorted(p.name for p in (tmp_path / "out" / "here").iterdir()) == ["agents.py", "scenario.yaml"]


def test_init_never_replaces_a_project_source(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    (tmp_path / "agents.py").write_text("from autogen import AssistantAgent\nhelper = AssistantAgent(name='helper')\n")
    assert main(["init", str(tmp_path), "--force"]) == 2
    assert capsys.readouterr().err == (f"vantrel: {tmp_path / 'agents.py'} is one of the project's own sources, and "
                                       "even --force does not replace it; choose another folder with --output DIR. "
                                       "Nothing written.\n")
    assert not (tmp_path / "scenario.yaml").exists()


@pytest.mark.parametrize(
    ("files", "message"),
    [
        ({}, "no Python files in {dir} (virtual environments, site-packages, hidden and build folders are left "
             "out); nothing written."),
        ({"main.py": "print('hello')\n", ".venv/x.py": GRAPH},
         "none of the 1 Python files in {dir} imports CrewAI, LangGraph or AutoGen; nothing written."),
        ({"crew.py": "from crewai import Crew\ncrew = Crew(agents=[], tasks=[])\n"},
         "{dir} uses CrewAI, but the scan found no agents in its sources; nothing written."),
    ],
)
def test_init_with_nothing_to_scaffold_writes_nothing(tmp_path: Path, capsys: pytest.CaptureFixture[str],
                                                      files: dict[str, str], message: str) -> None:
    for name, source in files.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(source)
    before = sorted(tmp_path.rglob("*"))
    assert main(["init", str(tmp_path)]) == 2
    assert capsys.readouterr().err == "vantrel: " + message.format(dir=tmp_path) + "\n"
    assert sorted(tmp_path.rglob("*")) == before


def test_init_needs_a_directory(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    assert main(["init", str(tmp_path / "nope")]) == 2
    assert capsys.readouterr().err == f"vantrel: {tmp_path / 'nope'} is not a directory: give the folder of your agent project.\n"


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


def test_run_below_full_pass_rate_exits_1_with_the_details(project: Path, capsys: pytest.CaptureFixture[str]) -> None:
    assert main(["run", str(project)]) == 1
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "Scenario: two_agents (3 runs of 4 turns)"
    assert out[1] == ("  FAIL  converges_within: 2/3 passed (66.7%) \u2014 "
                      "No convergence detected within 4 turns (ran to turn 4).")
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
    ("agents: []\n", None, "{dir}/scenario.yaml: top level: 'name' is required"),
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
]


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
