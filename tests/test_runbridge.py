"""The pytest plug-in: which files become scenario items, how items run, and how they fail."""

from __future__ import annotations

import fnmatch
import inspect
import json
import os
import shutil
import subprocess
import sys
import textwrap
import xml.etree.ElementTree as ET
from importlib.metadata import entry_points
from pathlib import Path

import pytest
import yaml

# Before any in-process run: see test_a_scenario_is_validated_once_per_item.
import vantrel.validation  # noqa: F401
from vantrel import runbridge
from vantrel.cli import main
from vantrel.runbridge import (AgentsFileMissing, AgentsModuleError, ScenarioItem, ScenarioSetupError,
                               VantrelAssertionError, load_agents)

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

#: Agents whose reply comes from a module beside them, named `helper_name`.
AGENTS_WITH_HELPER = """
from vantrel.adapters.raw import RawAgent
from helpers import {helper_name} as _reply

agents = {{name: RawAgent(name, lambda msg, state: _reply(msg["turn"])) for name in ("a", "b")}}
"""

#: The module beside them.
HELPER = """
def {helper_name}(turn):
    return "agreed" if turn >= 3 else f"working {{turn}}"
"""

#: No report of a scenario that cannot run may be longer than this.
SCREENFUL = 24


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


def report_of(result: pytest.RunResult) -> list[str]:
    """The lines of the FAILURES or ERRORS section, without its banner and the summary."""
    lines = result.outlines
    start = next(i for i, line in enumerate(lines) if line.startswith(("=====", "_____")) and
                 ("FAILURES" in line or "ERRORS" in line))
    end = next(i for i, line in enumerate(lines) if "short test summary info" in line)
    return lines[start + 1:end]


def test_hook_and_classes_show_their_real_shape() -> None:
    assert str(inspect.signature(runbridge.pytest_collect_file)) == "(parent, file_path)"
    assert str(inspect.signature(ScenarioItem.__init__)) == "(self, *, scenario, **kwargs)"
    assert str(inspect.signature(load_agents)) == "(scenario, scenario_path)"
    assert VantrelAssertionError.__bases__ == (Exception,)
    assert AgentsFileMissing.__bases__ == (AgentsModuleError,) and AgentsModuleError.__bases__ == (ScenarioSetupError,)
    assert ScenarioSetupError.__bases__ == (Exception,)
    assert issubclass(runbridge.ScenarioFile, pytest.File) and issubclass(ScenarioItem, pytest.Item)
    assert runbridge.ScenarioConfig.__name__ == "ScenarioConfig" and callable(runbridge.load_scenario)
    with pytest.raises(AttributeError, match="has no attribute 'nothing'"):
        runbridge.nothing  # noqa: B018
    plugins = {point.name: point.value for point in entry_points(group="pytest11")}
    assert plugins["vantrel"] == "vantrel.runbridge"


#: The one scenario below in every spelling YAML has for it; each parses to the same document.
SPELLINGS = {
    "block": scenario(),
    "block_entries": scenario().replace("[{name: a}, {name: b}]", "\n  # the team\n  - name: a\n  - {name: b}"),
    "entries_at_key": scenario().replace("[{name: a}, {name: b}]", "\n- name: a\n- name: b"),
    "flow": "{name: two_agents, agents: [{name: a}, {name: b}], turns: 4, runs: 2,\n"
            " assertions: [{name: converges_within}, {name: no_deadlock}]}\n",
    "json": json.dumps(yaml.safe_load(scenario())),
    "json_lines": json.dumps(yaml.safe_load(scenario()), indent=2),
    "quoted": scenario().replace("agents:", "'agents' :"),
    "double_quoted": scenario().replace("agents:", '"agents":'),
    "escaped": scenario().replace("agents:", '"\\x61gents":'),
    "directive": "\ufeff%YAML 1.1\n---\n" + scenario() + "...\n",
    "crlf": scenario().replace("\n", "\r\n"),
    "cr": scenario().replace("\n", "\r"),
    "indented": "".join("  " + line for line in scenario().splitlines(keepends=True)),
    "anchor_tag": scenario().replace("agents: [", "agents: &team !!seq ["),
    "tagged_key": scenario().replace("agents:", "!!str agents:"),
    "explicit_key": scenario().replace("agents: [", "? agents\n: ["),
    "merge": scenario().replace("agents: [{name: a}, {name: b}]", "<<: {agents: [{name: a}, {name: b}]}"),
}

#: YAML files of other tools beside the scenarios, which the plug-in must leave alone.
OTHER_YAML = {
    "workflow": "name: CI\non: [push]\njobs:\n  test:\n    runs-on: ubuntu-latest\n"
                "    steps:\n      - run: make test AGENTS=2\n",
    "compose": "services:\n  web:\n    image: agents/web\n    environment: [AGENTS=3]\n",
    "manifests": "apiVersion: v1\nkind: ConfigMap\ndata:\n  agents: '3'\n---\napiVersion: apps/v1\nkind: Deployment\n",
    "openapi": "openapi: 3.0.0\npaths:\n  /agents:\n    get:\n      summary: list agents\n",
    "fixture": "rows:\n" + "".join(f"  - {{id: {n}, note: 'agents: [x]', path: 'C:\\\\data'}}\n" for n in range(3000)),
    "pipeline": "steps:\n  - command: make test\nagents: {queue: default}\n",
    "matrix": "agents: [linux, mac]\nenv: {CI: 1}\n",
    "agent_tool": "agents: [{name: researcher, llm: gpt-4}]\ntasks: [{agent: researcher}]\n",
    "agent_tool_broken": "agents: [{name: researcher}]\ntasks: [unclosed\n",
    "nested": "build:\n  agents: [{name: a}]\n",
    "block_text": "notes: |\n  agents: [{name: a}]\n",
    "list": "- name: a\n  agents: [{name: a}]\n",
    "empty": "",
    "json_list": '[{"name": "s", "agents": [{"name": "a"}]}]',
}


#: Scenarios with a mistake that comes before the parser reaches their keys, or in the agents key
#: itself: each is a collection error naming the file (what the error says beside it), never left out.
MISTAKEN_SCENARIOS = {
    "bracket_title": ("name: [WIP] checkout flow\n" + scenario().split("\n", 1)[1], "*line 1, column 13*in quotes*"),
    "colon_title": ("name: refund: happy path\n" + scenario().split("\n", 1)[1], "*line 1, column 13*in quotes*"),
    "bad_indent": (scenario().replace("name: two_agents", "name: two_agents\n   owner: me\n  team: x"), "*line *"),
    "unclosed_quote": ('name: "two agents\n' + scenario().split("\n", 1)[1], "*YAML error*"),
    "bad_escape": ('name: "two\\qagents"\n' + scenario().split("\n", 1)[1], "*line 1, column*"),
    "nul": ("name: two\0agents\n" + scenario().split("\n", 1)[1], "*line 1, column 10: the file holds a NUL*"),
    "extra_document": ("title: notes\n---\n" + scenario(), "*single document*"),
    "flow_key": ("[checkout, flow]: draft\n" + scenario(), "*YAML error*"),
    "agent": (scenario().replace("agents:", "agent:"), "*'agent' is not a scenario key (did you mean 'agents'?)*"),
    "capital": (scenario().replace("agents:", "Agents:"), "*'Agents' is not a scenario key (did you mean 'agents'?)*"),
    "capitals": (scenario().replace("agents:", "AGENTS:"), "*'AGENTS' is not a scenario key (did you mean 'agents'?)*"),
    "swapped": (scenario().replace("agents:", "agnets:"), "*'agnets' is not a scenario key (did you mean 'agents'?)*"),
    "slip": (scenario().replace("agents:", "agentz:"), "*'agentz' is not a scenario key (did you mean 'agents'?)*"),
    "utf32": (scenario().encode("utf-32"), "*not UTF-8 text*"),
    "utf32_unmarked": (scenario().encode("utf-32-le"), "*NUL character*save it as UTF-8*"),
    "escaped_key": ('"\\x61gents": [{name: a}]\nname: s\n"\\u0061ssertions": [{name: no_deadlock}\n', "*YAML error*"),
    "misspelt_own_key": ("agents: [{name: a}]\nAsertions: []\nname: s\n", "*'Asertions' is not a scenario key*"),
}

#: YAML of other tools that must leave the session green: top-level keys beside `agents` that only
#: look like a scenario's, and the shapes of the workflow, pipeline, compose, chart and manifest files
#: measured in public repositories (GitHub workflows and issue forms, Buildkite pipelines and their
#: test fixtures, docker compose, Helm charts and values, Kubernetes manifests, CrewAI agent and task
#: configs and flow definitions, Prometheus and Grafana configs), trimmed to their keys' shape.
FOREIGN_YAML = {
    "build_matrix": "name: nightly build\nagents: [linux, mac]\nsteps: [{command: make}]\n",
    **{f"beside_{key}": f"name: x\nagents: [{{name: a}}]\n{key}: 3\n"
       for key in ("turn", "names", "ruins", "milestone", "setups", "agents_files", "description")},
    "github_workflow": "name: CI\non:\n  push:\n    branches: [main]\nconcurrency:\n  group: ci\npermissions:\n"
                       "  contents: read\njobs:\n  test:\n    runs-on: ubuntu-latest\n    steps:\n"
                       "      - uses: actions/checkout@v4\n      - run: make test\n",
    "issue_form": "name: Bug report\ndescription: Report a bug\nlabels: [bug]\nbody:\n  - type: textarea\n"
                  "    attributes: {label: What happened?}\n",
    "buildkite_pipeline": "env:\n  DRY_RUN: false\n\nagents:\n  queue: \"$RUNNERS\"\n\nsteps:\n"
                          "  - name: \":go: Lint\"\n    key: lint\n    command: make lint\n"
                          "  - wait\n  - name: \"Setup\"\n    command: setup.sh\n",
    "buildkite_fixture": "agents:\n  queue: {{.queue}}\nsteps:\n  - command: echo hello\n",
    "compose": "services:\n  web:\n    build: .\n    ports: [\"8000:8000\"]\n    depends_on: [db]\n"
               "  db:\n    image: postgres:16\nvolumes:\n  data: {}\nnetworks:\n  back: {}\n",
    "helm_chart": "apiVersion: v2\nname: hello-world\ndescription: A Helm chart\ntype: application\n"
                  "version: 0.1.0\nappVersion: \"1.0.0\"\n",
    "helm_values": "replicaCount: 1\nimage:\n  repository: nginx\n  tag: \"\"\nservice:\n  type: ClusterIP\n"
                   "  port: 80\nresources: {}\nnodeSelector: {}\ntolerations: []\n",
    "k8s_manifests": "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: frontend\nspec:\n  replicas: 3\n"
                     "---\napiVersion: v1\nkind: Service\nmetadata:\n  name: frontend\nspec:\n  ports: [{port: 80}]\n",
    "crewai_agents": "researcher:\n  role: >\n    {topic} Senior Data Researcher\n  goal: >\n    Uncover developments\n"
                     "  backstory: >\n    A seasoned researcher.\nreporting_analyst:\n  role: Reporting Analyst\n",
    "crewai_tasks": "research_task:\n  description: >\n    Research {topic}\n  expected_output: A list\n"
                    "  agent: researcher\n",
    "crewai_agent": "conversational: true\nrole: General-purpose AI agent\ngoal: Help users\nbackstory: |-\n"
                    "  Careful.\nllm: gpt-4o\n",
    "crewai_flow": "schema: crewai.flow/v1\nname: ResearchReviewFlow\nstate:\n  topic: str\nmethods:\n"
                   "  start: {kind: start}\n",
    "prometheus": "global:\n  scrape_interval: 15s\nscrape_configs:\n  - job_name: prometheus\n",
    "grafana": "apiVersion: 1\ndatasources:\n  - name: Prometheus\n    type: prometheus\n",
    "dependabot": "version: 2\nupdates:\n  - package-ecosystem: pip\n    directory: /\n",
}


def test_a_yaml_file_is_a_scenario_by_its_top_level_keys(pytester: pytest.Pytester) -> None:
    """A file whose top level holds an agents key beside a key only a scenario has is judged a
    scenario however its text is broken, and every other tool's YAML is left alone."""
    for name, (source, _) in MISTAKEN_SCENARIOS.items():
        (pytester.path / f"{name}.yaml").write_bytes(source if isinstance(source, bytes) else source.encode("utf-8"))
    for name, source in FOREIGN_YAML.items():
        (pytester.path / f"{name}.yaml").write_text(source)
    shutil.copy(EXAMPLES / "support_desk" / "scenario.yaml", pytester.path / "example.yaml")
    os.mkfifo(pytester.path / "pipe.yaml")  # read, it would block the session for ever
    pytester.makepyfile(test_unit="def test_unit(): pass\n")
    result = pytester.runpytest("--collect-only", "-q")
    errors = {line.split()[-1] for line in result.outlines if line.startswith("ERROR ")}
    assert errors == {f"{name}.yaml" for name in MISTAKEN_SCENARIOS}
    result.stdout.fnmatch_lines(["example.yaml::support_desk_refund"])
    blocks = result.stdout.str().split("ERROR collecting ")
    for name, (_, message) in MISTAKEN_SCENARIOS.items():
        block = next(block for block in blocks if block.startswith(f"{name}.yaml "))
        assert f"{pytester.path / name}.yaml: " in block and fnmatch.fnmatch(block, f"*{message}*"), block


def test_every_spelling_of_a_scenario_is_collected_and_other_yaml_is_left_alone(pytester: pytest.Pytester) -> None:
    for name, source in SPELLINGS.items():
        assert yaml.safe_load(source.lstrip("\ufeff")) == yaml.safe_load(scenario()), name
        (pytester.path / f"{name}.yaml").write_bytes(source.encode("utf-8"))
    for name, source in OTHER_YAML.items():
        (pytester.path / f"{name}.yaml").write_text(source)
    (pytester.path / "scenario.yml").write_text(scenario())
    (pytester.path / "upper.YAML").write_text(scenario())
    (pytester.path / "backup.yaml.bak").write_text(scenario())
    result = pytester.runpytest("--collect-only", "-q")
    collected = {line.split("::")[0] for line in result.outlines if line.endswith("::two_agents")}
    assert collected == {f"{name}.yaml" for name in SPELLINGS} | {"scenario.yml"}
    result.stdout.no_fnmatch_line("*rror*")


@pytest.mark.parametrize(("source", "message"), [
    (scenario().replace("turns: 4", "turns: 4: 5"), "*bad.yaml*line 3*column*"),
    (scenario(extra="inject: [{at_turn: 1, action: drop, target: z}]\n"), "*bad.yaml*Fault target 'z'*"),
    (scenario().replace("no_deadlock", "no_such_check"), "*bad.yaml*no_such_check*"),
    ("assertions: []\nagents: [{name: a}]\n", "*bad.yaml*name*"),
    # a YAML mistake after the agents and another scenario key
    ("{name: s, agents: [{name: a}], turns: [4\n", "*bad.yaml*line 2*"),
    # misspelt keys beside the agents never make the scenario vanish
    (scenario().replace("assertions:", "assertion:"), "*bad.yaml*assertion*"),
    (scenario().replace("name: two", "nmae: two").replace("assertions:", "asertions:"), "*key 'nmae' is not a scenario key*"),
    # saved in another encoding than UTF-8
    ("name: s\nagents: [{name: a}]\nnote: caf\xe9\nruns: 1\n".encode("latin-1"),
     "*bad.yaml*not UTF-8 text (byte 0xe9 on line 3)*"),
    ("name: s\nagents: [{name: a}]\nruns: 1\n".encode("utf-16"), "*bad.yaml*not UTF-8 text*"),
    # agents left empty or written as a mapping, beside other scenario keys
    ("name: s\nagents:\nassertions: []\n", "*bad.yaml*agents*"),
    ("{name: s, agents: {a: {role: r}}, turns: 4}", "*bad.yaml*agents*"),
    ("agents: {planner: {}}\nasertions: [{name: no_deadlock}]\n", "*key 'asertions' is not a scenario key*"),
    ("name: s\nagents: [a, b]\nturns: 3\n", "*agent 1: Input should be a valid dictionary*"),
])
def test_a_scenario_that_does_not_load_is_one_short_collection_error(pytester: pytest.Pytester, source: str | bytes,
                                                                      message: str) -> None:
    (pytester.path / "bad.yaml").write_bytes(source if isinstance(source, bytes) else source.encode("utf-8"))
    pytester.makepyfile(test_unit="def test_unit(): pass\n")
    result = pytester.runpytest()
    result.assert_outcomes(errors=1)
    result.stdout.fnmatch_lines(["*ERROR collecting bad.yaml*", message])
    assert len(report_of(result)) <= SCREENFUL // 2
    result.stdout.no_fnmatch_line("*Traceback*")
    result.stdout.no_fnmatch_line("*_pytest*")


@pytest.mark.parametrize(("environment", "name", "extra"), [
    ({"LC_ALL": "C"}, "café", ""),
    # the locale's own encoding: pytest itself cannot show a name outside it, but the file is read whole
    ({"LC_ALL": "C", "PYTHONUTF8": "0", "PYTHONCOERCECLOCALE": "0"}, "cafe", "setup: {a: {city: Zürich}}\n"),
])
def test_a_scenario_is_read_as_utf8_under_any_locale(pytester: pytest.Pytester, monkeypatch: pytest.MonkeyPatch,
                                                     environment: dict[str, str], name: str, extra: str) -> None:
    (pytester.path / "scenario.yaml").write_bytes(("\ufeff" + scenario(name=name, extra=extra)).encode("utf-8"))
    pytester.makepyfile(agents=AGENTS)
    for key, value in environment.items():
        monkeypatch.setenv(key, value)
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider")
    result.assert_outcomes(passed=1)


def test_other_yaml_costs_the_suite_no_parse_or_model_import(pytester: pytest.Pytester,
                                                             monkeypatch: pytest.MonkeyPatch) -> None:
    """No file's top level holds agents beside a key of the scenario's own, so none is parsed. Only the
    plug-in is loaded, so whatever the run imports is its doing."""
    unloaded = ("yaml", "pydantic")
    for name, source in {**OTHER_YAML, **FOREIGN_YAML}.items():
        (pytester.path / f"{name}.yaml").write_text(source)
    pytester.makepyfile(test_unit=f"""
        import sys
        def test_unit():
            loaded = [name for name in sys.modules if name.split(".")[0] in {unloaded!r}]
            assert "vantrel.runbridge" in sys.modules and loaded == []
            assert "vantrel.scenario" not in sys.modules and "vantrel.engine" not in sys.modules
    """)
    monkeypatch.setenv("PYTEST_DISABLE_PLUGIN_AUTOLOAD", "1")
    result = pytester.runpytest_subprocess("-p", "vantrel.runbridge", "-p", "no:cacheprovider")
    result.assert_outcomes(passed=1)


def test_a_passing_scenario_passes_under_its_own_name(passing_project: pytest.Pytester) -> None:
    result = passing_project.runpytest("-v")
    result.assert_outcomes(passed=1)
    result.stdout.fnmatch_lines(["scenario.yaml::two_agents PASSED*"])


def test_a_scenario_is_validated_once_per_item(passing_project: pytest.Pytester) -> None:
    # The validation module was imported above, before any in-process run: a run drops the modules it
    # imported when it ends, and the plug-in would then keep calling a copy the conftest never patched.
    passing_project.makeconftest("""
        import vantrel.validation as validation

        calls = []
        _check = validation._check

        def _counted(*args):
            calls.append(args)
            return _check(*args)

        validation._check = _counted

        def pytest_sessionfinish(session):
            print(f"validated {len(calls)} time(s)")
    """)
    result = passing_project.runpytest("-s")
    result.assert_outcomes(passed=1)
    result.stdout.fnmatch_lines(["*validated 1 time(s)*"])


def test_failing_properties_are_reported_one_line_each(scenario_with_failing_properties: pytest.Pytester) -> None:
    result = scenario_with_failing_properties.runpytest()
    result.assert_outcomes(failed=1)
    result.stdout.fnmatch_lines([
        "*_ vantrel: never_agrees _*",
        "Vantrel scenario FAILED:",
        "converges_within: 0/2 passed (0.0%) \u2014 No convergence detected within 4 turns (ran to turn 4).",
        "converges_within (2): 0/2 passed (0.0%) \u2014 *",
        "*short test summary info*",
        "FAILED scenario.yaml::never_agrees - Vantrel scenario FAILED:",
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


def test_memory_running_out_in_a_run_is_one_line(pytester: pytest.Pytester) -> None:
    pytester.makefile(".yaml", scenario=scenario(name="hungry"))
    pytester.makepyfile(agents="from vantrel.adapters.raw import RawAgent\n\n"
                               "def _speak(msg, state):\n    raise MemoryError\n\n"
                               "agents = {name: RawAgent(name, _speak) for name in ('a', 'b')}\n")
    result = pytester.runpytest()
    result.assert_outcomes(failed=1)
    result.stdout.fnmatch_lines(["memory ran out at run 1, turn 1 (the scenario has turns: *, runs: 2); each run is "
                                 "held in memory until it is judged: lower 'turns', or give the process more memory"])
    result.stdout.no_fnmatch_line("*Traceback*")
    result.stdout.no_fnmatch_line("*engine.py*")


def test_scenario_items_run_under_xdist_and_report_in_junit(scenario_with_failing_properties: pytest.Pytester) -> None:
    team = scenario_with_failing_properties.mkdir("team")
    (team / "second.yml").write_text(scenario(name="agrees"))
    (team / "agents.py").write_text(AGENTS)
    result = scenario_with_failing_properties.runpytest("-n", "2", "--junitxml=report.xml")
    result.assert_outcomes(passed=1, failed=1)
    result.stdout.fnmatch_lines(["*Vantrel scenario FAILED:*", "*converges_within: 0/2 passed (0.0%)*",
                                 "FAILED scenario.yaml::never_agrees - Vantrel scenario FAILED:"])
    cases = {case.get("name"): case for case in ET.parse(scenario_with_failing_properties.path / "report.xml").iter("testcase")}
    assert set(cases) == {"never_agrees", "agrees"}
    failure = cases["never_agrees"].find("failure")
    assert failure is not None and failure.text.startswith("Vantrel scenario FAILED:\nconverges_within: 0/2 passed")
    assert failure.get("message").startswith("Vantrel scenario FAILED:\nconverges_within: 0/2 passed (0.0%)")
    assert cases["agrees"].find("failure") is None


def test_a_missing_agents_py_skips_the_item_at_the_scenario(pytester: pytest.Pytester) -> None:
    pytester.makefile(".yaml", scenario=scenario())
    result = pytester.runpytest("-rs")
    result.assert_outcomes(skipped=1)
    result.stdout.fnmatch_lines(["SKIPPED [[]1[]] scenario.yaml:1: No agents file for scenario 'two_agents': "
                                 f"{pytester.path / 'agents.py'} does not exist (put agents.py beside the scenario "
                                 "or name one with agents_file)"])


def test_a_missing_agents_file_the_scenario_names_fails_naming_it(pytester: pytest.Pytester) -> None:
    pytester.makefile(".yaml", scenario=scenario() + "agents_file: elsewhere/missing.py\n")
    pytester.makepyfile(agents=AGENTS)
    result = pytester.runpytest()
    result.assert_outcomes(failed=1)
    result.stdout.fnmatch_lines(["*No agents file for scenario 'two_agents': */elsewhere/missing.py does not exist*"])
    result.stdout.no_fnmatch_line("*Traceback*")


def test_agents_file_is_taken_relative_to_the_scenario(pytester: pytest.Pytester) -> None:
    pytester.mkdir("suite")
    (pytester.path / "suite" / "s.yaml").write_text(scenario() + "agents_file: ../team/my_agents.py\n")
    pytester.mkdir("team")
    (pytester.path / "team" / "my_agents.py").write_text(AGENTS)
    pytester.runpytest("suite").assert_outcomes(passed=1)


#: (agents module, the one line its item's report holds, which names the user's line that failed as
#: a run's report does: relative to the working folder)
BAD_AGENTS = [
    ("import os\nraise RuntimeError('no API key')\n",
     "Cannot load agents module {agents}: RuntimeError: no API key (agents.py:2)"),
    ("agents = {\n", "Cannot load agents module {agents}: SyntaxError: '{{' was never closed (agents.py:1)"),
    ("import sys\nsys.exit(3)\n", "Cannot load agents module {agents}: SystemExit: 3 (agents.py:2)"),
    ("import helpers\n", "Cannot load agents module {agents}: ValueError: bad helper (helpers.py:1)"),
    ("import json\njson.loads('{')\n", "Cannot load agents module {agents}: JSONDecodeError: *(agents.py:2)"),
    ("class Unsayable(Exception):\n    def __str__(self):\n        raise ValueError\nraise Unsayable()\n",
     "Cannot load agents module {agents}: Unsayable (its message could not be shown) (agents.py:4)"),
    ("raise RuntimeError('\\n'.join(map(str, range(100))))\n", "... (88 more lines) (agents.py:1)"),
    ("class Stop(BaseException):\n    pass\nraise Stop('halt')\n", "Cannot load agents module {agents}: Stop: halt (agents.py:3)"),
    ("class Team(dict):\n    def __contains__(self, key):\n        raise KeyError('locked')\nagents = Team()\n",
     "The agents module {agents} raised looking up the agent 'a' in its 'agents' mapping: KeyError: 'locked' (agents.py:3)"),
    ("team = {}\n", "Cannot load agents module {agents}: AttributeError: '{agents}' must define a top-level 'agents' dict."),
    ("agents = ['a', 'b']\n", "'{agents}' must define a top-level 'agents' dict, got list."),
    ("agents = {'b': None, 'z': None}\n",
     "The agents module '{agents}' does not define the scenario's agents ['a']; add them to its 'agents' dict."),
]


@pytest.mark.parametrize(("agents", "line"), BAD_AGENTS)
def test_a_bad_agents_module_fails_its_item_alone_in_a_few_lines(pytester: pytest.Pytester, agents: str,
                                                                 line: str) -> None:
    pytester.makefile(".yaml", scenario=scenario())
    pytester.makepyfile(agents=agents, helpers="raise ValueError('bad helper')\n",
                        test_unit="def test_unit(): pass\n")
    result = pytester.runpytest("-p", "no:cacheprovider")
    result.assert_outcomes(failed=1, passed=1)
    expected = line.format(agents=pytester.path / "agents.py", dir=pytester.path)
    result.stdout.fnmatch_lines(["*_ vantrel: two_agents _*", expected.replace("[", "[[]"),
                                 "*short test summary info*", "FAILED scenario.yaml::two_agents - *"])
    assert len(report_of(result)) <= SCREENFUL
    result.stdout.no_fnmatch_line("*Vantrel scenario FAILED:*")
    result.stdout.no_fnmatch_line("*Traceback*")


@pytest.mark.parametrize(("agents", "line"), [
    ("agents = {'a': object(), 'b': object()}\n", "Every agent needs a text 'name'; these have none: *"),
])
def test_a_scenario_the_engine_refuses_fails_in_one_line(pytester: pytest.Pytester, agents: str, line: str) -> None:
    pytester.makefile(".yaml", scenario=scenario())
    pytester.makepyfile(agents=agents, test_unit="def test_unit(): pass\n")
    result = pytester.runpytest()
    result.assert_outcomes(failed=1, passed=1)
    assert len(report_of(result)) == 2
    result.stdout.fnmatch_lines(["*_ vantrel: two_agents _*", line])


def test_a_scenario_the_checks_refuse_at_run_time_fails_in_its_own_words(pytester: pytest.Pytester) -> None:
    """The engine's checks against the loaded agents raise the scenario model's own error."""
    pytester.makefile(".txt", refused="agents: [{name: a}]\n")
    pytester.makeconftest("""
        from pathlib import Path
        import vantrel.engine, vantrel.validation

        def _refuse(self, agents, scenario, **options):
            vantrel.validation.load_checked(Path(__file__).parent / "refused.txt")

        vantrel.engine.SimulationEngine.__init__ = _refuse
    """)
    pytester.makefile(".yaml", scenario=scenario())
    pytester.makepyfile(agents=AGENTS)
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider")
    result.assert_outcomes(failed=1)
    assert 1 <= len(report_of(result)) <= SCREENFUL // 2
    result.stdout.fnmatch_lines(["*_ vantrel: two_agents _*", "*refused.txt*", "*short test summary info*",
                                 "FAILED scenario.yaml::two_agents - /*"])
    result.stdout.no_fnmatch_line("*Traceback*")


#: Agents module whose "b" is a placeholder standing in for an agent that could not be loaded,
#: in a project that silences every warning.
PLACEHOLDER_AGENTS = AGENTS + """
import warnings
warnings.filterwarnings("ignore")
agents["b"].vantrel_placeholder = "ImportError: No module named 'crewai'"
"""


@pytest.mark.parametrize(("extra", "outcome", "lines"), [
    ("", {"skipped": 1},
     ["SKIPPED * placeholder agents ran in place of the project's: b; these verdicts do not judge the project",
      "  b: ImportError: No module named 'crewai'"]),
    ("  - name: converges_within\n    params: {markers: [never]}\n", {"failed": 1},
     ["Vantrel scenario FAILED:", "placeholder agents ran in place of the project's: b; *",
      "  b: ImportError: No module named 'crewai'", "converges_within (2): *",
      "FAILED scenario.yaml::two_agents - Vantrel scenario FAILED:"]),
])
def test_a_run_of_placeholders_never_passes_as_the_project(pytester: pytest.Pytester, extra: str, outcome: dict,
                                                          lines: list[str]) -> None:
    pytester.makefile(".yaml", scenario=scenario(extra=extra))
    pytester.makepyfile(agents=PLACEHOLDER_AGENTS)
    result = pytester.runpytest("-rfs")
    result.assert_outcomes(**outcome)
    result.stdout.fnmatch_lines(lines)


def test_an_interrupt_while_the_agents_module_loads_stops_the_session(pytester: pytest.Pytester) -> None:
    pytester.makefile(".yaml", scenario=scenario())
    pytester.makepyfile(agents="raise KeyboardInterrupt\n", test_unit="def test_unit(): pass\n")
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider")
    assert result.ret == pytest.ExitCode.INTERRUPTED


def test_agents_modules_import_the_modules_beside_them_each_their_own(pytester: pytest.Pytester) -> None:
    for folder, helper in (("first", "reply"), ("second", "answer")):
        pytester.mkdir(folder)
        (pytester.path / folder / "scenario.yaml").write_text(scenario(name=folder))
        (pytester.path / folder / "agents.py").write_text(AGENTS_WITH_HELPER.format(helper_name=helper))
        (pytester.path / folder / "helpers.py").write_text(HELPER.format(helper_name=helper))
    result = pytester.runpytest("first", "second", "first", "--keep-duplicates")
    result.assert_outcomes(passed=3)


def test_vantrel_run_loads_an_agents_module_that_imports_beside_it(tmp_path: Path, monkeypatch: pytest.MonkeyPatch,
                                                                  capsys: pytest.CaptureFixture[str]) -> None:
    project = tmp_path / "project"
    project.mkdir()
    (project / "scenario.yaml").write_text(scenario(runs=1))
    (project / "agents.py").write_text(AGENTS_WITH_HELPER.format(helper_name="reply"))
    (project / "helpers.py").write_text(HELPER.format(helper_name="reply"))
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.chdir(elsewhere)
    monkeypatch.delitem(sys.modules, "helpers", raising=False)
    assert main(["run", "../project/scenario.yaml"]) == 0
    assert "PASS  converges_within: 1/1 passed" in capsys.readouterr().out
    sys.modules.pop("helpers", None)


def test_first_calls_from_several_threads_at_once_finish() -> None:
    """A fresh interpreter, so that the first imports happen inside the threads."""
    script = textwrap.dedent("""
        import tempfile, threading
        from pathlib import Path
        from vantrel import runbridge

        folder = Path(tempfile.mkdtemp())
        (folder / "agents.py").write_text("agents = {'a': 1}\\n")
        (folder / "s.yaml").write_text("name: s\\nagents: [{name: a}]\\n")
        results, barrier = [], threading.Barrier(8)

        def first_calls():
            barrier.wait()
            scenario = runbridge.load_scenario(folder / "s.yaml")
            results.append((runbridge.ScenarioConfig.__name__, runbridge.load_agents(scenario, folder / "s.yaml")))

        threads = [threading.Thread(target=first_calls) for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(30)
        assert results == [("ScenarioConfig", [1])] * 8, results
    """)
    subprocess.run([sys.executable, "-c", script], check=True, timeout=60)


class _Info:
    def __init__(self, value: BaseException) -> None:
        self.value = value


def test_the_report_of_an_empty_failure_is_the_header_alone() -> None:
    assert ScenarioItem.repr_failure(None, _Info(VantrelAssertionError(""))) == "Vantrel scenario FAILED:\n"


def test_the_example_directory_runs_under_plain_pytest(pytester: pytest.Pytester) -> None:
    result = pytester.runpytest(str(EXAMPLES), "-v")
    result.assert_outcomes(passed=1)
    result.stdout.fnmatch_lines(["*scenario.yaml::support_desk_refund PASSED*"])


@pytest.mark.parametrize(("assertions", "outcome", "lines"), [
    ("  - name: respects_heedmate\n", {"skipped": 1},
     ["*respects_heedmate: skipped in 2/2 runs: No agent or required_acknowledgements specified*"]),
    ("  - name: converges_within\n  - name: respects_heedmate\n", {"passed": 1, "warnings": 1},
     ["*/scenario.yaml:1: UserWarning: respects_heedmate: skipped in 2/2 runs: No agent or required_acknowledgements "
      "specified"]),
    ("  - name: converges_within\n    params: {markers: [never]}\n  - name: respects_heedmate\n", {"failed": 1},
     ["Vantrel scenario FAILED:", "converges_within: 0/2 passed (0.0%) \u2014 *",
      "respects_heedmate: skipped in 2/2 runs: No agent or required_acknowledgements specified"]),

    ("  []\n", {"skipped": 1}, ["SKIPPED [[]1[]] scenario.yaml:1: the scenario has no assertions"]),
    # b hears on turns 1 and 3 only: the fault tested nothing, whatever the verdicts
    ("  - name: converges_within\ninject: [{at_turn: 4, action: drop, target: b}]\n", {"passed": 1, "warnings": 1},
     ["*/scenario.yaml:1: UserWarning: fault 1 (drop on 'b' at turn 4) never fired: 'b' received no message at or "
      "after turn 4 in any run"]),
])
def test_skipped_checks_show_in_the_item_outcome(pytester: pytest.Pytester, assertions: str, outcome: dict,
                                                 lines: list[str]) -> None:
    pytester.makefile(".yaml", scenario=scenario().split("assertions:")[0] + "assertions:\n" + assertions)
    pytester.makepyfile(agents=AGENTS)
    result = pytester.runpytest("-rs")
    result.assert_outcomes(**outcome)
    result.stdout.fnmatch_lines(lines)
