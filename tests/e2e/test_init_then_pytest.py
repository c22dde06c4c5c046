"""`vantrel init` on sample projects, then pytest running the written scenario: placeholders and real agents."""

from __future__ import annotations

import warnings
from collections.abc import Callable
from pathlib import Path

import pytest

from tests.e2e.conftest import assert_starter_checkers_registered, edit

Onboard = Callable[[str, str], Path]


def test_langgraph_project_with_placeholders(onboard: Onboard, pytester: pytest.Pytester) -> None:
    desk = onboard("langgraph_desk", "desk")
    assert_starter_checkers_registered(desk / "scenario.yaml")
    edit(desk / "agents.py", "USE_REAL_AGENTS = True", "USE_REAL_AGENTS = False")
    result = pytester.runpytest(str(desk / "scenario.yaml"), "-p", "no:cacheprovider")
    # The placeholders converge and never stall, but they carry none of the data the edges
    # should: the handoff check fails in every run until the user fills in real values.
    result.assert_outcomes(failed=1)
    result.stdout.fnmatch_lines([
        "*_ vantrel: langgraph 3-agent interaction test _*",
        "Vantrel scenario FAILED:",
        "ensures_handoff: 0/5 passed (0.0%)*",
    ])
    result.stdout.no_fnmatch_line("no_deadlock:*")
    result.stdout.no_fnmatch_line("converges_within:*")


def test_langgraph_project_with_its_real_nodes(onboard: Onboard, pytester: pytest.Pytester) -> None:
    pytest.importorskip("langgraph")
    desk = onboard("langgraph_desk", "desk")
    assert_starter_checkers_registered(desk / "scenario.yaml")
    # As the starter file's comment asks: the value each edge should carry.
    edit(desk / "scenario.yaml", "<expected-data>", "ticket-42")
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # real mode: no fallback warning
        result = pytester.runpytest(str(desk / "scenario.yaml"), "-v", "-W", "error::UserWarning")
    result.assert_outcomes(passed=1)
    result.stdout.fnmatch_lines(["*scenario.yaml::langgraph 3-agent interaction test PASSED*"])


def test_langgraph_real_nodes_still_fail_the_placeholder_value(onboard: Onboard, pytester: pytest.Pytester) -> None:
    pytest.importorskip("langgraph")
    desk = onboard("langgraph_desk", "desk")
    assert_starter_checkers_registered(desk / "scenario.yaml")
    result = pytester.runpytest(str(desk / "scenario.yaml"), "-W", "error::UserWarning")
    result.assert_outcomes(failed=1)
    result.stdout.fnmatch_lines(["ensures_handoff: 0/5 passed (0.0%) \u2014 Required information flow not observed: "
                                 "planner \u2192 drafter*"])


def test_ag2_project_with_registered_replies(onboard: Onboard, pytester: pytest.Pytester) -> None:
    pytest.importorskip("autogen")
    review = onboard("ag2_review", "review")
    assert_starter_checkers_registered(review / "scenario.yaml")
    result = pytester.runpytest(str(review / "scenario.yaml"), "-v", "-W", "error::UserWarning")
    result.assert_outcomes(passed=1)
    result.stdout.fnmatch_lines(["*scenario.yaml::autogen 2-agent interaction test PASSED*"])


def test_crewai_project_with_a_stand_in_model(onboard: Onboard, pytester: pytest.Pytester,
                                              monkeypatch: pytest.MonkeyPatch) -> None:
    pytest.importorskip("crewai")
    monkeypatch.setenv("CREWAI_DISABLE_TELEMETRY", "true")
    monkeypatch.setenv("OTEL_SDK_DISABLED", "true")
    brief = onboard("crewai_brief", "brief")
    assert_starter_checkers_registered(brief / "scenario.yaml")
    edit(brief / "scenario.yaml", "runs: 5", "runs: 2")  # every turn is a full CrewAI kickoff
    # In a process of its own: CrewAI sets up process-wide machinery (events, telemetry) on import.
    result = pytester.runpytest_subprocess(str(brief / "scenario.yaml"), "-v", "-W", "error::UserWarning")
    result.assert_outcomes(passed=1)
    result.stdout.fnmatch_lines(["*scenario.yaml::crewai 2-agent interaction test PASSED*"])


#: A node whose function bears the node's own name: the agents module leaves it to the user.
TODO_GRAPH = """\
from langgraph.graph import StateGraph

def plan(state):
    return {"messages": [{"role": "assistant", "content": "planned"}]}

def reviewer(state):
    return {"messages": [{"role": "assistant", "content": "reviewed"}]}

graph = StateGraph(dict)
graph.add_node("planner", plan)
graph.add_node("reviewer", reviewer)
graph.add_edge("planner", "reviewer")
"""


def test_a_node_left_as_todo_fails_the_run_clearly(pytester: pytest.Pytester,
                                                   capsys: pytest.CaptureFixture[str]) -> None:
    pytest.importorskip("langgraph")
    from vantrel.cli import main

    project = pytester.path / "flow"
    project.mkdir()
    (project / "flow.py").write_text(TODO_GRAPH)
    assert main(["init", str(project)]) == 0
    assert "(left as TODO in agents.py): reviewer\n" in capsys.readouterr().out
    assert_starter_checkers_registered(project / "scenario.yaml")
    result = pytester.runpytest(str(project / "scenario.yaml"), "-W", "error::UserWarning")
    result.assert_outcomes(failed=1)
    result.stdout.fnmatch_lines([f"The agents module '{project / 'agents.py'}' does not define the scenario's agents "
                                 "['reviewer']; add them to its 'agents' dict."])
