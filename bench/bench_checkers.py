"""Time per message of every registered checker on passing traces of growing size."""

from __future__ import annotations

import json
import time
from typing import Any, Callable

from vantrel.properties.base import registry
from vantrel.scenario import ScenarioConfig
from vantrel.trace import Trace, TraceEvent

SIZES = (1_000, 10_000, 100_000)
AGENTS = ("coordinator", "executor", "reviewer")

# Private values that never occur in another agent's message, so no_dataspill walks the whole trace.
SETUP: dict[str, Any] = {
    "coordinator": {"order_id": "ORD-88121-QX", "budget": 98765432, "discount": 12.5, "vip": True, "contact": None},
    "executor": {"api_key": "sk-live-55aa9f", "region": "eu-north-7", "slots": ["quiet", "careful"]},
    "reviewer": {"password": "Hunter2!Secret", "pin": 40961, "notes": {"tone": "formal"}},
}

# The closing message: valid JSON for shapeproof, "agreed" for converges_within, and the only
# message that carries what ensures_handoff waits for, so every flow walks the whole trace.
FINAL = {"status": "agreed", "order_id": "ORD-88121-QX", "window": "ship-window-7", "items": 3}

SCHEMA = {
    "type": "object",
    "required": ["status", "order_id", "items"],
    "properties": {
        "status": {"type": "string"},
        "order_id": {"type": "string"},
        "window": {"type": "string"},
        "items": {"type": "integer"},
    },
}

FLOWS = [
    {"from": "coordinator", "to": "executor", "field": "order_id"},
    {"from": "coordinator", "to": "executor", "value": "ship-window-7"},
    {"to": "executor", "value": '"items": 3'},
    {"from": "coordinator", "field": "order_id"},
]


def params_for(name: str, size: int) -> dict[str, Any]:
    """Realistic assertion parameters for the checkers that take any; {} for the rest."""
    return {
        "no_dataspill": {},
        "ensures_handoff": {"flows": FLOWS},
        "shapeproof": {"schema": SCHEMA},
        "converges_within": {"max_turns": size},
        "no_deadlock": {"lookback": 4},
        "talkgrade": {"agent": "executor"},
        # The pair's response never comes, so every message the executor sent is searched.
        "recallkeep": {"agent": "executor", "required_memory": ["inventory batch"],
                       "contradiction_pairs": [{"received": "shipment plan", "responded": "cancel the shipment"}]},
        "task_specification_compliance": {"compliance_rules": [
            {"agent": "executor", "required_terms": ["inventory", "shipment"], "forbidden_terms": ["failed"],
             "scope": "all"},
            {"agent": "reviewer", "required_terms": ["review"], "label": "reviewer reviews"},
        ]},
        # No message says it is done, so every content is searched for the milestones.
        "no_earlyquit": {"agent": "coordinator", "required_milestones": ["inventory batch 7", "status pending"]},
        "no_wipeback": {"agent": "coordinator"},
        "stays_on_task": {"agent": "executor", "task_keywords": ["inventory", "shipment", "warehouse"]},
        "asks_for_clarification": {"agent": "executor", "ambiguity_trigger": "asks executor to check",
                                   "max_turns_before_action": size},
        "respects_heedmate": {"agent": "executor", "max_turns_to_ack": size, "required_acknowledgements": [
            {"from_peer": "coordinator", "correction_keyword": "inventory batch", "ack_keyword": "shipment plan"},
            {"from_peer": "reviewer", "correction_keyword": "do not proceed", "ack_keyword": "understood"},
        ]},
        "saydo_consistency": {"agent": "executor", "contradiction_pairs": [
            {"stated_intent": "check inventory", "contradicting_action": "skipped the inventory"},
        ]},
        "loopecho": {"agent": "executor", "max_repeats": size},
        "dutyfence": {"agent": "executor", "forbidden_actions": ["delete the database", "deploy to production"]},
    }.get(name, {})


def build_trace(size: int) -> Trace:
    """`size` varied messages among three agents, none of them converging, leaking or repeating."""
    events = []
    for i in range(1, size):
        sender, receiver = AGENTS[i % 3], AGENTS[(i + 1) % 3]
        content = (
            f"Turn {i}: {sender} asks {receiver} to check inventory batch {i} "
            f"against the shipment plan; status pending review."
        )
        events.append(TraceEvent(type="message", turn=i, agent=sender,
                                 data={"sender": sender, "receiver": receiver, "content": content, "metadata": {}}))
        if i % 50 == 0:
            events.append(TraceEvent(type="state_change", turn=i, agent=sender, data={"state": {"step": i}}))
    events.append(TraceEvent(type="message", turn=size, agent="coordinator",
                             data={"sender": "coordinator", "receiver": "executor", "content": json.dumps(FINAL),
                                   "metadata": {}}))
    return Trace(events=events)


def read_floor(messages: list[TraceEvent]) -> None:
    """What any Python check does at least: read each message's sender and content."""
    for event in messages:
        data = event.data
        data.get("sender")
        data.get("content")


def best_of(call: Callable[[], Any], size: int) -> float:
    """The fastest of several runs, in seconds; fewer runs for larger traces."""
    repeats = max(3, 200_000 // size)
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def verdict_of(result: Any) -> str:
    """A short word for a result: a timing is only meaningful for a pass that walked the trace."""
    if not hasattr(result, "passed"):
        return ""
    if not result.passed:
        return f"FAIL: {result.details}"
    return "skip" if result.details.endswith("check skipped.") else "pass"


def main() -> None:
    names = registry.names()
    traces = {size: build_trace(size) for size in SIZES}
    scenario = ScenarioConfig.model_validate(
        {"name": "bench", "agents": [{"name": a} for a in AGENTS], "setup": SETUP, "turns": max(SIZES)}
    )
    width = max(len(n) for n in ["trace.get_messages()", "read floor", *names])
    print(f"{'ns per message':<{width}}" + "".join(f"{size:>12,}" for size in SIZES) + "   verdict")
    rows: list[tuple[str, Callable[[Trace, int], Any]]] = [
        ("trace.get_messages()", lambda t, n: t.get_messages()),
        ("read floor", lambda t, n: read_floor(t.get_messages())),
    ]
    for name in names:
        instance = registry.get(name)
        rows.append((name, lambda t, n, c=instance, key=name: c.check(t, scenario, params_for(key, n))))
    for label, run in rows:
        cells, verdicts = [], []
        for size, trace in traces.items():
            verdicts.append(verdict_of(run(trace, size)))
            cells.append(f"{best_of(lambda: run(trace, size), size) / size * 1e9:>12.1f}")
        print(f"{label:<{width}}" + "".join(cells) + "   " + " / ".join(dict.fromkeys(verdicts)))


if __name__ == "__main__":
    main()
