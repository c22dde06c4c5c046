"""`vantrel init` on sample projects of each shape, then pytest running the written scenario: the real
agents where the project loads, the placeholders where it does not."""

from __future__ import annotations

import importlib.util
import shutil
import subprocess
import sys
from collections.abc import Callable
from pathlib import Path

import pytest

from tests.e2e.conftest import PROJECTS, assert_starter_checkers_registered, edit

Onboard = Callable[..., Path]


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


@pytest.mark.parametrize("elsewhere", [False, True], ids=["beside-the-entry", "with-output"])
def test_langgraph_project_with_its_real_nodes(onboard: Onboard, pytester: pytest.Pytester, elsewhere: bool) -> None:
    pytest.importorskip("langgraph")
    # The node functions live in nodes.py, which the graph file imports as a sibling module.
    options = ["--output", str(pytester.path / "starter")] if elsewhere else []
    desk = onboard("langgraph_desk", "desk", *options)
    assert_starter_checkers_registered(desk / "scenario.yaml")
    # As the starter file's comment asks: the value each edge should carry.
    edit(desk / "scenario.yaml", "<expected-data>", "ticket-42")
    result = pytester.runpytest(str(desk / "scenario.yaml"), "-v", "-W", "error::UserWarning")
    result.assert_outcomes(passed=1)
    result.stdout.fnmatch_lines(["*scenario.yaml::langgraph 3-agent interaction test PASSED*"])


def test_langgraph_real_nodes_still_fail_the_placeholder_value(onboard: Onboard, pytester: pytest.Pytester) -> None:
    pytest.importorskip("langgraph")
    desk = onboard("langgraph_desk", "desk")
    result = pytester.runpytest(str(desk / "scenario.yaml"), "-W", "error::UserWarning")
    result.assert_outcomes(failed=1)
    result.stdout.fnmatch_lines(["ensures_handoff: 0/5 passed (0.0%) \u2014 Required information flow not observed: "
                                 "planner \u2192 drafter*"])


@pytest.mark.parametrize(
    ("project", "folder", "value"),
    [
        ("langgraph_named", "flow", "ticket-7"),
        # The answering node converges only once it finds, in the run's store, what the other node filed.
        ("langgraph_memory", "memo", "ticket-9"),
    ],
    ids=["nodes-named-after-their-functions", "nodes-that-take-the-config-store-and-runtime"],
)
def test_langgraph_project_runs_its_real_nodes(onboard: Onboard, pytester: pytest.Pytester, project: str,
                                               folder: str, value: str) -> None:
    pytest.importorskip("langgraph")
    flow = onboard(project, folder)
    edit(flow / "scenario.yaml", "<expected-data>", value)
    result = pytester.runpytest(str(flow / "scenario.yaml"), "-v", "-W", "error::UserWarning")
    result.assert_outcomes(passed=1)
    result.stdout.fnmatch_lines(["*scenario.yaml::langgraph 2-agent interaction test PASSED*"])


def test_ag2_agents_defined_beside_the_group_chat(onboard: Onboard, pytester: pytest.Pytester) -> None:
    pytest.importorskip("autogen")
    # team.py defines the agents; review_chat.py, the entry file, imports them for its group chat.
    review = onboard("ag2_review", "review")
    assert_starter_checkers_registered(review / "scenario.yaml")
    result = pytester.runpytest(str(review / "scenario.yaml"), "-v", "-W", "error::UserWarning")
    result.assert_outcomes(passed=1)
    result.stdout.fnmatch_lines(["*scenario.yaml::autogen 2-agent interaction test PASSED*"])


def test_ag2_agent_made_inside_a_function_runs_as_its_own_placeholder(onboard: Onboard,
                                                                     pytester: pytest.Pytester) -> None:
    pytest.importorskip("autogen")
    # team.py defines the writer at its top level and the helper inside main(); it silences warnings.
    chat = onboard("ag2_nested", "chat")
    edit(chat / "team.py", "from autogen import", "import warnings\nwarnings.filterwarnings('ignore')\nfrom autogen import")
    reason = ("ImportError: team.py makes 'helper' inside the function main (line 17), which agents.py cannot reach: "
              "make it at the top level")
    result = pytester.runpytest(str(chat / "scenario.yaml"), "-rs")
    result.assert_outcomes(skipped=1)
    result.stdout.fnmatch_lines(["SKIPPED * placeholder agents ran in place of the project's: helper; these verdicts "
                                 "do not judge the project", f"  helper: {reason}"])
    # In a process of its own, as a user runs it: the framework's modules stay out of this one.
    done = subprocess.run([sys.executable, "-m", "vantrel.cli", "run", str(chat / "scenario.yaml"), "--runs", "1",
                           "--view"], capture_output=True, text=True, timeout=300)
    out = done.stdout
    assert done.returncode == 2, done.stderr[-3000:]
    assert "[turn 1] writer \u2192 helper: Draft of the release notes: done and agreed.\n" in out
    assert ("  NOTE  placeholder agents ran in place of the project's: helper; these verdicts do not judge the "
            f"project\n  NOTE    helper: {reason}\n") in out


def test_crewai_flow_layout_with_two_crew_classes(onboard: Onboard, monkeypatch: pytest.MonkeyPatch) -> None:
    # Only looked for: importing CrewAI here, where pytester forgets its modules afterwards, would
    # leave numpy unable to load again in this process.
    if importlib.util.find_spec("crewai") is None:
        pytest.skip("CrewAI is not installed")
    monkeypatch.setenv("CREWAI_DISABLE_TELEMETRY", "true")
    monkeypatch.setenv("OTEL_SDK_DISABLED", "true")
    # The layout CrewAI writes for flows: src/<pkg>/crews/<crew>/<crew>.py, no __init__.py under
    # crews/, the package imported by its own name; two crew classes each with a `researcher`.
    crew = onboard("crewai_flow", "src/flowpkg/crews/poem_crew")
    shutil.copy(PROJECTS / "crewai_brief" / "src" / "brief" / "scripted.py", crew.parents[1] / "scripted.py")
    assert '    "researcher": ("poem_crew.py", "researcher"),\n    "researcher_2": ("poem_crew.py", "researcher"),' \
        in (crew / "agents.py").read_text(encoding="utf-8")
    # In a process of its own: CrewAI sets up process-wide machinery (events, telemetry) on import.
    done = subprocess.run([sys.executable, "-W", "error::UserWarning", "-m", "vantrel.cli", "run",
                           str(crew / "scenario.yaml"), "--runs", "1", "--view"],
                          capture_output=True, text=True, timeout=300)
    assert "[turn 1] researcher \u2192 researcher_2: Poem researcher answer 1" in done.stdout, done.stderr[-3000:]
    assert "[turn 2] researcher_2 \u2192 researcher: Review researcher answer 1" in done.stdout
    assert "NOTE" not in done.stdout


def test_crewai_crew_class_project_with_a_stand_in_model(onboard: Onboard, pytester: pytest.Pytester,
                                                         monkeypatch: pytest.MonkeyPatch) -> None:
    pytest.importorskip("crewai")
    monkeypatch.setenv("CREWAI_DISABLE_TELEMETRY", "true")
    monkeypatch.setenv("OTEL_SDK_DISABLED", "true")
    # A @CrewBase class in a package (crew.py imports its model with a relative import), whose
    # @agent methods build the agents from config/agents.yaml.
    brief = onboard("crewai_brief", "src/brief")
    assert_starter_checkers_registered(brief / "scenario.yaml")
    edit(brief / "scenario.yaml", "runs: 5", "runs: 1")  # every turn is a full CrewAI kickoff
    # In a process of its own: CrewAI sets up process-wide machinery (events, telemetry) on import.
    # Importing CrewAI takes seconds of its own; the other installed pytest plug-ins, which the
    # frameworks bring along, are not loaded there, which saves as many again.
    monkeypatch.setenv("PYTEST_DISABLE_PLUGIN_AUTOLOAD", "1")
    result = pytester.runpytest_subprocess(str(brief / "scenario.yaml"), "-p", "vantrel.runbridge", "-v",
                                           "-W", "error::UserWarning")
    result.assert_outcomes(passed=1)
    # CrewAI draws a panel of its own, sometimes between the item's name and its outcome.
    result.stdout.fnmatch_lines(["*scenario.yaml::crewai 2-agent interaction test*"])


#: A script that stops when its key is unset, as many examples do.
EXITS_AT_IMPORT = """\
import os
import sys

from autogen import ConversableAgent, GroupChat

if not os.environ.get("VANTREL_EXAMPLE_KEY"):
    sys.exit("VANTREL_EXAMPLE_KEY is not set")

helper = ConversableAgent(name="helper", llm_config=False)
chat = GroupChat(agents=[helper], messages=[])
"""


def test_a_project_that_exits_at_import_falls_back_with_one_warning(pytester: pytest.Pytester,
                                                                   capsys: pytest.CaptureFixture[str]) -> None:
    pytest.importorskip("autogen")
    from vantrel.cli import main

    project = pytester.path / "bot"
    project.mkdir()
    (project / "bot.py").write_text(EXITS_AT_IMPORT)
    assert main(["init", str(project)]) == 0
    result = pytester.runpytest(str(project / "scenario.yaml"), "-W", "default::UserWarning", "-rs")
    result.assert_outcomes(skipped=1)
    result.stdout.fnmatch_lines(["*UserWarning: Could not import real agents (SystemExit: VANTREL_EXAMPLE_KEY is not "
                                 "set). Falling back to placeholder agents.",
                                 "SKIPPED * placeholder agents ran in place of the project's: helper; these verdicts "
                                 "do not judge the project",
                                 "  helper: SystemExit: VANTREL_EXAMPLE_KEY is not set"])
    result.stdout.no_fnmatch_line("*pip install*")
    result.stdout.no_fnmatch_line("*Traceback*")


#: A node whose handler is a bound method, so no function bears its name: the agents module leaves it to the user.
TODO_GRAPH = """\
from langgraph.graph import StateGraph

def plan(state):
    return {"messages": [{"role": "assistant", "content": "planned"}]}

class Reviewer:
    def run(self, state):
        return {"messages": [{"role": "assistant", "content": "reviewed"}]}

graph = StateGraph(dict)
graph.add_node("planner", plan)
graph.add_node("reviewer", Reviewer().run)
graph.add_edge("planner", "reviewer")
"""


def test_a_node_without_a_function_of_its_name_runs_as_a_placeholder(pytester: pytest.Pytester,
                                                                    capsys: pytest.CaptureFixture[str]) -> None:
    pytest.importorskip("langgraph")
    from vantrel.cli import main

    project = pytester.path / "flow"
    project.mkdir()
    (project / "flow.py").write_text(TODO_GRAPH)
    assert main(["init", str(project)]) == 0
    assert "(a ToolNode, a subgraph, a method), run as placeholders in agents.py: reviewer\n" in capsys.readouterr().out
    assert_starter_checkers_registered(project / "scenario.yaml")
    result = pytester.runpytest(str(project / "scenario.yaml"), "-W", "default::UserWarning")
    result.stdout.fnmatch_lines(["*UserWarning: Could not import real agents for reviewer (flow.py:12 adds it as "
                                 "Reviewer().run, not as a function). Falling back to placeholder agents for them."])
