"""The replay engine: a recorded trace judged again by a scenario's assertions."""

from __future__ import annotations

import inspect
import logging
from pathlib import Path
from typing import Any

import pytest

from vantrel.properties.base import PropertyChecker, PropertyResult, registry
from vantrel.replay import ReplayEngine
from vantrel.scenario import ScenarioConfig
from vantrel.trace import Trace, TraceEvent


class SpyTrace(Trace):
    """A trace that remembers the cuts asked of it."""

    def __init__(self, events: list[TraceEvent]) -> None:
        super().__init__(events=events)
        self.cuts: list[int] = []

    def snapshot(self, up_to_turn: int) -> Trace:
        self.cuts.append(up_to_turn)
        return super().snapshot(up_to_turn)


def message(turn: int, sender: str, content: str) -> TraceEvent:
    return TraceEvent(type="message", turn=turn, agent=sender,
                      data={"sender": sender, "receiver": "x", "content": content, "metadata": {}})


@pytest.fixture
def agreeing_at_turn_3() -> SpyTrace:
    return SpyTrace([message(1, "a", "hello"), message(2, "b", "working"), message(3, "a", "agreed")])


def scenario(*assertions: dict[str, Any]) -> ScenarioConfig:
    return ScenarioConfig.model_validate({"name": "s", "agents": [{"name": "a"}, {"name": "b"}], "turns": 5,
                                          "assertions": list(assertions)})


def verdicts(results: list[PropertyResult]) -> list[tuple[str, bool]]:
    return [(result.property_name, result.passed) for result in results]


def test_engine_shape() -> None:
    assert str(inspect.signature(ReplayEngine)) == "(trace, scenario)"
    assert str(inspect.signature(ReplayEngine.from_jsonl)) == "(path, scenario)"
    assert str(inspect.signature(ReplayEngine.replay)) == "(self, up_to_turn=None)"
    assert ReplayEngine.__bases__ == (object,)
    assert ReplayEngine.__doc__.startswith("Re-run property checks against a previously recorded trace.")
    assert logging.getLogger("vantrel.replay") is __import__("vantrel.replay").replay.logger


@pytest.mark.parametrize(("up_to_turn", "cuts", "converged"), [(None, [], True), (2, [2], False), (0, [0], False)])
def test_replay_cuts_a_copy_and_keeps_the_whole_trace(agreeing_at_turn_3: SpyTrace, up_to_turn: int | None,
                                                      cuts: list[int], converged: bool) -> None:
    engine = ReplayEngine(agreeing_at_turn_3, scenario({"name": "converges_within"}))
    assert verdicts(engine.replay(up_to_turn)) == [("converges_within", converged)]
    assert agreeing_at_turn_3.cuts == cuts
    assert engine.trace is agreeing_at_turn_3 and len(engine.trace.events) == 3
    assert verdicts(engine.replay()) == [("converges_within", True)]


def test_unknown_checkers_are_skipped_with_one_warning_and_repeats_use_their_own_params(
        agreeing_at_turn_3: SpyTrace, caplog: pytest.LogCaptureFixture) -> None:
    engine = ReplayEngine(trace=agreeing_at_turn_3, scenario=scenario(
        {"name": "converges_within"}, {"name": "never_registered"}, {"name": "no_deadlock"},
        {"name": "converges_within", "params": {"markers": ["not said"]}}))
    with caplog.at_level(logging.DEBUG, logger="vantrel.replay"):
        results = engine.replay(up_to_turn=None)
    assert verdicts(results) == [("converges_within", True), ("no_deadlock", True), ("converges_within", False)]
    warnings = [r for r in caplog.records if r.levelno == logging.WARNING]
    assert len(warnings) == 1 and warnings[0].name == "vantrel.replay"
    assert warnings[0].getMessage().startswith("Skipping unknown property checker during replay: ")
    assert "never_registered" in warnings[0].getMessage()
    debug = [(r.msg, r.args) for r in caplog.records if r.levelno == logging.DEBUG]
    assert debug == [("Replay: %s \u2192 %s", ("converges_within", "PASS")), ("Replay: %s \u2192 %s", ("no_deadlock", "SKIP")),
                     ("Replay: %s \u2192 %s", ("converges_within", "FAIL"))]


def test_no_assertions_give_no_results(agreeing_at_turn_3: SpyTrace) -> None:
    assert ReplayEngine(agreeing_at_turn_3, scenario()).replay() == []


class _ExplodingChecker(PropertyChecker):
    @property
    def name(self) -> str:
        return "explodes"

    def check(self, trace: Trace, scenario: Any, params: dict[str, Any]) -> PropertyResult:
        raise ZeroDivisionError("checker broke")


def test_a_checker_error_ends_the_replay(agreeing_at_turn_3: SpyTrace, monkeypatch: pytest.MonkeyPatch) -> None:
    registry.names()  # the real checkers are filed before the stand-in joins them
    monkeypatch.setitem(registry._entries, "explodes", _ExplodingChecker())
    engine = ReplayEngine(agreeing_at_turn_3, scenario({"name": "no_deadlock"}, {"name": "explodes"}))
    with pytest.raises(ZeroDivisionError, match="checker broke"):
        engine.replay()


def test_from_jsonl_loads_the_recording_and_builds_through_the_class(agreeing_at_turn_3: SpyTrace,
                                                                      tmp_path: Path) -> None:
    class Engine(ReplayEngine):
        pass

    agreeing_at_turn_3.to_jsonl(tmp_path / "run.jsonl")
    engine = Engine.from_jsonl(tmp_path / "run.jsonl", scenario({"name": "converges_within"}))
    assert type(engine) is Engine and engine.trace.events == agreeing_at_turn_3.events
    assert verdicts(engine.replay(2)) == [("converges_within", False)]
    with pytest.raises(FileNotFoundError):
        ReplayEngine.from_jsonl(tmp_path / "missing.jsonl", scenario())
    with pytest.raises(OSError, match="not a regular file"):
        ReplayEngine.from_jsonl("/dev/zero", scenario())


@pytest.mark.parametrize("given", [{"name": "s", "agents": []}, None, "scenario.yaml"])
def test_from_jsonl_refuses_a_scenario_that_is_no_scenario_config_at_once(tmp_path: Path, given: Any) -> None:
    with pytest.raises(TypeError, match=r"needs the scenario as a ScenarioConfig \(from "
                                         r"vantrel\.scenario\.load_scenario\), got "):
        ReplayEngine.from_jsonl(tmp_path / "never_read.jsonl", given)


@pytest.mark.parametrize(("up_to_turn", "error", "message"), [
    (-1, ValueError, "up_to_turn must be 0 or more, got -1"),
    ("3", TypeError, "up_to_turn must be an integer or None, got str"),
    (True, TypeError, "up_to_turn must be an integer or None, got bool"),
])
def test_a_cut_below_zero_or_not_a_turn_is_refused(agreeing_at_turn_3: SpyTrace, up_to_turn: Any,
                                                    error: type, message: str) -> None:
    with pytest.raises(error, match=f"^{message}$"):
        ReplayEngine(agreeing_at_turn_3, scenario({"name": "converges_within"})).replay(up_to_turn)
    assert agreeing_at_turn_3.cuts == []


def test_a_run_an_agent_ended_replays_to_the_same_failed_verdicts(tmp_path: Path) -> None:
    from vantrel.adapters.raw import RawAgent
    from vantrel.engine import SimulationEngine

    def tired(msg: dict, state: dict) -> str:
        if msg["turn"] == 3:
            raise RuntimeError("out of tokens")
        return "agreed"

    played = scenario({"name": "converges_within"}, {"name": "no_deadlock"}, {"name": "respects_heedmate"})
    played.runs = 1
    engine = SimulationEngine([RawAgent("a", tired), RawAgent("b", tired)], played)
    (trace,) = engine.run()
    live = [(r.property_name, r.passed, r.details) for r in engine.judge(trace).values()]
    trace.to_jsonl(tmp_path / "run_001.jsonl")
    replayed = ReplayEngine.from_jsonl(tmp_path / "run_001.jsonl", played).replay()
    assert [(r.property_name, r.passed, r.details) for r in replayed] == live
    assert all(not passed and "RuntimeError: out of tokens" in details for _, passed, details in live)
    # Cut before the failure, the run is judged on what happened until then.
    assert verdicts(ReplayEngine.from_jsonl(tmp_path / "run_001.jsonl", played).replay(2))[0] == ("converges_within", True)


#: A run saved before starting states were recorded: its first snapshot is the one after turn 1.
WITHOUT_STARTING_STATES = "\n".join([
    '{"type": "message", "turn": 1, "agent": "a", "data": {"sender": "a", "receiver": "b", "content": "hi"}}',
    '{"type": "state_change", "turn": 1, "agent": "a", "data": {"state": {"k": 1}}}',
    '{"type": "state_change", "turn": 3, "agent": "a", "data": {"state": {"k": 1, "j": 2, "i": 3}}}',
    '{"type": "state_change", "turn": 5, "agent": "a", "data": {"state": {"k": 1}}}',
]) + "\n"


def test_a_trace_saved_without_starting_states_replays_as_before(tmp_path: Path) -> None:
    path = tmp_path / "run_001.jsonl"
    path.write_text(WITHOUT_STARTING_STATES)
    (result,) = ReplayEngine.from_jsonl(path, scenario({"name": "no_wipeback", "params": {"agent": "a"}})).replay()
    assert (result.passed, result.details) == (False, "Conversation reset detected for 'a' at turn 5: state "
                                                      "similarity to initial = 1.00, to previous = 0.33.")
