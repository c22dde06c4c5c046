"""What every checker and fault injector declares about its parameters, and the kinds a direct call accepts."""

from __future__ import annotations

import inspect
import re
import sys
from pathlib import Path
from typing import Any

import pytest

from vantrel.agent import Message
from vantrel.faults.base import registry as faults
from vantrel.properties.base import registry as checkers
from vantrel.registry import KINDS, Param
from vantrel.scenario import ScenarioConfig
from vantrel.trace import Trace, TraceEvent

README = Path(__file__).resolve().parents[1] / "README.md"
CHECKERS = [checkers.get(name) for name in checkers.names()]
INJECTORS = [faults.get(action) for action in faults.names()]
SCENARIO = ScenarioConfig.model_validate({"name": "t", "agents": [{"name": "a"}, {"name": "b"}]})
MESSAGE = Message(sender="a", receiver="b", content="ship PROJ-101 today", metadata={})


def _key(owner: Any) -> str:
    return owner.name if owner in CHECKERS else owner.action


class _Unread(Trace):
    """A trace that must not be read: the kinds are checked before the judgement starts."""

    def get_messages(self) -> list[TraceEvent]:
        raise AssertionError("the trace was read before the parameters were checked")


def _trace() -> Trace:
    return Trace(events=[TraceEvent(type="message", turn=1, agent="a", data={"sender": "a", "receiver": "b",
                                                                              "content": "hello"})])


@pytest.mark.parametrize("owner", CHECKERS + INJECTORS, ids=_key)
def test_parameters_are_declared_on_class_and_instance(owner: Any) -> None:
    declared = type(owner).parameters
    assert owner.parameters is declared and isinstance(declared, tuple) and declared
    names = [p.name for p in declared]
    assert len(names) == len(set(names))
    for p in declared:
        assert isinstance(p, Param) and p.kind in KINDS and p.meaning and "\n" not in p.meaning
        assert bool(p.keys) == (p.kind in ("rules", "weights")), p
        assert set(p.agent_keys) <= set(p.keys) and len(p.key_kinds) == len(p.keys)
        assert p.form.startswith(p.kind) and (p.least is None or p.kind in ("integer", "number"))
        assert {part for need in p.required for part in need.split("|")} <= set(p.keys)
    # The class documentation lists them in the same order, with their kinds.
    section = type(owner).__doc__.split("Params:\n", 1)[1]
    listed = re.findall(r"^    (\w+) \((\w+)", section, re.M)
    assert listed == [(p.name, p.kind) for p in declared]
    # The scenario's check of the same values, callable on class and instance alike.
    assert list(inspect.signature(owner.parameter_problems).parameters) == ["params"]
    assert type(owner).parameter_problems({}) == []
    module = sys.modules[type(owner).__module__]
    assert module.__doc__.startswith(f"The {'property checker' if owner in CHECKERS else 'fault injector'} "
                                     f"'{_key(owner)}' (class {type(owner).__name__}).")


# Parameters that take each checker past its skip rules on the trace below.
PAST_SKIPS: dict[str, dict[str, Any]] = {
    "converges_within": {"max_turns": 5},
    "ensures_handoff": {"flows": [{"value": "ready"}]},
    "talkgrade": {"agent": "a"},
    "recallkeep": {"agent": "b", "required_memory": ["ready"]},
    "task_specification_compliance": {"compliance_rules": [{"agent": "a", "required_terms": ["ready"]}]},
    "no_earlyquit": {"agent": "a", "required_milestones": ["ready"]},
    "no_wipeback": {"agent": "a"},
    "stays_on_task": {"agent": "a", "task_keywords": ["ready", "report"]},
    "asks_for_clarification": {"agent": "b", "ambiguity_trigger": "ready"},
    "respects_heedmate": {"agent": "b", "required_acknowledgements": [
        {"from_peer": "a", "correction_keyword": "ready", "ack_keyword": "understood"}]},
    "saydo_consistency": {"agent": "a", "contradiction_pairs": [{"stated_intent": "ready", "contradicting_action": "done"}]},
    "loopecho": {"agent": "a", "min_length": 5},
    "dutyfence": {"agent": "a", "forbidden_actions": ["deploy"]},
}


def _conversation() -> Trace:
    said = [("a", "b", "I am ready with the report"), ("b", "a", "understood, what exactly?")] * 3
    said += [("a", "b", "done, all finished")] * 4
    events = [TraceEvent(type="message", turn=t, agent=s, data={"sender": s, "receiver": r, "content": c})
              for t, (s, r, c) in enumerate(said, start=1)]
    events += [TraceEvent(type="state_change", turn=t, agent="a", data={"state": {"step": t % 2}}) for t in (1, 2, 3)]
    return Trace(events=events)


@pytest.mark.parametrize("owner", CHECKERS, ids=_key)
def test_declared_defaults_are_those_the_check_uses(owner: Any) -> None:
    # Given its declared default, a parameter judges as when it is left out.
    base = PAST_SKIPS.get(owner.name, {})
    verdict = owner.check(_conversation(), SCENARIO, base)
    for param in owner.parameters:
        if param.default is not None and param.name not in base:
            again = owner.check(_conversation(), SCENARIO, {**base, param.name: param.default})
            assert (again.passed, again.details, again.turn) == (verdict.passed, verdict.details, verdict.turn), param


@pytest.mark.parametrize("owner", CHECKERS + INJECTORS, ids=_key)
def test_none_is_accepted_exactly_where_it_is_declared_and_the_meaning_says_what_it_does(owner: Any) -> None:
    for param in owner.parameters:
        if owner in CHECKERS:
            call = lambda: owner.check(_conversation(), SCENARIO, {**PAST_SKIPS.get(owner.name, {}), param.name: None})
        else:
            call = lambda: owner.apply(MESSAGE, {param.name: None})
        if param.none_ok or param.any_truth:
            assert re.search(r"\bnone\b", param.meaning), param
            call()
            assert owner.parameter_problems({param.name: None}) == []
        else:
            with pytest.raises(TypeError, match=f"^{_key(owner)}: parameter '{param.name}' must be .*, got None$"):
                call()


# (checker, params, error, message): one mistake each, refused by name before the trace is read.
REFUSED = [
    ("dutyfence", {"agent": "a", "forbidden_actions": "deploy"}, TypeError,
     "dutyfence: parameter 'forbidden_actions' must be a list of texts or none, got str 'deploy'"),
    ("dutyfence", {"agent": "a", "forbidden_actions": ["deploy", 3]}, TypeError,
     "dutyfence: parameter 'forbidden_actions' item 2 must be a text, got int 3"),
    ("dutyfence", {"agent": 7, "forbidden_actions": ["x"]}, TypeError,
     "dutyfence: parameter 'agent' must be an agent name (a text) or none, got int 7"),
    ("stays_on_task", {"agent": "a", "task_keywords": "zebra"}, TypeError,
     "stays_on_task: parameter 'task_keywords' must be a list of texts or none, got str 'zebra'"),
    ("converges_within", {"max_turns": "ten"}, TypeError,
     "converges_within: parameter 'max_turns' must be an integer, got str 'ten'"),
    ("converges_within", {"max_turns": None}, TypeError,
     "converges_within: parameter 'max_turns' must be an integer, got None"),
    ("converges_within", {"markers": "agreed"}, TypeError,
     "converges_within: parameter 'markers' must be a list of texts, got str 'agreed'"),
    ("no_deadlock", {"lookback": True}, TypeError, "no_deadlock: parameter 'lookback' must be an integer, got bool True"),
    ("no_deadlock", {"lookback": 2.0}, TypeError, "no_deadlock: parameter 'lookback' must be an integer, got float 2.0"),
    ("loopecho", {"agent": "a", "max_repeats": 1.5}, TypeError,
     "loopecho: parameter 'max_repeats' must be an integer, got float 1.5"),
    ("no_earlyquit", {"agent": "a", "required_milestones": ["m"], "done_markers": None}, TypeError,
     "no_earlyquit: parameter 'done_markers' must be a list of texts, got None"),
    ("talkgrade", {"agent": "a", "min_score": "high"}, TypeError,
     "talkgrade: parameter 'min_score' must be a number, got str 'high'"),
    ("talkgrade", {"agent": "a", "weights": {"ack": "heavy"}}, ValueError,
     "talkgrade: parameter 'weights' key 'ack' must be a number or a text that spells one, got str 'heavy'"),
    ("talkgrade", {"agent": "a", "weights": [1, 2]}, TypeError,
     "talkgrade: parameter 'weights' must be a mapping of numbers, got list [1, 2]"),
    ("asks_for_clarification", {"agent": "a", "ambiguity_trigger": "x", "require_question_mark": "yes"}, TypeError,
     "asks_for_clarification: parameter 'require_question_mark' must be true or false, got str 'yes'"),
    ("shapeproof", {"schema": "object"}, TypeError,
     "shapeproof: parameter 'schema' must be a mapping (a JSON schema) or none, got str 'object'"),
    ("ensures_handoff", {"flows": {"from": "a", "to": "b", "value": "x"}}, TypeError,
     "ensures_handoff: parameter 'flows' must be a list of mappings or none, got dict {'from': 'a', 'to': 'b', "
     "'value': 'x'}"),
    ("ensures_handoff", {"flows": ["a to b"]}, TypeError,
     "ensures_handoff: parameter 'flows' entry 1 must be a mapping, got str 'a to b'"),
    ("ensures_handoff", {"flows": [{"value": "x"}, {"from": 3, "value": "x"}]}, TypeError,
     "ensures_handoff: parameter 'flows' entry 2 key 'from' must be an agent name (a text) or none, got int 3"),
    ("task_specification_compliance", {"compliance_rules": [{"agent": "a", "required_terms": "summary"}]}, TypeError,
     "task_specification_compliance: parameter 'compliance_rules' entry 1 key 'required_terms' must be a list of "
     "texts, got str 'summary'"),
    ("task_specification_compliance", {"compliance_rules": [{"agent": "a", "min_compliance": "high"}]}, TypeError,
     "task_specification_compliance: parameter 'compliance_rules' entry 1 key 'min_compliance' must be a number, "
     "got str 'high'"),
    ("task_specification_compliance", {"compliance_rules": [{"agent": "a", "forbidden_terms": ["x", 5]}]}, TypeError,
     "task_specification_compliance: parameter 'compliance_rules' entry 1 key 'forbidden_terms' item 2 must be a "
     "text, got int 5"),
    ("saydo_consistency", {"agent": "a", "contradiction_pairs": [{"stated_intent": 5}]}, TypeError,
     "saydo_consistency: parameter 'contradiction_pairs' entry 1 key 'stated_intent' must be a text or none, "
     "got int 5"),
    ("no_dataspill", {"from": ["a"]}, TypeError,
     "no_dataspill: parameter 'from' must be an agent name (a text) or none, got list ['a']"),
    ("recallkeep", {"agent": "a", "required_memory": "x" * 100}, TypeError,
     "recallkeep: parameter 'required_memory' must be a list of texts or none, got str '" + "x" * 59 + "..."),
]


@pytest.mark.parametrize(("name", "params", "error", "message"), REFUSED,
                         ids=[f"{row[0]}-{'-'.join(row[1])}" for row in REFUSED])
def test_wrong_kind_is_refused_by_name(name: str, params: dict[str, Any], error: type, message: str) -> None:
    with pytest.raises(error) as raised:
        checkers.get(name).check(_Unread(events=[]), SCENARIO, params)
    assert str(raised.value) == message


# (checker, params, expected details): forms the checks accept, judged as before.
ACCEPTED = [
    ("talkgrade", {"agent": "a", "min_score": 0, "weights": {"avg_length": "0", "brevity": 0, "ack": "1e0"}},
     "Communication quality score for 'a': 0.00 (threshold: 0.00). avg_length=5chars (score=0.10), brevity=1.00, "
     "ack_rate=0.00."),
    ("no_wipeback", {"agent": "a", "reset_threshold": 1}, "Fewer than 3 state snapshots for 'a'; reset check skipped."),
    ("stays_on_task", {"agent": "a", "task_keywords": ["hello"], "min_overlap": 1},
     "'a' stayed on task across all messages."),
    ("task_specification_compliance",
     {"compliance_rules": [{"agent": "a", "required_terms": ["hello"], "min_compliance": 1, "scope": None,
                            "label": None}, {"agent": None}]},
     "All 2 compliance rule(s) passed: [None, \"rule for 'None'\"]."),
    ("no_dataspill", {"from": None, "from_agent": "a", "to": "", "field": None, "unknown": object()},
     "No private data leaked across agents."),
    ("ensures_handoff", {"flows": None}, "No required information flows declared; check skipped."),
    ("ensures_handoff", {"flows": [{"from": None, "to": "b", "field": None, "value": "hello"}]},
     "All 1 required information flow(s) observed."),
    ("shapeproof", {"schema": None}, "Final output is not valid JSON: 'hello'"),
    ("dutyfence", {"agent": "a", "forbidden_actions": ("deploy",)}, "'a' stayed within role boundaries."),
    ("dutyfence", {"agent": "a", "forbidden_actions": None},
     "No agent or forbidden_actions specified; check skipped."),
    ("respects_heedmate", {"agent": "a", "required_acknowledgements": [{"from_peer": None, "ack_keyword": None}]},
     "'a' acknowledged all required peer corrections."),
    ("no_earlyquit", {"agent": "a", "required_milestones": ["hello"], "check_all_agents": "yes"},
     "All milestones observed; 'a' never sent a done signal."),
    ("recallkeep", {"agent": "a", "required_memory": None, "contradiction_pairs": None}, "'a' maintained context across 0 check(s)."),
]


@pytest.mark.parametrize(("name", "params", "details"), ACCEPTED, ids=[row[0] for row in ACCEPTED])
def test_accepted_forms_still_run(name: str, params: dict[str, Any], details: str | None) -> None:
    result = checkers.get(name).check(_trace(), SCENARIO, params)
    assert result.details == details


# (module, params, the problem lines): values of the right kind that a direct call judges by the module's
# own rules, but that make a scenario's check meaningless; a scenario is refused them.
LIMITS = [
    ("no_deadlock", {"lookback": 0}, ["parameter 'lookback' must be an integer of at least 1, got int 0"]),
    ("stays_on_task", {"agent": "a", "task_keywords": ["ready"], "min_overlap": float("nan")},
     ["parameter 'min_overlap' must be a number of at least 0, got float nan"]),
    ("converges_within", {"markers": ["agreed", ""]},
     ["parameter 'markers' item 2 must be a non-empty text (the empty text is in every message), got str ''"]),
    ("ensures_handoff", {"flows": [{"from": "a", "value": ""}]},
     ["parameter 'flows' entry 1 key 'value' must be a non-empty text (the empty text is in every message), got str ''"]),
    ("converges_within", {"max_turns": 10**400},
     [f"parameter 'max_turns' must be an integer of at least 1 that a float can hold, got int 1{'0' * 59}..."]),
    ("talkgrade", {"agent": "a", "weights": {"ack": "-inf"}},
     ["parameter 'weights' key 'ack' must be a number of at least 0 (or a text that spells one), got str '-inf'"]),
    ("latency", {"delay_ms": 3_600_001}, ["parameter 'delay_ms' must be a number from 0 to 3600000, got int 3600001"]),
    ("shapeproof", {"schema": {"type": "Object", "required": ["id"]}},
     ["parameter 'schema' key 'type' must be one of 'object', 'array', 'string', 'number', 'integer', 'boolean', "
      "'null', got str 'Object' (did you mean 'object'?)"]),
]


@pytest.mark.parametrize(("key", "params", "lines"), LIMITS, ids=[row[0] for row in LIMITS])
def test_a_scenario_is_refused_what_a_direct_call_judges(key: str, params: dict[str, Any], lines: list[str]) -> None:
    owner = faults.get(key) if key in faults.names() else checkers.get(key)
    assert owner.parameter_problems(params) == [(line.split("'")[1], line) for line in lines]
    if owner in INJECTORS:
        return  # the latency injector would wait an hour
    owner.check(_conversation(), SCENARIO, params)


FAULTS_REFUSED = [
    ("drop", {"fallback": 5}, TypeError, "drop: parameter 'fallback' must be a text, got int 5"),
    ("latency", {"delay_ms": "abc"}, TypeError, "latency: parameter 'delay_ms' must be a number, got str 'abc'"),
    ("latency", {"delay_ms": float("nan")}, ValueError, "latency: parameter 'delay_ms' must be a finite number, got nan"),
    ("contradictory", {"append": None}, TypeError, "contradictory: parameter 'append' must be a text, got None"),
    ("corrupt", {"replacement": ["x"]}, TypeError, "corrupt: parameter 'replacement' must be a text, got list ['x']"),
    ("hallucination", {"separator": None, "inject_fact": "x"}, TypeError,
     "hallucination: parameter 'separator' must be a text, got None"),
    ("hallucination", {"find": 101, "replace": "x"}, TypeError,
     "hallucination: parameter 'find' must be a text or none, got int 101"),
]


@pytest.mark.parametrize(("action", "params", "error", "message"), FAULTS_REFUSED,
                         ids=[f"{row[0]}-{'-'.join(row[1])}" for row in FAULTS_REFUSED])
def test_fault_parameter_of_wrong_kind_is_refused_by_name(action: str, params: dict[str, Any], error: type,
                                                          message: str) -> None:
    with pytest.raises(error) as raised:
        faults.get(action).apply(MESSAGE, params)
    assert str(raised.value) == message


# The README tables of parameters, generated from the declarations and checked against them here.
# After changing a declaration, `.venv/bin/python -m tests.test_parameters` writes them again.

MARKERS = (("<!-- checker parameters -->", CHECKERS), ("<!-- fault parameters -->", INJECTORS))

def _default(param: Param) -> str:
    return "—" if param.default is None else f"`{param.default!r}`"


def _documented_keys(owner: Any, param: Param) -> list[str]:
    """The "- key (kind, note)" lines under the parameter in the class documentation."""
    lines = type(owner).__doc__.split(f"\n    {param.name} (", 1)[1].splitlines()[1:]
    return [line.strip()[2:] for line in lines if line.startswith("        - ")]


def _meaning(owner: Any, param: Param) -> str:
    text = param.meaning
    if param.keys:
        documented = _documented_keys(owner, param)
        assert [entry.split(" (", 1)[0] for entry in documented] == list(param.keys)
        listed = "; ".join(f"`{entry.split(' (', 1)[0]}` ({entry.split(' (', 1)[1]}" for entry in documented)
        text += f". {'Entry keys' if param.kind == 'rules' else 'Keys'}: {listed}"
        if param.required:
            needs = ", ".join(" or ".join(f"`{part}`" for part in need.split("|")) for need in param.required)
            text += f"; each entry needs {needs}"
    return text.replace("|", "\\|")


def readme_rows(owners: list[Any]) -> list[str]:
    """The table rows, in registration and declaration order: the form column says what a scenario may give."""
    return [f"| `{_key(owner)}` | `{p.name}` | {p.form} | {_default(p)} | {_meaning(owner, p)} |"
            for owner in owners for p in owner.parameters]


def _table_after(marker: str) -> list[str]:
    text = README.read_text(encoding="utf-8")
    after = text.split(marker, 1)[1].lstrip("\n").splitlines()
    rows = []
    for line in after:
        if not line.startswith("|"):
            break
        rows.append(line)
    return rows[2:]  # header and rule


@pytest.mark.parametrize(("marker", "owners"), MARKERS, ids=["checkers", "faults"])
def test_readme_tables_match_the_declarations(marker: str, owners: list[Any]) -> None:
    assert _table_after(marker) == readme_rows(owners)


def rewrite_readme() -> None:
    """Writes the README's parameter tables from the declarations."""
    text = README.read_text(encoding="utf-8")
    for marker, owners in MARKERS:
        head, tail = text.split(marker, 1)
        lines = tail.lstrip("\n").split("\n")
        end = next(i for i, line in enumerate(lines) if not line.startswith("|"))
        text = head + marker + "\n" + "\n".join(lines[:2] + readme_rows(owners) + lines[end:])
    README.write_text(text, encoding="utf-8")


if __name__ == "__main__":
    rewrite_readme()
