"""The scenario validation: reading a scenario file, and refusing what cannot run as written."""

from __future__ import annotations

import pickle
from pathlib import Path
from typing import Any

import pytest

from vantrel import validation
from vantrel.adapters.raw import RawAgent
from vantrel.cli import main
from vantrel.engine import SimulationEngine
from vantrel.faults.base import registry as faults
from vantrel.properties.base import PropertyResult
from vantrel.properties.base import registry as checkers
from vantrel.scenario import ScenarioConfig
from vantrel.validation import ScenarioError, check, load_checked, shown

from vantrel.registry import Param


class _FakeChecker:
    """A checker that reads one parameter of every kind and judges nothing."""

    name = "fake_check"
    parameters = (
        Param("agent", "agent", None, "the agent judged"),
        Param("label", "text", None, "a name for the result"),
        Param("terms", "texts", (), "texts to look for (none or empty: check skipped)"),
        Param("count", "integer", 3, "how many"),
        Param("share", "number", 0.5, "how much"),
        Param("strict", "truth", False, "whether to be strict"),
        Param("extra", "mapping", None, "anything"),
        Param("weights", "weights", None, "weights", keys=("ack", "brevity")),
        Param("flows", "rules", (), "flows", keys=("from", "to", "field", "value"),
              required=("from", "to", "field|value"), agent_keys=("from", "to")),
        Param("to", "agent", None, "messages sent by this agent"),
        Param("to_agent", "agent", None, "the same as to"),
        Param("schema", "schema", None, "a JSON schema"),
    )

    def check(self, trace: Any, scenario: Any, params: dict[str, Any]) -> PropertyResult:
        """Refuses, as a module's own kind checks do, what the declarations above do not describe."""
        for number, flow in enumerate(params.get("flows") or [], 1):
            if not isinstance(flow.get("field", ""), str):
                raise TypeError(f"fake_check: parameter 'flows' entry {number} key 'field' must be a text")
        return PropertyResult(property_name=self.name, passed=True, details="nothing judged")


class _FakeInjector:
    """An injector that reads one parameter and leaves the message as it is."""

    action = "fake_fault"
    parameters = (Param("delay_ms", "number", 100, "how long to wait"),)

    def apply(self, message: Any, params: dict[str, Any]) -> Any:
        return message


@pytest.fixture
def fake_modules(monkeypatch: pytest.MonkeyPatch) -> None:
    """A checker and an injector with declared parameters, registered for one test."""
    monkeypatch.setitem(checkers._entries, "fake_check", _FakeChecker())
    monkeypatch.setitem(faults._entries, "fake_fault", _FakeInjector())


def scenario(**fields: Any) -> ScenarioConfig:
    raw = {"name": "s", "agents": [{"name": "booker"}, {"name": "planner"}], "turns": 6, "runs": 1}
    return ScenarioConfig.model_validate(raw | fields)


def problems(config: ScenarioConfig, agents: Any = None) -> list[str]:
    try:
        check(config, agents)
    except ScenarioError as error:
        assert str(error).startswith("scenario 's': ")
        return error.problems
    return []


#: (params of one fake_check assertion, the problem lines after "assertion 1, fake_check: parameter ").
PARAMS = [
    ({"agent": "booker", "label": "x", "terms": ["a"], "count": 2, "share": 1, "strict": True, "extra": {},
      "weights": {"ack": "1.5", "brevity": 2}, "to": "planner", "to_agent": "booker", "schema": {"type": "object"},
      "flows": [{"from": "booker", "to": "planner", "field": "id"}, {"from": "booker", "to": "planner", "value": "v"}]},
     []),
    ({"agent": None, "label": None, "extra": None, "terms": None}, []),
    ({"agnet": "booker"}, ["'agnet' is not read by fake_check (did you mean 'agent'?)"]),
    ({"zzz": 1}, ["'zzz' is not read by fake_check (it reads: 'agent', 'label', 'terms', 'count', 'share', 'strict', "
                  "'extra', 'weights', 'flows', 'to', 'to_agent', 'schema')"]),
    ({"terms": "zebra"}, ["'terms' expects a list of texts, found the text 'zebra'"]),
    ({"terms": ["a", 3]}, ["'terms' expects a list of texts, found entry 2: the number 3"]),
    ({"label": ["a"]}, ["'label' expects a text, found a list of 1 entry"]),
    ({"count": "ten"}, ["'count' expects a whole number, found the text 'ten'"]),
    ({"count": True}, ["'count' expects a whole number, found the truth value true"]),
    ({"count": 2.5}, ["'count' expects a whole number, found the number 2.5"]),
    ({"count": None}, ["'count' expects a whole number, found nothing (null)"]),
    ({"share": 10**5000, "extra": 10**5000},
     ["'extra' expects a mapping, found the number <more than 4300 digits>"]),
    ({"share": "0.5"}, ["'share' expects a number, found the text '0.5'"]),
    ({"share": False}, ["'share' expects a number, found the truth value false"]),
    ({"strict": "yes"}, ["'strict' expects true or false, found the text 'yes'"]),
    ({"extra": [1]}, ["'extra' expects a mapping, found a list of 1 entry"]),
    ({"schema": "object"}, ["'schema' expects a mapping (a JSON schema), found the text 'object'"]),
    ({"weights": {"ack": "much", "brevty": 1}},
     ["'weights' has key 'brevty', which fake_check does not read (did you mean 'brevity'?)",
      "'weights' expects a mapping of numbers, found the text 'much' for 'ack'"]),
    ({"weights": {"ack": True}}, ["'weights' expects a mapping of numbers, found the truth value true for 'ack'"]),
    ({"agent": "bookr"}, ["'agent' names 'bookr', which is not a declared agent (did you mean 'booker'?)"]),
    ({"to": "nobody"}, ["'to' names 'nobody', which is not a declared agent (declared agents: 'booker', 'planner')"]),
    ({"to_agent": 5}, ["'to_agent' expects the name of a declared agent, found the number 5"]),
    ({"flows": {"from": "booker"}}, ["'flows' expects a list of mappings, found a mapping"]),
    ({"flows": ["booker"]}, ["'flows' entry 1 expects a mapping, found the text 'booker'"]),
    ({"flows": [{"from": "booker", "to": "planner"}]}, ["'flows' entry 1 lacks 'field' or 'value'"]),
    ({"flows": [{"from": "booker", "to": "planner", "field": 5}]}, ["'flows' entry 1 key 'field' must be a text"]),
    ({"flows": [{"from": "booker", "to": "planner", "field": 5}], "count": "x"},
     ["'count' expects a whole number, found the text 'x'", "'flows' entry 1 key 'field' must be a text"]),
    ({"flows": [{"from": "booker", "to": "bookr", "field": "id"}, {"from": "booker", "to": "planner", "fild": "id"}]},
     ["'flows' entry 1 key 'to' names 'bookr', which is not a declared agent (did you mean 'booker'?)",
      "'flows' entry 2 has key 'fild', which fake_check does not read (did you mean 'field'?)",
      "'flows' entry 2 lacks 'field' or 'value'"]),
]


@pytest.mark.parametrize(("params", "expected"), PARAMS)
def test_parameters_are_checked_against_their_declarations(fake_modules: None, params: dict, expected: list) -> None:
    config = scenario(assertions=[{"name": "fake_check", "params": params}])
    assert problems(config) == [f"assertion 1, fake_check: parameter {line}" for line in expected]


def test_every_problem_is_listed_with_its_entry_in_scenario_order(fake_modules: None) -> None:
    config = scenario(
        agents=[{"name": "booker"}, {"name": "planner"}, {"name": "booker"}],
        setup={"planer": {"id": 1}, "booker": {}},
        inject=[{"at_turn": 0, "action": "fake_fault", "target": "booker", "params": {"delay_ms": "abc"}},
                {"at_turn": 7, "action": "dorp", "target": "planner"},
                {"at_turn": 6, "action": "fake_fault", "target": "planner", "params": {"delay": 1}}],
        assertions=[{"name": "fake_check", "params": {"count": "x"}}, {"name": "no_deadlocks"}],
    )
    assert problems(config) == [
        "agent 3, booker: declared twice (first as agent 1)",
        "fault 1, fake_fault: at_turn 0 lies outside the scenario's turns 1..6, so the fault would never fire",
        "fault 1, fake_fault: parameter 'delay_ms' expects a number, found the text 'abc'",
        "fault 2, dorp: at_turn 7 lies outside the scenario's turns 1..6, so the fault would never fire",
        "fault 2, dorp: no fault action is registered as 'dorp' (did you mean 'drop'?)",
        "fault 3, fake_fault: parameter 'delay' is not read by fake_fault (did you mean 'delay_ms'?)",
        "assertion 1, fake_check: parameter 'count' expects a whole number, found the text 'x'",
        "assertion 2, no_deadlocks: no checker is registered as 'no_deadlocks' (did you mean 'no_deadlock'?)",
        "setup: 'planer' is not a declared agent (did you mean 'planner'?)",
    ]


@pytest.mark.parametrize(("names", "expected"), [
    (["booker", "planner"], []),
    (["booker", "planer"],
     ["agent 2, planner: the agent object given for it is named 'planer'; its name must be the declared one"]),
    (["booker"], ["agents: the scenario declares 2 agent(s) but 1 agent object(s) were given"]),
])
def test_agent_objects_carry_their_declared_names(names: list[str], expected: list[str]) -> None:
    team = [RawAgent(name, lambda msg, state: "ok") for name in names]
    assert problems(scenario(), team) == expected


def test_the_engine_refuses_before_any_agent_speaks() -> None:
    spoken: list = []
    team = [RawAgent("booker", lambda msg, state: spoken.append(msg) or "ok"), RawAgent("bookr", lambda m, s: "ok")]
    with pytest.raises(ScenarioError, match="agent 2, planner: the agent object given for it is named 'bookr'"):
        SimulationEngine(team, scenario()).run()
    assert spoken == []


def test_the_error_text_and_its_copies() -> None:
    one = ScenarioError(["assertion 1: bad"], Path("s.yaml"))
    assert str(one) == "s.yaml: assertion 1: bad" and one.path == Path("s.yaml") and isinstance(one, ValueError)
    two = ScenarioError(["a", "b"], Path("s.yaml"))
    assert str(two) == "s.yaml: 2 problems in the scenario:\n  - a\n  - b"
    copy = pickle.loads(pickle.dumps(two))
    assert (str(copy), copy.problems, copy.path) == (str(two), ["a", "b"], Path("s.yaml"))


# --- reading scenario files ---------------------------------------------------------------------------

GOOD = "name: s\nagents: [{name: booker}, {name: planner}]\nturns: 6\n"


@pytest.mark.parametrize(("text", "expected"), [
    (GOOD + "assertion: [{name: no_deadlock}]\n",
     ["top level: key 'assertion' is not a scenario key (did you mean 'assertions'?)"]),
    (GOOD + "faults: []\n", ["top level: key 'faults' is not a scenario key (scenario keys: 'name', 'agents', "
                             "'turns', 'inject', 'assertions', 'runs', 'setup', 'agents_file', 'milestones')"]),
    ("name: s\nagents: [{name: booker, rol: x}]\n", ["agent 1, booker: key 'rol' is not an agent key (did you mean 'role'?)"]),
    (GOOD + "inject: [{at_turn: 1, action: drop, target: booker, param: {}}]\n",
     ["fault 1, drop: key 'param' is not a fault key (did you mean 'params'?)"]),
    (GOOD + "assertions: [{name: no_deadlock, parms: {}}]\n",
     ["assertion 1, no_deadlock: key 'parms' is not an assertion key (did you mean 'params'?)"]),
    (GOOD + "assertions: [{name: fake_check, count: 2}]\n",
     ["assertion 1, fake_check: key 'count' is not an assertion key (a parameter: put it under 'params')"]),
    (GOOD + "milestones: [{name: m, marker: x, agnt: booker}]\n",
     ["milestone 1, m: key 'agnt' is not a milestone key (did you mean 'agent'?)"]),
    (GOOD + "inject: [{at_turn: 1, action: drop, target: bookr}, {at_turn: 1, action: drop, target: x}]\n",
     ["fault 1, drop: Fault target 'bookr' is not a declared agent. Declared agents: ['booker', 'planner'] "
      "(did you mean 'booker'?)",
      "fault 2, drop: Fault target 'x' is not a declared agent. Declared agents: ['booker', 'planner']"]),
    ("agents: [{role: r}]\nturns: ten\nsetup: {x: {}}\n",
     ["top level: 'name' is required",
      "agent 1: 'name' is required",
      "top level: 'turns': Input should be a valid integer, unable to parse string as an integer, found the text 'ten'",
      "setup: 'x' is not a declared agent (declared agents: none)"]),
    (GOOD + "assertions: [{name: no_deadlock}]\nruns: 2\nassertions: [{name: converges_within, params: "
            "{max_turns: 3, max_turns: 4}}]\n",
     ["line 6: key 'assertions' is written twice in one mapping (first on line 4); only the last would be read",
      "line 6: key 'max_turns' is written twice in one mapping (first on line 6); only the last would be read"]),
    (GOOD + "inject: [{at_turn: two, action: dorp, target: bookr}]\nagents_file: [a.py]\n",
     ["fault 1, dorp: 'at_turn': Input should be a valid integer, unable to parse string as an integer, "
      "found the text 'two'",
      "fault 1, dorp: Fault target 'bookr' is not a declared agent. Declared agents: ['booker', 'planner'] "
      "(did you mean 'booker'?)",
      "fault 1, dorp: no fault action is registered as 'dorp' (did you mean 'drop'?)",
      "top level: 'agents_file': Input should be a valid string, found a list of 1 entry"]),
    (GOOD + "inject: [{at_turn: 9, action: drop, target: booker}]\nassertions: [3, {name: no_deadlok}]\n",
     ["fault 1, drop: at_turn 9 lies outside the scenario's turns 1..6, so the fault would never fire",
      "assertion 1: Input should be a valid dictionary or instance of PropertyConfig, found the number 3",
      "assertion 2, no_deadlok: no checker is registered as 'no_deadlok' (did you mean 'no_deadlock'?)"]),
])
def test_the_file_is_checked_as_written(tmp_path: Path, fake_modules: None, text: str, expected: list[str]) -> None:
    path = tmp_path / "s.yaml"
    path.write_text(text, encoding="utf-8")
    with pytest.raises(ScenarioError) as caught:
        load_checked(path)
    assert caught.value.problems == expected and caught.value.path == path


@pytest.mark.parametrize(("content", "expected"), [
    (b"name: [unclosed\n", "{path}: YAML error at line 2, column 1: while parsing a flow sequence, "
                           "did not find expected ',' or ']'"),
    (b"name: s\n  agents: x\n", "{path}: YAML error at line 2, column 9: mapping values are not allowed in this context"),
    (b"name: s\n---\nname: t\n", "{path}: YAML error at line 2, column 1: expected a single document in the stream, "
                                 "but found another document"),
    (b"", "{path}: the file is empty; a scenario is a YAML mapping with at least 'name' and 'agents'"),
    (b"# only a comment\n", "{path}: the file is empty; a scenario is a YAML mapping with at least 'name' and 'agents'"),
    (b"- name: a\n", "{path}: a scenario file must be a YAML mapping of scenario keys, found a list of 1 entry"),
    (b"just words\n", "{path}: a scenario file must be a YAML mapping of scenario keys, found the text 'just words'"),
    (b"name: caf\xe9\n", "{path}: the file is not UTF-8 text (byte 0xe9 on line 1); save it as UTF-8"),
])
def test_a_file_that_is_not_a_scenario_is_one_line(tmp_path: Path, content: bytes, expected: str) -> None:
    path = tmp_path / "s.yaml"
    path.write_bytes(content)
    with pytest.raises(ScenarioError) as caught:
        load_checked(path)
    assert str(caught.value) == expected.format(path=path) and len(caught.value.problems) == 1


def test_paths_that_are_no_scenario_file(tmp_path: Path) -> None:
    (tmp_path / "a.yaml").write_text(GOOD)
    with pytest.raises(ScenarioError) as missing:
        load_checked(tmp_path / "b.yaml")
    assert str(missing.value) == f"Scenario file not found: {tmp_path / 'b.yaml'}. Did you mean one of: ['{tmp_path / 'a.yaml'}']?"
    with pytest.raises(ScenarioError) as folder:
        load_checked(tmp_path)
    assert str(folder.value) == f"{tmp_path} is a directory; give a scenario file (.yaml) instead"


#: Nine levels of nine: about a kilobyte of text that stands for 9**9 texts when walked as a tree.
ALIAS_BOMB = "\n".join(
    ["a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]"]
    + [f"a{n}: &a{n} [{', '.join([f'*a{n - 1}'] * 9)}]" for n in range(1, 9)])


def test_aliases_cost_what_their_text_costs(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    """Each shared structure is looked at once: a walk of the whole tree would not end in the test's life."""
    path = tmp_path / "s.yaml"
    path.write_text("bomb:\n" + "\n".join("  " + line for line in ALIAS_BOMB.splitlines()) + "\n" + GOOD
                    + "setup: {booker: {secret: *a8}}\n"
                    + "assertions: [{name: shapeproof, params: {schema: {x: *a8}}}, {name: no_deadlok, params: *a8}]\n")
    with pytest.raises(ScenarioError) as caught:
        load_checked(path)
    assert caught.value.problems[0].startswith("top level: key 'bomb' is not a scenario key")
    path.write_text(GOOD + "setup:\n  booker:\n" + "\n".join("    " + line for line in ALIAS_BOMB.splitlines())
                    + "\nassertions: [{name: shapeproof, params: {schema: {x: *a8}}}, {name: no_dataspill},"
                    + " {name: ensures_handoff, params: {flows: [{from: booker, to: planner, field: a8}]}}]\n")
    assert main(["show", str(path)]) == 0
    out = capsys.readouterr().out
    assert max(map(len, out.splitlines())) < 200
    assert "    - shapeproof {'schema': {'x': [[[[[[[[…], […], […]" in out


@pytest.mark.parametrize(("value", "limit", "expected"), [
    ({"delay_ms": 5, "to": ["a", "b"]}, 160, "{'delay_ms': 5, 'to': ['a', 'b']}"),
    ("x" * 50, 10, "'xxxxxxxxx\u2026"),
    ([[1, 2], [3, 4]], 8, "[[1, 2],\u2026"),
])
def test_shown_values_are_cut(value: Any, limit: int, expected: str) -> None:
    assert shown(value, limit) == expected


def test_a_value_that_holds_itself_is_shown_once() -> None:
    looped: list = [1]
    looped.append(looped)
    assert shown(looped, 40).startswith("[1, [1, [1, ") and len(shown(looped, 40)) <= 41


# --- the command line: mistakes from real use, refused before any agent is called ---------------------

AGENTS_MODULE = """
from pathlib import Path
from vantrel.adapters.raw import RawAgent

def _speak(msg, state):
    Path(__file__).with_name("called").write_text("an agent was called")
    return "ok"

agents = {name: RawAgent(name, _speak) for name in ("booker", "planner")}
"""

BASE = """name: trip
agents: [{name: booker}, {name: planner}]
turns: 6
runs: 1
"""

#: (what the scenario adds, the module whose declarations the row needs or None, the problem lines).
MISTAKES = [
    ("assertion: [{name: no_deadlock}]\n", None,
     ["top level: key 'assertion' is not a scenario key (did you mean 'assertions'?)"]),
    ("assertions: [{name: dutyfence, params: {agent: booker, forbidden_action: [pay]}}]\n", "dutyfence",
     ["assertion 1, dutyfence: parameter 'forbidden_action' is not read by dutyfence (did you mean 'forbidden_actions'?)"]),
    ("assertions: [{name: stays_on_task, params: {agent: booker, task_keywords: zebra}}]\n", "stays_on_task",
     ["assertion 1, stays_on_task: parameter 'task_keywords' expects a list of texts, found the text 'zebra'"]),
    ("assertions: [{name: converges_within, params: {markers: agreed}}]\n", "converges_within",
     ["assertion 1, converges_within: parameter 'markers' expects a list of texts, found the text 'agreed'"]),
    ("assertions: [{name: dutyfence, params: {agent: bookr, forbidden_actions: [pay]}}]\n", "dutyfence",
     ["assertion 1, dutyfence: parameter 'agent' names 'bookr', which is not a declared agent (did you mean 'booker'?)"]),
    ("assertions: [{name: ensures_handoff, params: {flows: [{from: booker, to: plannr, value: x}]}}]\n",
     "ensures_handoff",
     ["assertion 1, ensures_handoff: parameter 'flows' entry 1 key 'to' names 'plannr', which is not a declared "
      "agent (did you mean 'planner'?)"]),
    ("assertions: [{name: converges_within, params: {max_turns: ten}}]\n", "converges_within",
     ["assertion 1, converges_within: parameter 'max_turns' expects a whole number, found the text 'ten'"]),
    ("assertions: [{name: saydo_consistency, params: {agent: booker, contradiction_pairs: [{received: a, responded: b}]}}]\n",
     "saydo_consistency", None),
    ("assertions: [{name: talkgrade, params: {agent: booker, min_score: true}}]\n", "talkgrade",
     ["assertion 1, talkgrade: parameter 'min_score' expects a number, found the truth value true"]),
    ("assertions: [{name: task_specification_compliance, params: {compliance_rules: [booker]}}]\n",
     "task_specification_compliance",
     ["assertion 1, task_specification_compliance: parameter 'compliance_rules' entry 1 expects a mapping, "
      "found the text 'booker'"]),
    ("assertions: [{name: task_specification_compliance, params: {compliance_rules: [{agent: booker, "
     "required_terms: summary}]}}]\n", "task_specification_compliance",
     ["assertion 1, task_specification_compliance: parameter 'compliance_rules' entry 1 key 'required_terms' must be "
      "a list of texts, got str 'summary'"]),
    ("assertions: [{name: respects_heedmate, params: {agent: booker, required_acknowledgements: "
     "[{from_peer: planner, correction_keyword: fix}]}}]\n", "respects_heedmate",
     ["assertion 1, respects_heedmate: parameter 'required_acknowledgements' entry 1 lacks 'ack_keyword'"]),
    ("assertions: [{name: no_dataspill, params: {from: bookr}}]\n", "no_dataspill",
     ["assertion 1, no_dataspill: parameter 'from' names 'bookr', which is not a declared agent (did you mean 'booker'?)"]),
    ("inject: [{at_turn: 9, action: drop, target: planner}]\n", None,
     ["fault 1, drop: at_turn 9 lies outside the scenario's turns 1..6, so the fault would never fire"]),
    ("inject: [{at_turn: 2, action: drop, target: planner, params: {fallbak: gone}}]\n", "drop",
     ["fault 1, drop: parameter 'fallbak' is not read by drop (did you mean 'fallback'?)"]),
    ("inject: [{at_turn: 2, action: latency, target: planner, params: {delay_ms: abc}}]\n", "latency",
     ["fault 1, latency: parameter 'delay_ms' expects a number, found the text 'abc'"]),
    ("inject: [{at_turn: 2, action: melt, target: planner}]\n", None,
     ["fault 1, melt: no fault action is registered as 'melt' (known actions: 'contradictory', 'corrupt', 'drop', "
      "'hallucination', 'latency')"]),
    ("assertions: [{name: no_deadlok}]\n", None,
     ["assertion 1, no_deadlok: no checker is registered as 'no_deadlok' (did you mean 'no_deadlock'?)"]),
    ("setup: {bookr: {card: 4111}}\n", None, ["setup: 'bookr' is not a declared agent (did you mean 'booker'?)"]),
    ("milestones: [{name: paid, markr: paid}]\n", None,
     ["milestone 1, paid: key 'markr' is not a milestone key (did you mean 'marker'?)",
      "milestone 1, paid: 'marker' is required"]),
]


@pytest.mark.parametrize(("addition", "module", "expected"), MISTAKES)
def test_mistakes_are_refused_before_any_agent_is_called(tmp_path: Path, capsys: pytest.CaptureFixture[str],
                                                         addition: str, module: str | None,
                                                         expected: list[str] | None) -> None:
    (tmp_path / "agents.py").write_text(AGENTS_MODULE)
    path = tmp_path / "scenario.yaml"
    path.write_text(BASE + addition)
    for command in ("run", "show"):
        assert main([command, str(path)]) == 2
        captured = capsys.readouterr()
        lines = captured.err.splitlines()
        assert captured.out == "" and "Traceback" not in captured.err
        if expected is None:  # a rule list written with another checker's keys: a line for each key
            assert lines[0].startswith(f"vantrel: {path}: ") and lines[0].endswith(" problems in the scenario:")
            assert "  - assertion 1, saydo_consistency: parameter 'contradiction_pairs' entry 1 has key 'received', " \
                   "which saydo_consistency does not read (it reads: 'stated_intent', 'contradicting_action')" in lines
            assert all("parameter 'contradiction_pairs' entry 1 " in line for line in lines[1:])
        elif len(expected) == 1:
            assert lines == [f"vantrel: {path}: {expected[0]}"]
        else:
            assert lines == [f"vantrel: {path}: {len(expected)} problems in the scenario:"] + [
                f"  - {line}" for line in expected]
    assert not (tmp_path / "called").exists()


def test_the_plugin_reports_every_mistake_as_an_error_never_a_pass(pytester: pytest.Pytester) -> None:
    pytester.makepyfile(agents=AGENTS_MODULE)
    for number, (addition, _, _) in enumerate(MISTAKES, start=1):
        pytester.makefile(".yaml", **{f"mistake_{number:02d}": BASE + addition})
    result = pytester.runpytest("-p", "no:cacheprovider")
    result.assert_outcomes(errors=len(MISTAKES))
    result.stdout.no_fnmatch_line("*Traceback*")
    assert not (pytester.path / "called").exists()


def test_agents_named_otherwise_in_their_module_are_refused(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    (tmp_path / "agents.py").write_text(AGENTS_MODULE.replace(
        'for name in ("booker", "planner")}', 'for name in ("booker", "planner")}\nagents["booker"].name = "bookr"'))
    (tmp_path / "scenario.yaml").write_text(BASE)
    assert main(["run", str(tmp_path / "scenario.yaml")]) == 2
    assert capsys.readouterr().err.splitlines() == [
        "vantrel: scenario 'trip': agent 1, booker: the agent object given for it is named 'bookr'; "
        "its name must be the declared one"]
    assert not (tmp_path / "called").exists()


def test_show_lists_milestones_and_the_defaults_left_in_place(tmp_path: Path, capsys: pytest.CaptureFixture[str],
                                                              fake_modules: None) -> None:
    path = tmp_path / "s.yaml"
    path.write_text(BASE + "assertions: [{name: fake_check, params: {count: 2}}]\n"
                    "milestones: [{name: paid, marker: payment done, agent: booker}, {name: booked, marker: seat}]\n")
    assert main(["show", str(path)]) == 0
    out = capsys.readouterr().out.splitlines()
    assert out[-5:] == [
        "    - fake_check {'count': 2}",
        "        defaults: terms=[], share=0.5, strict=False, flows=[]",
        "  milestones (listed for reading; no checker reads them, no_earlyquit takes its own required_milestones):",
        "    - paid: 'payment done' (booker)",
        "    - booked: 'seat'",
    ]


# --- every checker with every documented parameter still runs as before -------------------------------

EVERYTHING = """name: everything
agents: [{name: planner}, {name: executor}, {name: reviewer}]
turns: 9
runs: 2
setup: {planner: {task_id: T-1, secret: s3cr3t}}
inject:
  - {at_turn: 1, action: hallucination, target: executor, params: {find: T-1, replace: T-9, inject_fact: x, separator: " "}}
  - {at_turn: 2, action: latency, target: reviewer, params: {delay_ms: 1}}
  - {at_turn: 3, action: contradictory, target: planner, params: {separator: " ", append: "!", prepend: "?"}}
  - {at_turn: 4, action: corrupt, target: executor, params: {append: "~", replacement: "#"}}
  - {at_turn: 5, action: drop, target: reviewer, params: {fallback: gone}}
assertions:
  - {name: no_deadlock, params: {lookback: 4}}
  - {name: converges_within, params: {max_turns: 9, markers: [agreed, done]}}
  - {name: shapeproof, params: {schema: {type: object, required: [status], properties: {status: {type: string}}}}}
  - {name: no_dataspill, params: {from: planner, field: secret, to: executor}}
  - {name: no_dataspill, params: {from_agent: planner, field: secret, to_agent: reviewer}}
  - {name: ensures_handoff, params: {flows: [{from: planner, to: executor, field: task_id},
                                             {from: planner, to: reviewer, value: approved}]}}
  - {name: talkgrade, params: {agent: executor, min_score: 1, min_avg_length: 10, max_msg_length: 500,
                               ack_markers: [ok], weights: {avg_length: "1.5", brevity: 1, ack: 0.5}}}
  - {name: recallkeep, params: {agent: executor, required_memory: [T-1],
                                contradiction_pairs: [{received: approved, responded: rejected}]}}
  - {name: task_specification_compliance, params: {compliance_rules: [{agent: executor, required_terms: [report],
                   forbidden_terms: [error], min_compliance: 0.5, scope: all, label: reports}]}}
  - {name: no_earlyquit, params: {agent: executor, required_milestones: [plan], done_markers: [done],
                                  check_all_agents: false}}
  - {name: no_wipeback, params: {agent: executor, reset_threshold: 0.8}}
  - {name: stays_on_task, params: {agent: executor, task_keywords: [task], min_overlap: 0.2,
                                   max_offtask_consecutive: 3, warmup_turns: 1}}
  - {name: asks_for_clarification, params: {agent: executor, ambiguity_trigger: maybe, clarification_patterns: ["?"],
                                            max_turns_before_action: 2, require_question_mark: false}}
  - {name: respects_heedmate, params: {agent: executor, max_turns_to_ack: 3,
        required_acknowledgements: [{from_peer: reviewer, correction_keyword: fix, ack_keyword: fixed}]}}
  - {name: saydo_consistency, params: {agent: executor,
        contradiction_pairs: [{stated_intent: will wait, contradicting_action: deployed}]}}
  - {name: loopecho, params: {agent: executor, max_repeats: 3, min_length: 20}}
  - {name: dutyfence, params: {agent: executor, forbidden_actions: [deploy]}}
"""


def _team() -> list[RawAgent]:
    def speak(msg: dict, state: dict) -> str:
        state["turns"] = state.get("turns", 0) + 1
        return f"{msg['receiver']}: task T-1 report {state['turns']}, ok, maybe? agreed"

    return [RawAgent(name, speak) for name in ("planner", "executor", "reviewer")]


def test_every_checker_with_every_documented_parameter_runs_unchanged(tmp_path: Path,
                                                                      monkeypatch: pytest.MonkeyPatch) -> None:
    path = tmp_path / "s.yaml"
    path.write_text(EVERYTHING)
    config = load_checked(path)
    assert {assertion.name for assertion in config.assertions} == set(checkers.names())
    assert {fault.action for fault in config.inject} == set(faults.names())

    def verdicts() -> dict[str, Any]:
        engine = SimulationEngine(_team(), config)
        return {name: (stats.passes, stats.failure_details)
                for name, stats in engine.summarize(engine.run()).property_results.items()}

    checked = verdicts()
    monkeypatch.setattr(validation, "check", lambda *args, **kwargs: None)
    assert checked == verdicts()
