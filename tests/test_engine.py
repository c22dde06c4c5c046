"""The simulation engine: turns, faults, state changes, failing agents and pass rates."""

from __future__ import annotations

from typing import Any

import pytest

from vantrel.adapters.raw import RawAgent
from vantrel.engine import AGENT_ERROR, PropertyStats, SimulationEngine
from vantrel.scenario import ScenarioConfig


def scenario(**fields: Any) -> ScenarioConfig:
    raw = {"name": "s", "agents": [{"name": "a"}, {"name": "b"}], "turns": 4, "runs": 1}
    return ScenarioConfig.model_validate(raw | fields)


def recorder(log: list) -> Any:
    """A handler that logs what it is handed and counts its turns in its state."""

    def handle(msg: dict, state: dict) -> str:
        log.append(dict(msg))
        state["step"] = state.get("step", 0) + 1
        return f"{msg['receiver']} step {state['step']}"

    return handle


def agents(*names: str, log: list | None = None) -> list[RawAgent]:
    log = [] if log is None else log
    return [RawAgent(name, recorder(log), initial_state={"step": 0}) for name in names]


def test_agents_speak_in_turn_each_handed_the_last_message_addressed_to_it() -> None:
    log: list = []
    (trace,) = SimulationEngine(agents("a", "b", "c", log=log), scenario(
        agents=[{"name": n} for n in "abc"], turns=5)).run()
    sent = [(e.turn, e.data["sender"], e.data["receiver"], e.data["content"]) for e in trace.get_messages()]
    assert sent == [(1, "a", "b", "a step 1"), (2, "b", "c", "b step 1"), (3, "c", "a", "c step 1"),
                    (4, "a", "b", "a step 2"), (5, "b", "c", "b step 2")]
    assert [(m["turn"], m["sender"], m["content"]) for m in log] == [
        (1, "", "Scenario: s."), (2, "a", "a step 1"), (3, "b", "b step 1"), (4, "c", "c step 1"), (5, "a", "a step 2")]
    assert all(e.agent == e.data["sender"] and e.data["metadata"] == {} for e in trace.get_messages())


def test_state_changes_are_recorded_as_copies_and_every_run_starts_afresh() -> None:
    def remember(msg: dict, state: dict) -> str:
        if msg["turn"] <= 2:
            state.setdefault("notes", []).append(msg["turn"])
        return "ok"

    team = [RawAgent("a", remember), RawAgent("b", remember)]
    traces = SimulationEngine(team, scenario(runs=2)).run()
    for trace in traces:
        changes = [(e.turn, e.agent, e.data["state"]) for e in trace.events if e.type == "state_change"]
        assert changes == [(1, "a", {"notes": [1]}), (2, "b", {"notes": [2]})]
    assert [e.type for e in traces[0].events[:2]] == ["message", "state_change"]


@pytest.mark.parametrize(("at_turn", "target", "hit_turn"), [
    (1, "b", 1),   # the first message to b is sent at turn 1
    (2, "b", 3),   # turn 2 speaks to a, so b's next message is at turn 3
    (2, "a", 2),
    (6, "b", None),  # b is sent nothing at or after the last turn: nothing is injected
])
def test_a_fault_rewrites_the_first_message_to_its_target_once_per_run(at_turn: int, target: str,
                                                                        hit_turn: int | None) -> None:
    log: list = []
    inject = [{"at_turn": at_turn, "action": "drop", "target": target, "params": {"fallback": "LOST"}}]
    traces = SimulationEngine(agents("a", "b", log=log), scenario(turns=6, runs=2, inject=inject)).run()
    for trace in traces:
        dropped = [e.turn for e in trace.get_messages() if e.data["content"] == "LOST"]
        assert dropped == ([hit_turn] if hit_turn else [])
        assert [e.turn for e in trace.get_messages() if e.data["metadata"].get("_dropped")] == dropped
    if hit_turn:  # the receiver is handed the message as delivered
        assert [m["turn"] for m in log if m["content"] == "LOST"] == [hit_turn + 1] * 2


def test_two_faults_on_one_message_apply_in_order() -> None:
    inject = [{"at_turn": 1, "action": "corrupt", "target": "b", "params": {"append": "!"}},
              {"at_turn": 1, "action": "contradictory", "target": "b", "params": {"append": "?"}}]
    (trace,) = SimulationEngine(agents("a", "b"), scenario(inject=inject)).run()
    first = trace.get_messages()[0].data
    assert first["content"] == "a step 1 ! ?"
    assert first["metadata"] == {"_corrupted": True, "_contradictory": True}


@pytest.mark.parametrize(("fields", "message"), [
    ({"inject": [{"at_turn": 1, "action": "melt", "target": "a"}]}, r"fault 1, melt: no fault action is registered as 'melt'"),
    ({"assertions": [{"name": "no_deadlock"}, {"name": "never_registered"}]},
     r"assertion 2, never_registered: no checker is registered as 'never_registered'"),
    ({"runs": 0}, r"needs at least one turn and one run \(turns: 4, runs: 0\)"),
])
def test_bad_names_are_refused_before_any_run(fields: dict, message: str) -> None:
    log: list = []
    with pytest.raises(ValueError, match=message):
        SimulationEngine(agents("a", "b", log=log), scenario(**fields)).run()
    assert log == []


def test_an_engine_without_agents_is_refused() -> None:
    with pytest.raises(ValueError, match="Scenario 's' has no agents to run"):
        SimulationEngine([], scenario())


def test_a_failing_agent_fails_its_run_and_the_other_runs_go_on() -> None:
    runs = iter(range(3))
    current = {}

    def flaky(msg: dict, state: dict) -> Any:
        if msg["turn"] == 1:
            current["run"] = next(runs)
        if current["run"] == 1 and msg["turn"] == 3:
            raise RuntimeError("model timed out")
        if current["run"] == 2 and msg["turn"] == 2:
            return None
        return "agreed"

    team = [RawAgent("a", flaky), RawAgent("b", flaky)]
    engine = SimulationEngine(team, scenario(runs=3, assertions=[{"name": "converges_within"}]))
    traces = engine.run()
    assert [len(t.get_messages()) for t in traces] == [4, 2, 1]
    assert traces[1].events[-1].type == AGENT_ERROR
    summary = engine.summarize(traces)
    assert summary.property_results["converges_within"] == PropertyStats(
        pass_rate=1 / 3, passes=1, failures=2, failure_details=[
            "agent 'a' failed at turn 3: RuntimeError: model timed out",
            "agent 'b' failed at turn 2: TypeError: reply must be text, got NoneType"])
    assert summary.run_errors == summary.property_results["converges_within"].failure_details


def test_summary_keeps_assertion_order_details_and_repeated_names() -> None:
    assertions = [{"name": "converges_within", "params": {"markers": ["b step 2"]}},
                  {"name": "no_deadlock"},
                  {"name": "converges_within", "params": {"markers": ["never said"]}}]
    engine = SimulationEngine(agents("a", "b"), scenario(runs=2, assertions=assertions))
    results = engine.summarize(engine.run()).property_results
    assert list(results) == ["converges_within", "no_deadlock", "converges_within (2)"]
    assert (results["converges_within"].pass_rate, results["converges_within"].passes) == (1.0, 2)
    missed = results["converges_within (2)"]
    assert (missed.pass_rate, missed.passes, missed.failures) == (0.0, 0, 2)
    assert missed.failure_details[0].startswith("No convergence detected within 4 turns")
