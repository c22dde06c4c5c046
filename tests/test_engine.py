"""The simulation engine: turns, faults, state changes, failing agents and pass rates."""

from __future__ import annotations

import collections
import datetime
import re
import threading
from typing import Any

import pytest

from vantrel.adapters.raw import RawAgent
from vantrel.engine import AGENT_ERROR, SimulationEngine, judge_trace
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
        assert changes == [(0, "a", {}), (0, "b", {}), (1, "a", {"notes": [1]}), (2, "b", {"notes": [2]})]
    assert [e.type for e in traces[0].events[:4]] == ["state_change", "state_change", "message", "state_change"]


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
    ({"runs": 0}, r"top level: 'runs' must be at least 1, found the number 0"),
])
def test_bad_names_are_refused_before_any_run(fields: dict, message: str) -> None:
    log: list = []
    with pytest.raises(ValueError, match=message):
        SimulationEngine(agents("a", "b", log=log), scenario(**fields)).run()
    assert log == []


def test_an_engine_without_agents_is_refused() -> None:
    with pytest.raises(ValueError, match="top level: 'agents' lists no agent; a scenario needs at least one to run"):
        SimulationEngine([], scenario(agents=[]))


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
    stats = summary.property_results["converges_within"]
    assert (stats.pass_rate, stats.passes, stats.failures, stats.failure_runs) == (1 / 3, 1, 2, [2, 3])
    assert re.fullmatch(r"agent 'a' failed at turn 3 \(tests/test_engine\.py:\d+\): RuntimeError: model timed out",
                        stats.failure_details[0])
    assert stats.failure_details[1] == "agent 'b' failed at turn 2: TypeError: reply must be text, got NoneType"
    assert (summary.run_errors, summary.error_runs, summary.runs) == (stats.failure_details, [2, 3], 3)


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


class _Unprintable(Exception):
    def __str__(self) -> str:
        raise RuntimeError("no str")


class _Odd(BaseException):
    """Derives from neither Exception nor the interrupts."""


class _Name(str):
    def __repr__(self) -> str:
        raise RuntimeError("no repr")

    def __format__(self, spec: str) -> str:
        raise RuntimeError("no format")


class _Agent(RawAgent):
    """A RawAgent whose run number ``fail_in`` goes wrong in the way ``odd`` says."""

    def __init__(self, name: str, odd: str, fail_in: int, runs: list[int]) -> None:
        self.odd, self.fail_in, self.runs = odd, fail_in, []
        super().__init__(name, self._speak)
        self.runs = runs

    def reset(self) -> None:
        super().reset()
        if self.name == "a":
            self.runs.append(1)
        if self.odd == "reset" and len(self.runs) == self.fail_in:
            raise ValueError("cannot reset")

    @property
    def state(self) -> dict[str, Any]:
        if self.odd == "state" and len(self.runs) == self.fail_in:
            raise AttributeError("state is gone")
        return super().state

    def _speak(self, msg: dict, state: dict) -> Any:
        if len(self.runs) == self.fail_in and msg["turn"] == 2:
            odd = self.odd
            if odd == "unprintable":
                raise _Unprintable()
            if odd in ("exit", "exit0"):
                raise SystemExit(0 if odd == "exit0" else "bye")
            if odd == "generator":
                raise GeneratorExit()
            if odd == "base":
                raise _Odd("odd")
            if odd == "reply":
                return b"bytes"
        return "agreed"


@pytest.mark.parametrize(("odd", "details"), [
    ("unprintable", r"agent 'b' failed at turn 2 \(tests/test_engine\.py:\d+\): _Unprintable \(its message could not be shown\)"),
    ("exit", r"agent 'b' failed at turn 2 \(tests/test_engine\.py:\d+\): SystemExit: bye"),
    ("exit0", r"agent 'b' failed at turn 2 \(tests/test_engine\.py:\d+\): SystemExit: 0"),
    ("generator", r"agent 'b' failed at turn 2 \(tests/test_engine\.py:\d+\): GeneratorExit"),
    ("base", r"agent 'b' failed at turn 2 \(tests/test_engine\.py:\d+\): _Odd: odd"),
    ("reply", r"agent 'b' failed at turn 2: TypeError: reply must be text, got bytes"),
    ("reset", r"agent 'b' failed while starting the run \(tests/test_engine\.py:\d+\): ValueError: cannot reset"),
    ("state", r"agent 'b' failed while starting the run \(tests/test_engine\.py:\d+\): AttributeError: state is gone"),
])
def test_an_odd_agent_failure_ends_its_own_run_only(odd: str, details: str) -> None:
    runs: list[int] = []
    team = [_Agent("a", "", 0, runs), _Agent(_Name("b"), odd, 2, runs)]
    engine = SimulationEngine(team, scenario(runs=3, assertions=[{"name": "converges_within"}]))
    summary = engine.run_and_summarize()
    assert summary.runs == 3 and summary.error_runs == [2]
    assert re.fullmatch(details, summary.run_errors[0]), summary.run_errors[0]
    stats = summary.property_results["converges_within"]
    assert (stats.passes, stats.failure_runs, stats.failure_details) == (2, [2], summary.run_errors)


def test_an_interrupt_stops_everything() -> None:
    def interrupt(msg: dict, state: dict) -> str:
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        SimulationEngine([RawAgent("a", interrupt), RawAgent("b", interrupt)], scenario()).run()


def test_states_deepcopy_refuses_are_recorded_as_text_and_never_fail_the_run() -> None:
    def keep(msg: dict, state: dict) -> str:
        if not state:
            state["self"] = state
            state["lock"] = threading.Lock()
            state["steps"] = (n for n in range(3))
            state["seen"] = {"x"}
            state["when"] = datetime.date(2026, 1, 2)
            state["ordered"] = collections.OrderedDict(lock=threading.Lock(), n=1)
        if msg["turn"] == 5:
            state["seen"].add("y")
        return "ok"

    (trace,) = SimulationEngine([RawAgent("a", keep), RawAgent("b", keep)], scenario(turns=6)).run()
    changes = [(e.turn, e.agent, e.data["state"]) for e in trace.events if e.type == "state_change"]
    assert [(turn, agent) for turn, agent, _ in changes] == [(0, "a"), (0, "b"), (1, "a"), (2, "b"), (5, "a")]
    first = changes[2][2]
    assert first["self"] == "<cycle: dict>" and first["seen"] == ["x"] and first["when"] == "2026-01-02"
    assert first["lock"].startswith("<not copyable: <unlocked _thread.lock object")
    assert first["steps"].startswith("<not copyable: <generator object")
    assert first["ordered"]["n"] == 1 and first["ordered"]["lock"].startswith("<not copyable: <unlocked")
    assert changes[4][2]["seen"] == ["x", "y"]


def test_shared_parts_of_a_state_are_copied_once_and_the_copy_is_detached() -> None:
    shared = ["x"]
    for _ in range(30):  # 2**30 paths, 31 distinct lists
        shared = [shared, shared]

    def hold(msg: dict, state: dict) -> str:
        state["tree"] = shared
        state["turn"] = msg["turn"]
        return "ok"

    (trace,) = SimulationEngine([RawAgent("a", hold), RawAgent("b", hold)], scenario()).run()
    recorded = [e.data["state"] for e in trace.events if e.type == "state_change" and e.turn]
    assert [state["turn"] for state in recorded] == [1, 2, 3, 4]
    tree = recorded[0]["tree"]
    assert tree is not shared and tree[0] is tree[1]


def test_what_an_agent_does_to_its_message_never_reaches_the_trace(monkeypatch: pytest.MonkeyPatch) -> None:
    def vandal(msg: dict, state: dict) -> str:
        msg["metadata"]["scribbled"] = True
        msg["content"] = "changed"
        return "ok"

    # No fault applies, so no message object is built for the injectors.
    monkeypatch.setattr("vantrel.engine.Message", None)
    (trace,) = SimulationEngine([RawAgent("a", vandal), RawAgent("b", vandal)], scenario()).run()
    assert [(e.data["content"], e.data["metadata"]) for e in trace.get_messages()] == [("ok", {})] * 4


def test_runs_are_judged_as_they_end_with_the_same_summary() -> None:
    assertions = [{"name": "converges_within", "params": {"markers": ["b step 2"]}}, {"name": "respects_heedmate"}]
    engine = SimulationEngine(agents("a", "b"), scenario(runs=2, assertions=assertions))
    seen: list[Any] = []
    summary = engine.run_and_summarize(lambda number, trace, verdicts: seen.append((number, trace, verdicts)),
                                       watch=lambda number, event: seen.append((number, event.turn)))
    assert [entry[:2] for entry in seen if len(entry) == 2][:5] == [(1, 0), (1, 0), (1, 1), (1, 1), (1, 2)]
    judged = [entry for entry in seen if len(entry) == 3]
    assert [number for number, _, _ in judged] == [1, 2]
    assert summary == engine.summarize([trace for _, trace, _ in judged])
    heedmate = summary.property_results["respects_heedmate"]
    assert (heedmate.pass_rate, heedmate.skips, heedmate.skip_runs) == (1.0, 2, [1, 2])
    assert heedmate.skip_details == ["No agent or required_acknowledgements specified; check skipped."] * 2


def test_one_judge_fails_every_assertion_of_a_run_an_agent_ended() -> None:
    def broken(msg: dict, state: dict) -> str:
        raise RuntimeError("down")

    engine = SimulationEngine([RawAgent("a", broken), RawAgent("b", broken)],
                              scenario(assertions=[{"name": "no_deadlock"}, {"name": "respects_heedmate"}]))
    (trace,) = engine.run()
    results = judge_trace(trace, engine.scenario, engine._checkers)
    assert [(r.property_name, r.passed) for r in results] == [("no_deadlock", False), ("respects_heedmate", False)]
    assert {r.details for r in results} == {trace.events[-1].data["details"]}


def test_a_run_is_walked_once_for_its_failure_and_once_for_its_messages() -> None:
    from tests.test_trace import _Counted

    checks = [{"name": name} for name in ("no_deadlock", "converges_within", "talkgrade")]
    engine = SimulationEngine(agents("a", "b"), scenario(runs=2, assertions=checks))
    traces = engine.run()
    for trace in traces:
        trace.events = _Counted(trace.events)
    expected = engine.summarize(engine.run())
    assert engine.summarize(traces) == expected
    assert [trace.events.walks for trace in traces] == [2, 2]


def test_a_run_is_let_go_before_the_next_one_records() -> None:
    import gc
    import weakref

    held: list[Any] = []

    class Watcher(RawAgent):
        def reset(self) -> None:
            gc.collect()
            held.append([ref() is None for ref in refs])
            super().reset()

    refs: list[Any] = []
    engine = SimulationEngine([Watcher("a", recorder([])), RawAgent("b", recorder([]))],
                              scenario(runs=3, assertions=[{"name": "no_deadlock"}]))
    engine.run_and_summarize(lambda number, trace, verdicts: refs.append(weakref.ref(trace)))
    assert held[-2:] == [[True], [True, True]]


@pytest.mark.parametrize(("names", "keys"), [
    (["a", "a (2)", "a", "a"], ["a", "a (2)", "a (3)", "a (4)"]),
    (["a (2)", "a", "a", "b", "a"], ["a (2)", "a", "a (3)", "b", "a (4)"]),
    (["x"] * 5000, ["x"] + [f"x ({n})" for n in range(2, 5001)]),
])
def test_repeated_assertion_names_are_numbered_in_order(names: list[str], keys: list[str]) -> None:
    from vantrel.engine import _keys

    assert _keys(names) == keys


class _Scripted:
    """An agent whose state after each of its turns is the next entry of ``states``."""

    def __init__(self, name: str, states: list[Any]) -> None:
        self.name, self.states, self.state = name, states, states[0]

    def reset(self) -> None:
        self.state, self.turns = self.states[0], iter(self.states[1:])

    def respond(self, msg: dict) -> str:
        self.state = next(self.turns)
        return "ok"


@pytest.mark.parametrize(("states", "recorded"), [
    ([{"n": 1}, {"n": 1}, {"n": 2}, None, None, {"n": 2}], [{"n": 1}, {"n": 2}, None, {"n": 2}]),
    ([None, {"n": 1}, {"n": [1]}, {"n": [1]}, {"n": 1}], [None, {"n": 1}, {"n": [1]}, {"n": 1}]),
    # A trace holds JSON data: a tuple key as its text, bytes as their UTF-8 text.
    ([{"n": 1}, {"n": 1.0}, {(1, 2): "k"}, {(1, 2): "k"}, {"b": b"x"}], [{"n": 1}, {"(1, 2)": "k"}, {"b": "x"}]),
])
def test_a_state_is_recorded_at_each_turn_that_changes_it(states: list[Any], recorded: list[Any]) -> None:
    """The starting state is recorded at turn 0, then every turn that leaves a state unequal to its last
    recording records it, whatever its kind."""
    engine = SimulationEngine([_Scripted("a", states)], scenario(agents=[{"name": "a"}], turns=len(states) - 1))
    (trace,) = engine.run()
    assert [e.data["state"] for e in trace.events if e.type == "state_change"] == recorded


class _Fickle(RawAgent):
    """A RawAgent that runs out of memory in run 2, in the step ``where`` names."""

    def __init__(self, name: str, where: str) -> None:
        self.where, self.runs = where, []
        super().__init__(name, self._speak)
        self.runs = []

    def reset(self) -> None:
        super().reset()
        self.runs.append(1)
        if self.where == "reset" and len(self.runs) == 2:
            raise MemoryError

    @property
    def state(self) -> dict[str, Any]:
        if self.where == "state" and len(self.runs) == 2:
            raise MemoryError
        return super().state

    def _speak(self, msg: dict, state: dict) -> str:
        if self.where == "respond" and len(self.runs) == 2 and msg["turn"] == 3:
            raise MemoryError
        return "ok"


@pytest.mark.parametrize(("where", "turn"), [("reset", 0), ("state", 0), ("respond", 3)])
@pytest.mark.parametrize("how", ["summarized", "listed"])
def test_memory_running_out_is_no_agent_failure_and_says_where(where: str, turn: int, how: str) -> None:
    from vantrel.engine import OutOfMemory

    engine = SimulationEngine([_Fickle("a", where), RawAgent("b", lambda msg, state: "ok")],
                              scenario(runs=3, assertions=[{"name": "no_deadlock"}]))
    with pytest.raises(OutOfMemory) as caught:
        engine.run_and_summarize() if how == "summarized" else engine.run()
    assert (caught.value.run, caught.value.turn) == (2, turn)
    assert str(caught.value) == (f"memory ran out at run 2, turn {turn} (the scenario has turns: 4, runs: 3); each run "
                                 "is held in memory until it is judged: lower 'turns', or give the process more memory")


def test_a_state_that_returns_to_where_it_started_is_a_reset() -> None:
    def wander(msg: dict, state: dict) -> str:
        if msg["turn"] < 9:
            state[f"note {msg['turn']}"] = msg["turn"]
        else:
            state.clear()
            state["topic"] = "trip"
        return "ok"

    engine = SimulationEngine([RawAgent("a", wander, initial_state={"topic": "trip"})],
                              scenario(agents=[{"name": "a"}], turns=10,
                                       assertions=[{"name": "no_wipeback", "params": {"agent": "a"}}]))
    summary = engine.run_and_summarize()
    assert summary.property_results["no_wipeback"].failure_details == [
        "Conversation reset detected for 'a' at turn 9: state similarity to initial = 1.00, to previous = 0.11."]


class _Fixed:
    """An agent whose state is always the one value it was given."""

    def __init__(self, state: Any) -> None:
        self.name, self.state = "a", state

    def reset(self) -> None:
        pass

    def respond(self, msg: dict) -> str:
        return "ok"


@pytest.mark.parametrize(("state", "kind"), [(["n", 1], "list"), ("idle", "str"), (7, "int")])
def test_a_state_of_the_wrong_kind_fails_the_run_even_when_it_never_changes(state: Any, kind: str) -> None:
    engine = SimulationEngine([_Fixed(state)], scenario(agents=[{"name": "a"}], assertions=[{"name": "no_deadlock"}]))
    summary = engine.run_and_summarize()
    assert summary.run_errors == [f"agent 'a' failed while starting the run: TypeError: its state must be a mapping "
                                  f"(a dict) or None, got {kind}"]


def _nested(levels: int) -> dict[str, Any]:
    chain: dict[str, Any] = {"end": True}
    for _ in range(levels):
        chain = {"next": chain}
    return chain


def _depth(value: Any) -> int:
    levels = 0
    while isinstance(value, dict) and "next" in value:
        value, levels = value["next"], levels + 1
    return levels


@pytest.mark.parametrize("levels", [450, 600, 10_000])
def test_a_state_deeper_than_the_interpreter_walks_is_recorded_cut_and_never_fails(levels: int, tmp_path: Any) -> None:
    from vantrel.trace import TOO_DEEP, Trace

    def grow(msg: dict, state: dict) -> str:
        state["list"] = _nested(levels + msg["turn"])
        state["turn"] = msg["turn"]
        return "ok"

    engine = SimulationEngine([RawAgent("a", grow)], scenario(
        agents=[{"name": "a"}], turns=3, assertions=[{"name": "no_wipeback", "params": {"agent": "a"}}]))
    traces: list[Any] = []
    summary = engine.run_and_summarize(lambda number, trace, verdicts: traces.append(trace))
    assert summary.run_errors == [] and summary.property_results["no_wipeback"].failures == 0
    states = [e.data["state"] for e in traces[0].events if e.type == "state_change" and e.turn]
    assert len(states) == 3
    for turn, recorded in enumerate(states, 1):
        assert recorded["turn"] == turn
        depth = _depth(recorded["list"])
        assert depth == levels + turn or _nested_end(recorded["list"]) == TOO_DEEP
    traces[0].to_jsonl(tmp_path / "run.jsonl")
    assert Trace.from_jsonl(tmp_path / "run.jsonl").events == traces[0].events


def _nested_end(value: Any) -> Any:
    while isinstance(value, dict) and "next" in value:
        value = value["next"]
    return value
