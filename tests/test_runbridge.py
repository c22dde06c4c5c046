"""The pytest plug-in: which files become scenario items, how items run, and how they fail."""

from __future__ import annotations

import inspect
import sys
import xml.etree.ElementTree as ET
from importlib.metadata import entry_points
from pathlib import Path

import pytest

from vantrel import runbridge
from vantrel.runbridge import ScenarioItem, VantrelAssertionError, _load_agents_module

EXAMPLES = Path(__file__).parent.parent / "examples"

#: Two agents whose runs pass every assertion the scenarios below use.
AGENTS = """
from vantrel.adapters.raw import RawAgent

def _speak(msg, state):
    state["step"] += 1
    return "agreed" if msg["turn"] >= 3 else f"working {state['step']}"

agents = {name: RawAgent(name, _speak, initial_state={"step": 0}) for name in ("a", "b")}
"""

#: Agents whose behaviour changes from run to run: run n fails at turn n, so with four turns
#: runs 1 to 4 fail and the later runs agree.
FLAKY_AGENTS = """
from vantrel.adapters.raw import RawAgent

_runs = []

def _speak(msg, state):
    if msg["turn"] == 1:
        _runs.append(1)
    if len(_runs) <= 5 and msg["turn"] == len(_runs):
        raise RuntimeError(f"broke in run {len(_runs)}")
    return "agreed"

agents = {"a": RawAgent("a", _speak), "b": RawAgent("b", _speak)}
"""


def scenario(name: str = "two_agents", runs: int = 2, extra: str = "") -> str:
    return (f"name: {name}\nagents: [{{name: a}}, {{name: b}}]\nturns: 4\nruns: {runs}\n"
            f"assertions:\n  - name: converges_within\n  - name: no_deadlock\n{extra}")


@pytest.fixture
def passing_project(pytester: pytest.Pytester) -> pytest.Pytester:
    pytester.makefile(".yaml", scenario=scenario())
    pytester.makepyfile(agents=AGENTS)
    return pytester


@pytest.fixture
def scenario_with_failing_properties(pytester: pytest.Pytester) -> pytest.Pytester:
    """Convergence is never reached and the chosen marker never appears."""
    pytester.makefile(".yaml", scenario=scenario(name="never_agrees", extra=(
        "  - name: converges_within\n    params: {markers: [nothing like this]}\n")))
    pytester.makepyfile(agents=AGENTS.replace('"agreed"', '"still working"'))
    return pytester


def test_hook_and_classes_show_their_real_shape() -> None:
    assert str(inspect.signature(runbridge.pytest_collect_file)) == "(parent, file_path)"
    assert str(inspect.signature(ScenarioItem.__init__)) == "(self, *, scenario, **kwargs)"
    assert VantrelAssertionError.__bases__ == (Exception,)
    assert issubclass(runbridge.ScenarioFile, pytest.File) and issubclass(ScenarioItem, pytest.Item)
    assert (runbridge._PASS_THRESHOLD, runbridge._DETAILS_SHOWN, runbridge._PERCENT) == (1.0, 3, 100)
    plugins = {point.name: point.value for point in entry_points(group="pytest11")}
    assert plugins["vantrel"] == "vantrel.runbridge"


@pytest.mark.parametrize(("name", "source", "collected"), [
    ("s.yaml", scenario(), True),
    ("s.yml", scenario(), True),
    ("s.YAML", scenario(), False),
    ("s.yaml.bak", scenario(), False),
    ("empty.yaml", "", False),
    ("broken.yaml", "name: [unclosed\nagents: {", False),
    ("list.yaml", "- name: a\n", False),
    ("other.yaml", "name: config\nsteps: [1, 2]\n", False),
])
def test_only_yaml_mappings_with_agents_are_collected(pytester: pytest.Pytester, name: str, source: str,
                                                      collected: bool) -> None:
    (pytester.path / name).write_text(source)
    result = pytester.runpytest("--collect-only", "-q")
    assert result.ret == (0 if collected else pytest.ExitCode.NO_TESTS_COLLECTED)
    if collected:
        result.stdout.fnmatch_lines([f"{name}::two_agents"])
    result.stdout.no_fnmatch_line("*rror*")


@pytest.mark.parametrize(("source", "message"), [
    ("agents:\n", ["*validation errors for ScenarioConfig", "    name", "      Field required*"]),
    ("name: s\nagents: [{name: a}]\ninject: [{at_turn: 1, action: drop, target: z}]\n",
     ["*Value error, Fault target 'z' is not a declared agent. Declared agents: [[]'a'[]]*"]),
])
def test_a_scenario_the_model_refuses_is_a_collection_error(pytester: pytest.Pytester, source: str,
                                                            message: list[str]) -> None:
    pytester.makefile(".yaml", bad=source)
    result = pytester.runpytest()
    result.assert_outcomes(errors=1)
    result.stdout.fnmatch_lines(["*ERROR collecting bad.yaml*", *message])


def test_a_passing_scenario_passes_under_its_own_name(passing_project: pytest.Pytester) -> None:
    result = passing_project.runpytest("-v")
    result.assert_outcomes(passed=1)
    result.stdout.fnmatch_lines(["scenario.yaml::two_agents PASSED*"])


def test_failing_properties_are_reported_one_line_each(scenario_with_failing_properties: pytest.Pytester) -> None:
    result = scenario_with_failing_properties.runpytest()
    result.assert_outcomes(failed=1)
    result.stdout.fnmatch_lines([
        "*_ vantrel: never_agrees _*",
        "Vantrel scenario FAILED:",
        "converges_within: 0/2 passed (0.0%) \u2014 No convergence detected within 4 turns (ran to turn 4).",
        "converges_within (2): 0/2 passed (0.0%) \u2014 *",
    ])
    result.stdout.no_fnmatch_line("no_deadlock:*")


def test_a_line_shows_the_rate_and_points_at_the_runs_agents_ended(pytester: pytest.Pytester) -> None:
    pytester.makefile(".yaml", scenario=scenario(name="flaky", runs=6).replace("  - name: no_deadlock\n", ""))
    pytester.makepyfile(agents=FLAKY_AGENTS)
    result = pytester.runpytest()
    result.assert_outcomes(failed=1)
    result.stdout.fnmatch_lines([
        "Vantrel scenario FAILED:",
        "converges_within: 2/6 passed (33.3%) \u2014 runs 1-4: ended early by an agent's failure (below)",
        "run 1: agent 'a' failed at turn 1 (agents.py:*): RuntimeError: broke in run 1",
        "run 2: agent 'b' failed at turn 2 (agents.py:*): RuntimeError: broke in run 2",
    ])


def test_scenario_items_run_under_xdist_and_report_in_junit(scenario_with_failing_properties: pytest.Pytester) -> None:
    team = scenario_with_failing_properties.mkdir("team")
    (team / "second.yml").write_text(scenario(name="agrees"))
    (team / "agents.py").write_text(AGENTS)
    result = scenario_with_failing_properties.runpytest("-n", "2", "--junitxml=report.xml")
    result.assert_outcomes(passed=1, failed=1)
    result.stdout.fnmatch_lines(["*Vantrel scenario FAILED:*", "*converges_within: 0/2 passed (0.0%)*"])
    cases = {case.get("name"): case for case in ET.parse(scenario_with_failing_properties.path / "report.xml").iter("testcase")}
    assert set(cases) == {"never_agrees", "agrees"}
    failure = cases["never_agrees"].find("failure")
    assert failure is not None and failure.text.startswith("Vantrel scenario FAILED:\nconverges_within: 0/2 passed")
    assert cases["agrees"].find("failure") is None


@pytest.mark.parametrize("agents_file", ["", "agents_file: elsewhere/missing.py\n"])
def test_a_missing_agents_file_skips_the_item_naming_the_scenario(pytester: pytest.Pytester, agents_file: str) -> None:
    pytester.makefile(".yaml", scenario=scenario() + agents_file)
    result = pytester.runpytest("-rs")
    result.assert_outcomes(skipped=1)
    result.stdout.fnmatch_lines(["*No agents file found next to scenario.yaml"])


def test_agents_file_is_taken_relative_to_the_scenario(pytester: pytest.Pytester) -> None:
    pytester.mkdir("suite")
    (pytester.path / "suite" / "s.yaml").write_text(scenario() + "agents_file: ../team/my_agents.py\n")
    pytester.mkdir("team")
    (pytester.path / "team" / "my_agents.py").write_text(AGENTS)
    pytester.runpytest("suite").assert_outcomes(passed=1)


@pytest.mark.parametrize(("agents", "message"), [
    ("team = {}\n", "*AttributeError: '*agents.py' must define a top-level 'agents' dict."),
    ("agents = ['a', 'b']\n", "*TypeError: '*agents.py' must define a top-level 'agents' dict, got list."),
    ("raise RuntimeError('no API key')\n", "*RuntimeError: no API key"),
])
def test_a_bad_agents_module_fails_the_item(pytester: pytest.Pytester, agents: str, message: str) -> None:
    pytester.makefile(".yaml", scenario=scenario())
    pytester.makepyfile(agents=agents)
    result = pytester.runpytest()
    result.assert_outcomes(failed=1)
    result.stdout.fnmatch_lines([message])
    result.stdout.no_fnmatch_line("Vantrel scenario FAILED:")


def test_declared_agents_missing_from_the_module_fail_the_item(pytester: pytest.Pytester) -> None:
    pytester.makefile(".yaml", scenario=scenario().replace("[{name: a}, {name: b}]",
                                                           "[{name: a}, {name: c}, {name: b}, {name: d}]"))
    pytester.makepyfile(agents=AGENTS)
    result = pytester.runpytest()
    result.assert_outcomes(failed=1)
    result.stdout.fnmatch_lines([
        "Vantrel scenario FAILED:",
        f"The agents module '{pytester.path / 'agents.py'}' does not define the scenario's agents ['c', 'd']; "
        "add them to its 'agents' dict.",
    ])


def test_the_agents_module_runs_afresh_and_stays_out_of_the_module_table(tmp_path: Path) -> None:
    path = tmp_path / "agents.py"
    path.write_text("import sys\nagents = {'name': __name__, 'id': object()}\n")
    first, second = _load_agents_module(path), _load_agents_module(agents_path=path)
    assert first["name"] == "_vantrel_agents" and first["id"] is not second["id"]
    assert "_vantrel_agents" not in sys.modules
    (tmp_path / "agents.txt").write_text("agents = {}")
    with pytest.raises(ImportError, match=r"^Cannot load: .*agents\.txt$"):
        _load_agents_module(tmp_path / "agents.txt")


class _Info:
    def __init__(self, value: BaseException) -> None:
        self.value = value


def test_the_report_of_an_empty_failure_is_the_header_alone() -> None:
    assert ScenarioItem.repr_failure(None, _Info(VantrelAssertionError(""))) == "Vantrel scenario FAILED:\n"


def test_the_example_directory_runs_under_plain_pytest(pytester: pytest.Pytester) -> None:
    result = pytester.runpytest(str(EXAMPLES), "-v")
    result.assert_outcomes(passed=1)
    result.stdout.fnmatch_lines(["*scenario.yaml::support_desk_refund PASSED*"])


# ---- The report of a run scenario (summary_lines), shared with `vantrel run`.

def _stats(passes: int, failures: int = 0, failed: tuple[tuple[int, str], ...] = (),
           skipped: tuple[tuple[int, str], ...] = ()) -> object:
    from vantrel.engine import PropertyStats

    return PropertyStats(pass_rate=passes / (passes + failures), passes=passes, failures=failures,
                         failure_details=[d for _, d in failed], failure_runs=[n for n, _ in failed],
                         skips=len(skipped), skip_details=[d for _, d in skipped], skip_runs=[n for n, _ in skipped])


_SKIP = "No agent specified; check skipped."


@pytest.mark.parametrize(("stats", "line"), [
    (_stats(5), ("PASS", "p: 5/5 passed (100.0%)")),
    (_stats(3, 2, failed=((2, "late"), (5, "late"))), ("FAIL", "p: 3/5 passed (60.0%) \u2014 runs 2, 5: late")),
    (_stats(0, 5, failed=tuple((n, "never") for n in range(1, 6))), ("FAIL", "p: 0/5 passed (0.0%) \u2014 never")),
    (_stats(1, 4, failed=((1, "a"), (2, "b"), (3, "a"), (4, "c"))),
     ("FAIL", "p: 1/5 passed (20.0%) \u2014 runs 1, 3: a; run 2: b; run 4: c")),
    (_stats(0, 5, failed=tuple((n, f"d{n}") for n in range(1, 6))),
     ("FAIL", "p: 0/5 passed (0.0%) \u2014 run 1: d1; run 2: d2; run 3: d3; and 2 more")),
    (_stats(0, 5, failed=tuple((n, "x") for n in (1, 2, 3, 4, 5)[:4]) + ((5, "y"),)),
     ("FAIL", "p: 0/5 passed (0.0%) \u2014 runs 1-4: x; run 5: y")),
    (_stats(5, skipped=tuple((n, _SKIP) for n in range(1, 6))), ("SKIP", "p: skipped in 5/5 runs: No agent specified")),
    (_stats(5, skipped=((2, "Fewer than 4 messages; deadlock check skipped."),)),
     ("PASS", "p: 5/5 passed (100.0%); skipped in 1/5 runs: run 2: Fewer than 4 messages")),
    (_stats(0, 1, failed=((1, "bad \x1b[2J\u202e\nnext\tend"),)),
     ("FAIL", "p: 0/1 passed (0.0%) \u2014 bad \\x1b[2J\\u202e\\nnext\\tend")),
])
def test_summary_lines_tell_each_property_once(stats: object, line: tuple[str, str]) -> None:
    from vantrel.engine import SimulationSummary

    assert runbridge.summary_lines(SimulationSummary({"p": stats}, runs=5))[0] == line


def test_summary_lines_name_the_runs_agents_ended_and_an_all_skipped_scenario() -> None:
    from vantrel.engine import SimulationSummary

    ended = SimulationSummary({"p": _stats(1, 2, failed=((1, "agent 'a' failed"), (3, "agent 'a' failed")))},
                              run_errors=["agent 'a' failed", "agent 'a' failed"], error_runs=[1, 3], runs=3)
    assert runbridge.summary_lines(ended) == [
        ("FAIL", "p: 1/3 passed (33.3%) \u2014 runs 1, 3: ended early by an agent's failure (below)"),
        ("FAIL", "runs 1, 3: agent 'a' failed")]
    skipped = SimulationSummary({"p": _stats(1, skipped=((1, _SKIP),)), "q": _stats(1, skipped=((1, _SKIP),))}, runs=1)
    assert [verdict for verdict, _ in runbridge.summary_lines(skipped)] == ["SKIP", "SKIP", "SKIP"]
    assert runbridge.summary_lines(skipped)[-1][1] == "every assertion was skipped: nothing in this scenario was judged"


@pytest.mark.parametrize(("assertions", "outcome", "lines"), [
    ("  - name: respects_heedmate\n", {"skipped": 1},
     ["*respects_heedmate: skipped in 2/2 runs: No agent or required_acknowledgements specified*"]),
    ("  - name: converges_within\n  - name: respects_heedmate\n", {"passed": 1, "warnings": 1},
     ["*/scenario.yaml:1: UserWarning: respects_heedmate: skipped in 2/2 runs: No agent or required_acknowledgements "
      "specified"]),
    ("  - name: converges_within\n    params: {markers: [never]}\n  - name: respects_heedmate\n", {"failed": 1},
     ["Vantrel scenario FAILED:", "converges_within: 0/2 passed (0.0%) \u2014 *",
      "respects_heedmate: skipped in 2/2 runs: No agent or required_acknowledgements specified"]),
])
def test_skipped_checks_show_in_the_item_outcome(pytester: pytest.Pytester, assertions: str, outcome: dict,
                                                 lines: list[str]) -> None:
    pytester.makefile(".yaml", scenario=scenario().split("assertions:")[0] + "assertions:\n" + assertions)
    pytester.makepyfile(agents=AGENTS)
    result = pytester.runpytest("-rs")
    result.assert_outcomes(**outcome)
    result.stdout.fnmatch_lines(lines)
