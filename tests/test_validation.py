"""The scenario validation: reading a scenario file, and refusing what cannot run as written."""

from __future__ import annotations

import copy
import pickle
import subprocess
import sys
from pathlib import Path
from typing import Any

import pytest
import yaml

from vantrel import validation
from vantrel.adapters.raw import RawAgent
from vantrel.cli import main
from vantrel.engine import SimulationEngine
from vantrel.faults.base import registry as faults
from vantrel.properties.base import registry as checkers
from vantrel.scenario import ScenarioConfig
from vantrel.validation import ScenarioError, check, load_checked, shown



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


#: (an assertion in a scenario of the agents booker and planner, the problem lines after its label).
ASSERTIONS = [
    # Forms the checkers read as the scenario means them.
    ({"name": "no_earlyquit", "params": {"agent": "booker", "required_milestones": ["m"], "check_all_agents": 1}}, []),
    ({"name": "ensures_handoff", "params": {"flows": [{"from": "", "to": None, "value": "v"},
                                                      {"from": "booker", "to": "planner", "field": "id"}]}}, []),
    ({"name": "task_specification_compliance", "params": {"compliance_rules": [{"agent": "", "required_terms": ["a"]}]}},
     []),
    ({"name": "respects_heedmate", "params": {"agent": "booker", "required_acknowledgements": [
        {"from_peer": "", "correction_keyword": "fix", "ack_keyword": "ok"}]}}, []),
    ({"name": "talkgrade", "params": {"agent": "booker", "min_score": 1, "weights": {"ack": "1.5", "brevity": 0}}}, []),
    ({"name": "no_dataspill", "params": {"from": None, "from_agent": "", "to": "", "field": ""}}, []),
    ({"name": "shapeproof", "params": {"schema": {"type": "object", "required": ["id"],
                                                  "properties": {"id": {"type": "integer"}, "any": {}}}}}, []),
    # Keys and names the scenario does not have.
    ({"name": "no_deadlock", "params": {"lookbak": 2}},
     ["parameter 'lookbak' is not read by no_deadlock (did you mean 'lookback'?)"]),
    ({"name": "no_deadlock", "params": {"zzz": 1}}, ["parameter 'zzz' is not read by no_deadlock (it reads: 'lookback')"]),
    ({"name": "dutyfence", "params": {"agent": "bookr", "forbidden_actions": "pay"}},
     ["parameter 'agent' names 'bookr', which is not a declared agent (did you mean 'booker'?)",
      "parameter 'forbidden_actions' must be a list of texts or none, got str 'pay'"]),
    ({"name": "no_dataspill", "params": {"to": "nobody"}},
     ["parameter 'to' names 'nobody', which is not a declared agent (declared agents: 'booker', 'planner')"]),
    ({"name": "talkgrade", "params": {"agent": "booker", "weights": {"ack": "much", "brevty": 1}}},
     ["parameter 'weights' key 'ack' must be a number or a text that spells one, got str 'much'",
      "parameter 'weights' has key 'brevty', which talkgrade does not read (did you mean 'brevity'?)"]),
    ({"name": "ensures_handoff", "params": {"flows": [{"from": "booker", "to": "bookr", "field": "id"},
                                                      {"from": "booker", "fild": "id"}, {"to": "planner", "value": None},
                                                      "booker"]}},
     ["parameter 'flows' entry 4 must be a mapping, got str 'booker'",
      "parameter 'flows' entry 1 key 'to' names 'bookr', which is not a declared agent (did you mean 'booker'?)",
      "parameter 'flows' entry 2 has key 'fild', which ensures_handoff does not read (did you mean 'field'?)",
      "parameter 'flows' entry 2 lacks 'field' or 'value'",
      "parameter 'flows' entry 3 lacks 'field' or 'value'"]),
    # Values of the wrong kind, and values that would make the check meaningless.
    ({"name": "converges_within", "params": {"max_turns": "ten", "markers": ["agreed", ""]}},
     ["parameter 'max_turns' must be an integer of at least 1, got str 'ten'",
      "parameter 'markers' item 2 must be a non-empty text (the empty text is in every message), got str ''"]),
    ({"name": "no_deadlock", "params": {"lookback": 0}}, ["parameter 'lookback' must be an integer of at least 1, got int 0"]),
    ({"name": "stays_on_task", "params": {"agent": "booker", "task_keywords": ["x"], "min_overlap": float("nan")}},
     ["parameter 'min_overlap' must be a number of at least 0, got float nan"]),
    ({"name": "talkgrade", "params": {"agent": "booker", "min_score": 10**400}},
     [f"parameter 'min_score' must be a number of at least 0 that a float can hold, got int 1{'0' * 59}..."]),
    ({"name": "task_specification_compliance", "params": {"compliance_rules": [
        {"agent": "booker", "required_terms": "summary", "min_compliance": float("nan")}]}},
     ["parameter 'compliance_rules' entry 1 key 'required_terms' must be a list of texts, got str 'summary'",
      "parameter 'compliance_rules' entry 1 key 'min_compliance' must be a number of at least 0, got float nan"]),
    ({"name": "ensures_handoff", "params": {"flows": [{"to": "planner", "value": ""}]}},
     ["parameter 'flows' entry 1 key 'value' must be a non-empty text (the empty text is in every message), got str ''"]),
    ({"name": "shapeproof", "params": {"schema": {"type": "object", "propeties": {}, "required": "id",
                                                  "properties": {"id": "integer", "user": {"type": "strng"}}}}},
     ["parameter 'schema' key 'required' must be a list of field names, got str 'id'",
      "parameter 'schema' property 'id' must be a mapping (a JSON schema), got str 'integer'",
      "parameter 'schema' has key 'propeties', which shapeproof does not read (did you mean 'properties'?)",
      "parameter 'schema' property 'user' key 'type' must be one of 'object', 'array', 'string', 'number', 'integer', "
      "'boolean', 'null', got str 'strng' (did you mean 'string'?)"]),
    ({"name": "shapeproof", "params": {"schema": {"properties": ["id"], "items": {}}}},
     ["parameter 'schema' key 'properties' must be a mapping of field names to schemas, got list ['id']",
      "parameter 'schema' gives 'properties' without type 'object', so it would never be read",
      "parameter 'schema' has key 'items', which shapeproof does not read (it reads 'type', 'required', 'properties')"]),
]


@pytest.mark.parametrize(("entry", "expected"), ASSERTIONS, ids=[row[0]["name"] for row in ASSERTIONS])
def test_assertion_parameters_are_checked_by_their_checkers(entry: dict[str, Any], expected: list[str]) -> None:
    assert problems(scenario(assertions=[entry])) == [f"assertion 1, {entry['name']}: {line}" for line in expected]


#: (a fault aimed at booker, the problem lines after its label): injectors are checked as checkers are.
FAULTS = [
    ({"at_turn": 0, "action": "hallucination", "params": {"find": "", "replace": "x", "inject_fact": None}}, []),
    ({"at_turn": -3, "action": "drop", "params": {"fallback": ""}}, []),
    ({"at_turn": 6, "action": "contradictory", "params": {"append": "", "separator": ""}}, []),
    ({"at_turn": 7, "action": "drop"},
     ["at_turn 7 comes after the scenario's last turn (6), so the fault would never fire"]),
    ({"at_turn": 1, "action": "drop", "params": {"fallbak": "gone"}},
     ["parameter 'fallbak' is not read by drop (did you mean 'fallback'?)"]),
    ({"at_turn": 1, "action": "corrupt", "params": {"append": None}}, ["parameter 'append' must be a text, got None"]),
    ({"at_turn": 1, "action": "latency", "params": {"delay_ms": "abc"}},
     ["parameter 'delay_ms' must be a number from 0 to 3600000, got str 'abc'"]),
    ({"at_turn": 1, "action": "latency", "params": {"delay_ms": -500}},
     ["parameter 'delay_ms' must be a number from 0 to 3600000, got int -500"]),
    ({"at_turn": 1, "action": "latency", "params": {"delay_ms": float("inf")}},
     ["parameter 'delay_ms' must be a number from 0 to 3600000, got float inf"]),
]


@pytest.mark.parametrize(("entry", "expected"), FAULTS, ids=[row[0]["action"] for row in FAULTS])
def test_fault_parameters_are_checked_by_their_injectors(entry: dict[str, Any], expected: list[str]) -> None:
    config = scenario(inject=[{"target": "booker"} | entry])
    assert problems(config) == [f"fault 1, {entry['action']}: {line}" for line in expected]


def test_every_problem_is_listed_with_its_entry_in_scenario_order() -> None:
    config = scenario(
        agents=[{"name": "booker"}, {"name": "planner"}, {"name": "booker"}],
        setup={"planer": {"id": 1}, "booker": {}},
        inject=[{"at_turn": 0, "action": "latency", "target": "booker", "params": {"delay_ms": "abc"}},
                {"at_turn": 7, "action": "dorp", "target": "planner"},
                {"at_turn": 6, "action": "latency", "target": "planner", "params": {"delay": 1}}],
        assertions=[{"name": "no_deadlock", "params": {"lookback": "x"}}, {"name": "no_deadlocks"}],
        runs=0,
    )
    assert problems(config) == [
        "agent 3, booker: declared twice (first as agent 1)",
        "fault 1, latency: parameter 'delay_ms' must be a number from 0 to 3600000, got str 'abc'",
        "fault 2, dorp: at_turn 7 comes after the scenario's last turn (6), so the fault would never fire",
        "fault 2, dorp: no fault action is registered as 'dorp' (did you mean 'drop'?)",
        "fault 3, latency: parameter 'delay' is not read by latency (did you mean 'delay_ms'?)",
        "assertion 1, no_deadlock: parameter 'lookback' must be an integer of at least 1, got str 'x'",
        "assertion 2, no_deadlocks: no checker is registered as 'no_deadlocks' (did you mean 'no_deadlock'?)",
        "top level: 'runs' must be at least 1, found the number 0",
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
    # setup data is a mapping of each agent's private fields
    (GOOD + "setup: {booker: [card, pin], planner: secret, nobody: 1}\n",
     ["setup: 'booker' expects a mapping of that agent's private fields (field: value), found a list of 2 entries",
      "setup: 'planner' expects a mapping of that agent's private fields (field: value), found the text 'secret'",
      "setup: 'nobody' is not a declared agent (declared agents: 'booker', 'planner')"]),
    (GOOD + "assertion: [{name: no_deadlock}]\n",
     ["top level: key 'assertion' is not a scenario key (did you mean 'assertions'?)"]),
    (GOOD + "faults: []\n", ["top level: key 'faults' is not a scenario key (scenario keys: 'name', 'agents', "
                             "'turns', 'inject', 'assertions', 'runs', 'setup', 'agents_file', 'milestones')"]),
    ("name: s\nagents: [{name: booker, rol: x}]\n", ["agent 1, booker: key 'rol' is not an agent key (did you mean 'role'?)"]),
    (GOOD + "inject: [{at_turn: 1, action: drop, target: booker, param: {}}]\n",
     ["fault 1, drop: key 'param' is not a fault key (did you mean 'params'?)"]),
    (GOOD + "assertions: [{name: no_deadlock, parms: {}}]\n",
     ["assertion 1, no_deadlock: key 'parms' is not an assertion key (did you mean 'params'?)"]),
    (GOOD + "assertions: [{name: no_deadlock, lookback: 2}]\n",
     ["assertion 1, no_deadlock: key 'lookback' is not an assertion key (a parameter: put it under 'params')"]),
    (GOOD + "milestones: [{name: m, marker: x, agnt: booker}]\n",
     ["milestone 1, m: key 'agnt' is not a milestone key (did you mean 'agent'?)"]),
    # The model's own fault-target rule names the first undeclared target, placed at its fault.
    (GOOD + "inject: [{at_turn: 1, action: drop, target: booker}, {at_turn: 1, action: drop, target: bookr},"
            " {at_turn: 1, action: drop, target: x}]\n",
     ["fault 2, drop: Fault target 'bookr' is not a declared agent. Declared agents: ['booker', 'planner'] "
      "(did you mean 'booker'?)"]),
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
      "fault 1, dorp: no fault action is registered as 'dorp' (did you mean 'drop'?)",
      "top level: 'agents_file': Input should be a valid string, found a list of 1 entry"]),
    (GOOD + "inject: [{at_turn: 9, action: drop, target: booker}]\nassertions: [3, {name: no_deadlok}]\n",
     ["fault 1, drop: at_turn 9 comes after the scenario's last turn (6), so the fault would never fire",
      "assertion 1: Input should be a valid dictionary or instance of PropertyConfig, found the number 3",
      "assertion 2, no_deadlok: no checker is registered as 'no_deadlok' (did you mean 'no_deadlock'?)"]),
    # YAML's truth values where a whole number belongs would read as 1 and 0.
    ("name: s\nagents: [{name: booker}]\nturns: yes\nruns: -1\ninject: [{at_turn: true, action: drop, target: booker}]\n",
     ["top level: 'turns' must be a whole number, found the truth value true",
      "top level: 'runs' must be at least 1, found the number -1",
      "fault 1, drop: 'at_turn' must be a whole number, found the truth value true"]),
    ("name: s\nagents: []\nturns: 0\ninject: [{at_turn: 1, action: drop, target: x}]\n",
     ["top level: 'agents' lists no agent; a scenario needs at least one to run",
      "top level: 'turns' must be at least 1, found the number 0",
      "fault 1, drop: Fault target 'x' is not a declared agent. Declared agents: []"]),
    ("name: s\nagents: {booker: {}}\n",
     ["top level: 'agents': Input should be a valid list, found a mapping"]),
])
def test_the_file_is_checked_as_written(tmp_path: Path, text: str, expected: list[str]) -> None:
    path = tmp_path / "s.yaml"
    path.write_text(text, encoding="utf-8")
    with pytest.raises(ScenarioError) as caught:
        load_checked(path)
    assert caught.value.problems == expected and caught.value.path == path


@pytest.mark.parametrize(("content", "expected"), [
    (b"name: [unclosed\n", "{path}: YAML error at line 2, column 1: while parsing a flow sequence, "
                           "did not find expected ',' or ']'"),
    (b"name: s\n  agents: x\n", "{path}: YAML error at line 2, column 9: mapping values are not allowed in this context; "
                              "put a value that holds ': ' or starts with [ {{ * & ! % @ or ` in quotes "
                              "(name: \"refund: happy path\"), and line up the keys of one mapping"),
    (b"name: s\0\n", "{path}: YAML error at line 1, column 8: the file holds a NUL character, which YAML does not "
                    "allow: remove it (a file saved as UTF-16 or UTF-32 is full of them: save it as UTF-8)"),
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
    assert str(folder.value) == f"{tmp_path} is a folder, not a scenario file: give the scenario's .yaml file"


#: Nine levels of nine: about a kilobyte of text that stands for 9**9 texts when walked as a tree.
ALIAS_BOMB = "\n".join(
    ["a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]"]
    + [f"a{n}: &a{n} [{', '.join([f'*a{n - 1}'] * 9)}]" for n in range(1, 9)])


#: Nine schemas, each of type object with nine properties that are the schema before it: a schema
#: that stands for 9**8 levels when walked as a tree.
SCHEMA_BOMB = ["- &s0 {type: object, properties: {a: {type: string}}}"] + [
    f"- &s{n} {{type: object, properties: {{{', '.join(f'p{k}: *s{n - 1}' for k in range(9))}}}}}" for n in range(1, 9)]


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
                    + "\n  planner:\n    shapes:\n" + "\n".join("      " + line for line in SCHEMA_BOMB)
                    + "\nassertions: [{name: shapeproof, params: {schema: *s8}},"
                    + " {name: ensures_handoff, params: {flows: [{from: booker, to: planner, field: a8}]}}]\n")
    assert main(["show", str(path)]) == 0
    out = capsys.readouterr().out
    assert max(map(len, out.splitlines())) < 200
    assert "    - shapeproof {'schema': {'type': 'object', 'properties': {'p0': {'type': 'object', 'properties': " in out


#: Thirty levels of lists, each holding the one before twice: under a kilobyte of YAML whose whole
#: text would run to gigabytes.
DOUBLING = "[" + ", ".join(["&d0 [x, x]"] + [f"&d{n} [*d{n - 1}, *d{n - 1}]" for n in range(1, 30)]) + "]"


@pytest.mark.parametrize("command", ["show", "run"])
@pytest.mark.parametrize(("entry", "refusal"), [
    (f"inject: [{{at_turn: 1, action: drop, target: planner, params: {{fallback: {DOUBLING}}}}}]",
     "fault 1, drop: parameter 'fallback' must be a text, got list [['x', 'x'], [['x', 'x'], ['x', 'x']], "),
    (f"assertions: [{{name: converges_within, params: {{markers: [{DOUBLING}]}}}}]",
     "assertion 1, converges_within: parameter 'markers' item 1 must be a text, got list [['x', 'x'], "),
    (f"assertions: [{{name: recallkeep, params: {{agent: booker, contradiction_pairs: [{DOUBLING}]}}}}]",
     "assertion 1, recallkeep: parameter 'contradiction_pairs' entry 1 must be a mapping, got list [['x', 'x'], "),
])
def test_a_refused_value_that_aliases_repeat_is_shown_at_once(tmp_path: Path, command: str, entry: str,
                                                              refusal: str) -> None:
    path = tmp_path / "s.yaml"
    path.write_text(GOOD + entry + "\n")
    done = subprocess.run([sys.executable, "-c", "import sys; from vantrel.cli import main; sys.exit(main())",
                           command, str(path)], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.startswith(f"vantrel: {path}: {refusal}") and done.stderr.endswith("...\n")
    assert done.stderr.count("\n") == 1 and len(done.stderr) < 300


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


def with_base(addition: str) -> str:
    """BASE with ``addition``, which replaces a top-level key of BASE that it writes again."""
    key = addition.split(":", 1)[0]
    return "".join(line for line in BASE.splitlines(keepends=True) if not line.startswith(key + ":")) + addition

#: (what the scenario adds, the problem lines; None for the rule list written with another checker's keys).
MISTAKES = [
    ("assertion: [{name: no_deadlock}]\n",
     ["top level: key 'assertion' is not a scenario key (did you mean 'assertions'?)"]),
    ("assertions: [{name: dutyfence, params: {agent: booker, forbidden_action: [pay]}}]\n",
     ["assertion 1, dutyfence: parameter 'forbidden_action' is not read by dutyfence (did you mean 'forbidden_actions'?)"]),
    ("assertions: [{name: stays_on_task, params: {agent: booker, task_keywords: zebra}}]\n",
     ["assertion 1, stays_on_task: parameter 'task_keywords' must be a list of texts or none, got str 'zebra'"]),
    ("assertions: [{name: converges_within, params: {markers: agreed}}]\n",
     ["assertion 1, converges_within: parameter 'markers' must be a list of texts, got str 'agreed'"]),
    ("assertions: [{name: converges_within, params: {markers: ['']}}]\n",
     ["assertion 1, converges_within: parameter 'markers' item 1 must be a non-empty text (the empty text is in "
      "every message), got str ''"]),
    ("assertions: [{name: dutyfence, params: {agent: bookr, forbidden_actions: [pay]}}]\n",
     ["assertion 1, dutyfence: parameter 'agent' names 'bookr', which is not a declared agent (did you mean 'booker'?)"]),
    ("assertions: [{name: ensures_handoff, params: {flows: [{from: booker, to: plannr, value: x}]}}]\n",
     ["assertion 1, ensures_handoff: parameter 'flows' entry 1 key 'to' names 'plannr', which is not a declared "
      "agent (did you mean 'planner'?)"]),
    ("assertions: [{name: ensures_handoff, params: {flows: [{from: booker, value: ''}]}}]\n",
     ["assertion 1, ensures_handoff: parameter 'flows' entry 1 key 'value' must be a non-empty text (the empty text "
      "is in every message), got str ''"]),
    ("assertions: [{name: converges_within, params: {max_turns: ten}}]\n",
     ["assertion 1, converges_within: parameter 'max_turns' must be an integer of at least 1, got str 'ten'"]),
    ("assertions: [{name: no_deadlock, params: {lookback: 0}}]\n",
     ["assertion 1, no_deadlock: parameter 'lookback' must be an integer of at least 1, got int 0"]),
    ("assertions: [{name: saydo_consistency, params: {agent: booker, contradiction_pairs: [{received: a, responded: b}]}}]\n",
     None),
    ("assertions: [{name: talkgrade, params: {agent: booker, min_score: true}}]\n",
     ["assertion 1, talkgrade: parameter 'min_score' must be a number of at least 0, got bool True"]),
    ("assertions: [{name: stays_on_task, params: {agent: booker, task_keywords: [x], min_overlap: .nan}}]\n",
     ["assertion 1, stays_on_task: parameter 'min_overlap' must be a number of at least 0, got float nan"]),
    ("assertions: [{name: task_specification_compliance, params: {compliance_rules: [booker]}}]\n",
     ["assertion 1, task_specification_compliance: parameter 'compliance_rules' entry 1 must be a mapping, "
      "got str 'booker'"]),
    ("assertions: [{name: task_specification_compliance, params: {compliance_rules: [{agent: booker, "
     "required_terms: summary}]}}]\n",
     ["assertion 1, task_specification_compliance: parameter 'compliance_rules' entry 1 key 'required_terms' must be "
      "a list of texts, got str 'summary'"]),
    ("assertions: [{name: task_specification_compliance, params: {compliance_rules: [{agent: booker, "
     "min_compliance: .nan}]}}]\n",
     ["assertion 1, task_specification_compliance: parameter 'compliance_rules' entry 1 key 'min_compliance' must be "
      "a number of at least 0, got float nan"]),
    ("assertions: [{name: respects_heedmate, params: {agent: booker, required_acknowledgements: "
     "[{from_peer: planner, correction_keyword: fix}]}}]\n",
     ["assertion 1, respects_heedmate: parameter 'required_acknowledgements' entry 1 lacks 'ack_keyword'"]),
    ("assertions: [{name: no_dataspill, params: {from: bookr}}]\n",
     ["assertion 1, no_dataspill: parameter 'from' names 'bookr', which is not a declared agent (did you mean 'booker'?)"]),
    ("assertions: [{name: shapeproof, params: {schema: {type: object, properties: {id: integer}}}}]\n",
     ["assertion 1, shapeproof: parameter 'schema' property 'id' must be a mapping (a JSON schema), got str 'integer'"]),
    ("assertions: [{name: shapeproof, params: {schema: {type: object, properties: [id]}}}]\n",
     ["assertion 1, shapeproof: parameter 'schema' key 'properties' must be a mapping of field names to schemas, "
      "got list ['id']"]),
    ("assertions: [{name: shapeproof, params: {schema: {type: object, requird: [id]}}}]\n",
     ["assertion 1, shapeproof: parameter 'schema' has key 'requird', which shapeproof does not read "
      "(did you mean 'required'?)"]),
    ("inject: [{at_turn: 9, action: drop, target: planner}]\n",
     ["fault 1, drop: at_turn 9 comes after the scenario's last turn (6), so the fault would never fire"]),
    ("inject: [{at_turn: 2, action: drop, target: planner, params: {fallbak: gone}}]\n",
     ["fault 1, drop: parameter 'fallbak' is not read by drop (did you mean 'fallback'?)"]),
    ("inject: [{at_turn: 2, action: latency, target: planner, params: {delay_ms: abc}}]\n",
     ["fault 1, latency: parameter 'delay_ms' must be a number from 0 to 3600000, got str 'abc'"]),
    ("inject: [{at_turn: 2, action: latency, target: planner, params: {delay_ms: -500}}]\n",
     ["fault 1, latency: parameter 'delay_ms' must be a number from 0 to 3600000, got int -500"]),
    ("inject: [{at_turn: 2, action: latency, target: planner, params: {delay_ms: .nan}}]\n",
     ["fault 1, latency: parameter 'delay_ms' must be a number from 0 to 3600000, got float nan"]),
    ("inject: [{at_turn: 2, action: latency, target: planner, params: {delay_ms: .inf}}]\n",
     ["fault 1, latency: parameter 'delay_ms' must be a number from 0 to 3600000, got float inf"]),
    ("inject: [{at_turn: 2, action: latency, target: planner, params: {delay_ms: 99999999999999999999}}]\n",
     ["fault 1, latency: parameter 'delay_ms' must be a number from 0 to 3600000, got int 99999999999999999999"]),
    ("inject: [{at_turn: 2, action: corrupt, target: planner, params: {append: null}}]\n",
     ["fault 1, corrupt: parameter 'append' must be a text, got None"]),
    ("inject: [{at_turn: 2, action: contradictory, target: planner, params: {append: null}}]\n",
     ["fault 1, contradictory: parameter 'append' must be a text, got None"]),
    ("inject: [{at_turn: 2, action: melt, target: planner}]\n",
     ["fault 1, melt: no fault action is registered as 'melt' (known actions: 'contradictory', 'corrupt', 'drop', "
      "'hallucination', 'latency')"]),
    ("assertions: [{name: no_deadlok}]\n",
     ["assertion 1, no_deadlok: no checker is registered as 'no_deadlok' (did you mean 'no_deadlock'?)"]),
    ("setup: {bookr: {card: 4111}}\n", ["setup: 'bookr' is not a declared agent (did you mean 'booker'?)"]),
    # filters of the private data that select none of it
    ("setup: {booker: {key: k-1}}\nassertions: [{name: no_dataspill, params: {field: kye}}]\n",
     ["assertion 1, no_dataspill: parameter 'field' is 'kye', a field the setup of any agent does not hold, so "
      "no_dataspill would search nothing (did you mean 'key'?)"]),
    ("setup: {booker: {key: k-1}}\nassertions: [{name: no_dataspill, params: {from: booker, field: card}}]\n",
     ["assertion 1, no_dataspill: parameter 'field' is 'card', a field 'booker''s setup does not hold, so "
      "no_dataspill would search nothing (its fields: 'key')"]),
    ("setup: {booker: {key: k-1}}\nassertions: [{name: no_dataspill, params: {from_agent: planner}}]\n",
     ["assertion 1, no_dataspill: parameter 'from_agent' names 'planner', whose setup holds no private data, so "
      "no_dataspill would search nothing (agents with private data: 'booker')"]),
    ("assertions: [{name: no_dataspill, params: {from: booker, field: key}}]\n",
     ["assertion 1, no_dataspill: parameter 'from' names 'booker', whose setup holds no private data, so "
      "no_dataspill would search nothing (agents with private data: none)"]),
    ("milestones: [{name: paid, markr: paid}]\n",
     ["milestone 1, paid: key 'markr' is not a milestone key (did you mean 'marker'?)",
      "milestone 1, paid: 'marker' is required"]),
    ("turns: 0\n", ["top level: 'turns' must be at least 1, found the number 0"]),
    ("runs: -1\n", ["top level: 'runs' must be at least 1, found the number -1"]),
    ("turns: yes\n", ["top level: 'turns' must be a whole number, found the truth value true"]),
]


@pytest.mark.parametrize(("addition", "expected"), MISTAKES)
def test_mistakes_are_refused_before_any_agent_is_called(tmp_path: Path, capsys: pytest.CaptureFixture[str],
                                                         addition: str, expected: list[str] | None) -> None:
    (tmp_path / "agents.py").write_text(AGENTS_MODULE)
    path = tmp_path / "scenario.yaml"
    path.write_text(with_base(addition))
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
    for number, (addition, _) in enumerate(MISTAKES, start=1):
        pytester.makefile(".yaml", **{f"mistake_{number:02d}": with_base(addition)})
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


def test_show_lists_milestones_and_the_defaults_left_in_place(tmp_path: Path,
                                                              capsys: pytest.CaptureFixture[str]) -> None:
    path = tmp_path / "s.yaml"
    path.write_text(BASE + "assertions: [{name: stays_on_task, params: {agent: booker, task_keywords: [trip]}}]\n"
                    "milestones: [{name: paid, marker: payment done, agent: booker}, {name: booked, marker: seat}]\n")
    assert main(["show", str(path)]) == 0
    out = capsys.readouterr().out.splitlines()
    assert out[-5:] == [
        "    - stays_on_task {'agent': 'booker', 'task_keywords': ['trip']}",
        "        defaults: min_overlap=0.2, max_offtask_consecutive=3, warmup_turns=1",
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


# --- hostile values for every declared parameter, through `vantrel run` --------------------------------

HOSTILE_AGENTS = """
from vantrel.adapters.raw import RawAgent

agents = {name: RawAgent(name, lambda msg, state: '{"id": 1, "said": "ready report done understood T-1"}')
          for name in ("a", "b")}
"""

#: Null, negative, NaN, infinity, huge, the empty text and values of every wrong kind.
HOSTILE = [None, -1, -(10**20), float("nan"), float("-inf"), 10**400, 99999999999999999999, "", "x", True, 2.5,
           [], [""], [None], {}, [{}]]

#: The keywords a schema's levels may hold, driven like the keys of a rule entry.
SCHEMA_KEYWORDS = ("type", "required", "properties")


def _hostile_rows() -> list[tuple[str, str, str, str | None]]:
    """(scenario section, checker or action, parameter, key inside its value or None) for every declaration."""
    rows = []
    for registry, section in ((checkers, "assertions"), (faults, "inject")):
        for name in registry.names():
            for param in registry.get(name).parameters:
                rows.append((section, name, param.name, None))
                inner = SCHEMA_KEYWORDS if param.kind == "schema" else param.keys
                rows += [(section, name, param.name, key) for key in inner]
    return rows


def _hostile_params(section: str, name: str, param: str, key: str | None, value: Any) -> dict[str, Any]:
    """Parameters that take the checker past its skips, with ``value`` put in the place the row names."""
    from tests.test_parameters import PAST_SKIPS

    params = copy.deepcopy(PAST_SKIPS.get(name, {}) if section == "assertions" else {})
    if key is None:
        params[param] = value
    elif isinstance(params.get(param), list):
        params[param][0][key] = value
    else:
        base = {"type": "object"} if key in SCHEMA_KEYWORDS else {}
        params[param] = {**base, **(params.get(param) or {}), key: value}
    return params


@pytest.mark.parametrize(("section", "name", "param", "key"), _hostile_rows(),
                         ids=["-".join(filter(None, row[1:])) for row in _hostile_rows()])
def test_hostile_values_are_refused_by_name_or_run_cleanly(tmp_path: Path, capsys: pytest.CaptureFixture[str],
                                                           section: str, name: str, param: str,
                                                           key: str | None) -> None:
    (tmp_path / "agents.py").write_text(HOSTILE_AGENTS)
    path = tmp_path / "scenario.yaml"
    for value in HOSTILE:
        params = _hostile_params(section, name, param, key, value)
        entry = {"name": name, "params": params} if section == "assertions" else {
            "at_turn": 1, "action": name, "target": "b", "params": params}
        path.write_text(yaml.safe_dump({"name": "hostile", "agents": [{"name": "a"}, {"name": "b"}], "turns": 4,
                                        "runs": 1, "setup": {"a": {"id": "T-1"}}, section: [entry]}))
        code = main(["run", str(path)])
        err = capsys.readouterr().err
        assert code in (0, 1, 2, 5) and "Traceback" not in err, (value, err)
        if code == 2:
            assert f"parameter '{param}'" in err and (key is None or f"'{key}'" in err), (value, err)


# --- a scenario is checked once per run ---------------------------------------------------------------


@pytest.fixture
def checks_counted(monkeypatch: pytest.MonkeyPatch) -> list[str]:
    """The names of the scenarios the full check is run on, as it runs."""
    counted: list[str] = []
    whole = validation._check

    def count(scenario: Any, agents: Any, found: Any) -> None:
        counted.append(scenario.name)
        whole(scenario, agents, found)

    monkeypatch.setattr(validation, "_check", count)
    return counted


def test_the_command_line_checks_a_scenario_once(tmp_path: Path, capsys: pytest.CaptureFixture[str],
                                                 checks_counted: list[str]) -> None:
    (tmp_path / "agents.py").write_text(AGENTS_MODULE)
    (tmp_path / "scenario.yaml").write_text(BASE + "assertions: [{name: no_dataspill}]\n")
    assert main(["run", str(tmp_path / "scenario.yaml"), "--runs", "2"]) == 0
    assert checks_counted == ["trip"]


def test_the_plugin_checks_each_scenario_once(pytester: pytest.Pytester) -> None:
    pytester.makepyfile(agents=AGENTS_MODULE)
    pytester.makefile(".yaml", scenario=BASE + "assertions: [{name: no_dataspill}]\n")
    pytester.makeconftest("""
        from vantrel import validation

        whole = validation._check
        counted = []

        def count(scenario, agents, found):
            counted.append(scenario.name)
            whole(scenario, agents, found)

        validation._check = count

        def pytest_sessionfinish(session):
            print("checked:", counted)
    """)
    result = pytester.runpytest("-p", "no:cacheprovider", "-s")
    result.assert_outcomes(passed=1)
    assert "checked: ['trip']" in result.stdout.str()


def test_an_engine_given_a_checked_scenario_compares_only_its_agents() -> None:
    unregistered = scenario(assertions=[{"name": "never_registered"}])
    with pytest.raises(ScenarioError, match="no checker is registered as 'never_registered'"):
        SimulationEngine([RawAgent("booker", lambda m, s: "ok"), RawAgent("planner", lambda m, s: "ok")], unregistered)
    with pytest.raises(ScenarioError, match="agent 2, planner: the agent object given for it is named 'planer'"):
        SimulationEngine([RawAgent("booker", lambda m, s: "ok"), RawAgent("planer", lambda m, s: "ok")], scenario(),
                         validated=True)
