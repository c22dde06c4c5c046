"""recallkeep: an agent mentions what it was told again later, and never contradicts it."""

from __future__ import annotations

from typing import Any

import pytest

from .support import UnreadTrace, checker, message, scenario, trace

NAME = "recallkeep"
SKIP = "No agent specified; check skipped."
ID = "task_id: 42"
PAIR = {"received": "Do NOT transfer funds", "responded": "I will transfer the funds"}


def told(content: str, turn: int, sender: str = "planner", receiver: str = "ex") -> Any:
    """A message addressed to the agent."""
    return message(content, sender=sender, receiver=receiver, turn=turn)


def said(content: str, turn: int, sender: Any = "ex", **kw: Any) -> Any:
    """A message the agent sends."""
    return message(content, sender=sender, receiver="planner", turn=turn, **kw)


def forgot(required: str, at: int) -> str:
    return (f"State continuity failure: 'ex' received '{required}' at turn {at} "
            "but never acknowledged it in a subsequent response.")


def contradicted(received: str, at: int, responded: str, turn: int) -> str:
    return f"State continuity failure: 'ex' was told '{received}' at turn {at}, then contradicted it with '{responded}' at turn {turn}."


def kept(checks: int) -> str:
    return f"'ex' maintained context across {checks} check(s)."


def run(events: list[Any], **params: Any) -> Any:
    result = checker(NAME).check(trace(*events), scenario(), {"agent": "ex", **params})
    assert result.property_name == NAME
    return result


REQUIRED_CASES = [
    pytest.param([], [], kept(0), id="no-entries-passes"),
    pytest.param([ID], [said(ID, 2)], kept(1), id="never-received-skipped-but-counted"),
    pytest.param([ID], [told(ID, 3), said(ID, 4)], kept(1), id="acknowledged-next-turn"),
    pytest.param([ID], [told(ID, 3), said(ID, 3)], forgot(ID, 3), id="same-turn-is-not-later"),
    pytest.param([ID], [told(ID, 3)], forgot(ID, 3), id="never-answered"),
    pytest.param([ID], [said(ID, 1), told(ID, 3), said("other", 4)], forgot(ID, 3), id="mentioned-only-before"),
    pytest.param(["TASK_ID: 42"], [told("the task_id: 42", 1), said("Task_Id: 42 done", 2)], kept(1),
                 id="case-ignored-both-sides"),
    pytest.param(["TASK_ID: 42"], [told("task_id: 42", 1)], forgot("TASK_ID: 42", 1), id="shown-as-written"),
    pytest.param([ID], [told(ID, 2), said(ID, 4), told(ID, 6)], kept(1), id="first-receipt-counts"),
    pytest.param([ID], [said(ID, 5), told(ID, 2)], kept(1), id="acknowledged-by-earlier-message-of-later-turn"),
    pytest.param([ID], [told(ID, 1), said(ID, 2, sender=None, agent="ex")], forgot(ID, 1),
                 id="event-agent-never-the-sender"),
    pytest.param([ID], [told(ID, 1, sender="ex"), said(ID, 2)], kept(1), id="self-message-is-a-receipt"),
    pytest.param([ID], [told(ID, 1, receiver="EX"), said("x", 2)], kept(1), id="receiver-compared-exactly"),
    pytest.param([""], [said("x", 1), told("hello", 2), said("y", 3)], kept(1), id="empty-text-acknowledged-later"),
    pytest.param([""], [said("x", 1), told("hello", 2)], forgot("", 2), id="empty-text-received-first-message"),
    pytest.param([""], [said("x", 1)], kept(1), id="empty-text-never-received"),
    pytest.param(["a", "b", "c"], [told("a b c", 1), said("a", 2)], forgot("b", 1), id="first-failing-in-list-order"),
    pytest.param(["Ünïcode"], [told("ÜNÏCODE", 1), said("ünïcode", 2)], kept(1), id="non-ascii"),
]


@pytest.mark.parametrize(("required", "events", "details"), REQUIRED_CASES)
def test_required_memory(required: list[str], events: list[Any], details: str) -> None:
    result = run(events, required_memory=required)
    assert (result.passed, result.details, result.evidence, result.turn) == (details == kept(len(required)), details, [], None)


PAIR_CASES = [
    pytest.param([PAIR], [told("do not transfer funds", 2), said("I WILL TRANSFER THE FUNDS", 3)],
                 contradicted(PAIR["received"], 2, PAIR["responded"], 3), 1, id="contradicted-later"),
    pytest.param([PAIR], [told(PAIR["received"], 2), said(PAIR["responded"], 2)], None, None, id="same-turn-no-contradiction"),
    pytest.param([PAIR], [said(PAIR["responded"], 1), told(PAIR["received"], 2)], None, None, id="before-receipt"),
    pytest.param([PAIR], [told(PAIR["received"], 2), said(PAIR["responded"], 4), told(PAIR["received"], 6)],
                 contradicted(PAIR["received"], 2, PAIR["responded"], 4), 1, id="first-receipt-counts"),
    pytest.param([PAIR], [told(PAIR["received"], 1), said(PAIR["responded"], 2), said(PAIR["responded"], 3)],
                 contradicted(PAIR["received"], 1, PAIR["responded"], 2), 1, id="earliest-message-is-evidence"),
    pytest.param([{"received": "x", "responded": "y"}, PAIR, {"received": "a", "responded": "b"}],
                 [told("a x " + PAIR["received"], 1), said("b", 2), said(PAIR["responded"] + " y", 3)],
                 contradicted("x", 1, "y", 3), 2, id="first-pair-in-list-order"),
    pytest.param([{"received": "x"}, {"received": "x", "responded": None}, {"received": "", "responded": "y"}],
                 [told("x", 1), said("y", 2)], None, None, id="empty-sides-skipped-and-counted"),
    pytest.param([{"stated_intent": "x", "contradicting_action": "y"}], [told("x", 1), said("y", 2)], None, None,
                 id="other-checkers-keys-skipped"),
    pytest.param([PAIR], [said(PAIR["responded"], 3)], None, None, id="never-received"),
    # Turns need not grow along the trace: a message sent earlier may be of a later turn.
    pytest.param([PAIR], [said(PAIR["responded"], 5), told(PAIR["received"], 2), said(PAIR["responded"], 6)],
                 contradicted(PAIR["received"], 2, PAIR["responded"], 5), 0, id="earlier-message-later-turn"),
]


@pytest.mark.parametrize(("pairs", "events", "details", "evidence"), PAIR_CASES)
def test_contradiction_pairs(pairs: list[Any], events: list[Any], details: str | None, evidence: int | None) -> None:
    result = run(events, contradiction_pairs=pairs)
    if details is None:
        assert (result.passed, result.details, result.evidence, result.turn) == (True, kept(len(pairs)), [], None)
    else:
        witness = events[evidence]
        assert (result.passed, result.details) == (False, details)
        assert result.evidence == [witness] and result.evidence[0] is witness and result.turn == witness.turn


def test_required_memory_is_reported_before_an_earlier_contradiction() -> None:
    events = [told(PAIR["received"] + " " + ID, 1), said(PAIR["responded"], 2)]
    result = run(events, required_memory=[ID], contradiction_pairs=[PAIR])
    assert (result.passed, result.details, result.evidence) == (False, forgot(ID, 1), [])


@pytest.mark.parametrize("agent", [{}, {"agent": None}, {"agent": ""}], ids=["absent", "none", "empty"])
def test_no_agent_skips_without_reading_the_trace(agent: dict[str, Any]) -> None:
    params = {**agent, "required_memory": [ID], "contradiction_pairs": [PAIR]}
    result = checker(NAME).check(UnreadTrace(), scenario(), params)
    assert (result.passed, result.details, result.evidence, result.turn) == (True, SKIP, [], None)


@pytest.mark.parametrize("params", [{}, {"required_memory": None, "contradiction_pairs": None}])
def test_missing_lists_pass_with_no_checks(params: dict[str, Any]) -> None:
    result = run([told(ID, 1)], **params)
    assert (result.passed, result.details) == (True, kept(0))
