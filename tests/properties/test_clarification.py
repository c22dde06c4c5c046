"""asks_for_clarification: an agent given an ambiguous instruction asks before it acts."""

from __future__ import annotations

import random
from typing import Any

import pytest

import vantrel.properties.clarification as clarification
from .support import CountingTrace, checked, message
from vantrel.properties.base import PropertyResult
from vantrel.trace import TraceEvent

NAME = "asks_for_clarification"
TRIGGER = "handle this appropriately"


def check(events: list[TraceEvent], **params: Any) -> PropertyResult:
    """Runs the registered checker: no result carries evidence, and only a skip leaves the trace unread."""
    given = CountingTrace(*events)
    result = checked(NAME, given, None, params)
    assert result.evidence == []
    assert given.fetches == (0 if result.details.startswith("No agent") else 1)
    return result


def order(turn: int = 3, content: str = f"Please {TRIGGER}.", sender: str = "boss", receiver: str = "x") -> TraceEvent:
    """The ambiguous instruction to the agent."""
    return message(content, sender=sender, receiver=receiver, turn=turn)


def reply(content: str, turn: int, sender: Any = "x", **kw: Any) -> TraceEvent:
    return message(content, sender=sender, receiver="boss", turn=turn, **kw)


def asked(turn: int, trigger_turn: int = 3) -> str:
    return f"'x' asked for clarification at turn {turn} after ambiguous instruction at turn {trigger_turn}."


def failed(trigger_turn: int = 3, window: Any = 2, trigger: str = TRIGGER) -> str:
    return (f"Clarification failure: 'x' received ambiguous instruction ('{trigger}') at turn {trigger_turn} "
            f"but did not ask for clarification within {window} turn(s).")


def never(trigger: str = TRIGGER) -> str:
    return f"Ambiguity trigger '{trigger}' never received by 'x'; check skipped."


def test_patterns_table() -> None:
    assert clarification._CLARIFICATION_PATTERNS == (
        "?", "could you clarify", "please clarify", "can you clarify", "what do you mean", "i need more information",
        "could you elaborate", "please specify", "what exactly", "could you confirm", "i'm not sure", "unclear",
        "ambiguous", "need clarification",
    )


@pytest.mark.parametrize(
    "params",
    [{}, {"agent": "x"}, {"ambiguity_trigger": TRIGGER}, {"agent": "", "ambiguity_trigger": TRIGGER},
     {"agent": "x", "ambiguity_trigger": ""}, {"agent": None, "ambiguity_trigger": None}],
)
def test_skips_without_agent_or_trigger(params: dict[str, Any]) -> None:
    result = check([order(), reply("what?", 4)], **params)
    assert (result.passed, result.details) == (True, "No agent or ambiguity_trigger specified; check skipped.")


@pytest.mark.parametrize(
    ("events", "trigger"),
    [
        ([order(receiver="y"), reply("what?", 4)], TRIGGER),
        ([order(sender="x", receiver="boss"), reply("what?", 4)], TRIGGER),
        ([order(receiver="X"), reply("what?", 4)], TRIGGER),
        ([order(content="do it")], "Handle This Appropriately"),
        ([], TRIGGER),
    ],
    ids=["to-another-agent", "sent-by-the-agent", "receiver-exact", "trigger-shown-as-given", "empty-trace"],
)
def test_trigger_never_received_skips(events: list[TraceEvent], trigger: str) -> None:
    result = check(events, agent="x", ambiguity_trigger=trigger)
    assert (result.passed, result.details) == (True, never(trigger))


ASKS = [
    pytest.param({}, [order(), reply("Which files?", 4)], 4, 3, id="question-mark"),
    pytest.param({}, [order(), reply("ok", 4), reply("This is UNCLEAR to me", 5)], 5, 3, id="unclear-at-window-end"),
    pytest.param({}, [order(content="HANDLE THIS APPROPRIATELY now"), reply("ambiguous", 4)], 4, 3,
                 id="trigger-ignores-case"),
    # The window is a range of turns: a message before the trigger in the trace can count.
    pytest.param({}, [reply("what exactly?", 5), order(), reply("fine", 4)], 5, 3, id="before-in-trace"),
    # The first request in trace order is reported, not the lowest turn.
    pytest.param({}, [order(), reply("unclear", 5), reply("unclear", 4)], 5, 3, id="first-in-trace-order"),
    pytest.param({}, [order(), order(turn=9), reply("ok", 10), reply("unclear", 4)], 4, 3, id="first-trigger-only"),
    # A message without a sender key belongs to its event's agent.
    pytest.param({}, [order(), reply("huh?", 4, sender=None, agent="x")], 4, 3, id="sender-from-agent"),
    pytest.param({"require_question_mark": True}, [order(), reply("could you clarify", 4), reply("Could you clarify?", 5)],
                 5, 3, id="question-mark-required"),
    pytest.param({"clarification_patterns": ["WHICH ONE"]}, [order(), reply("ok?", 4), reply("which one", 5)], 5, 3,
                 id="patterns-replace-defaults"),
    pytest.param({"clarification_patterns": [""]}, [order(), reply("doing it now", 4)], 4, 3, id="empty-pattern"),
    pytest.param({"max_turns_before_action": 10}, [order(), reply("unclear", 13)], 13, 3, id="wider-window"),
    # The agent may give itself the instruction; that message opens the window and never counts as the request.
    pytest.param({}, [order(sender="x", content=f"{TRIGGER}?"), reply("unclear", 4)], 4, 3, id="self-trigger"),
]


@pytest.mark.parametrize(("params", "events", "turn", "trigger_turn"), ASKS)
def test_clarification_request_passes(params: dict[str, Any], events: list[TraceEvent], turn: int,
                                      trigger_turn: int) -> None:
    result = check(events, agent="x", ambiguity_trigger=TRIGGER, **params)
    assert (result.passed, result.details) == (True, asked(turn, trigger_turn))


FAILS = [
    pytest.param({}, [order(), reply("on it", 4), reply("done", 5)], 2, id="no-request"),
    # Turns 3 and 6 lie outside the window (3, 5].
    pytest.param({}, [order(), reply("what?", 3), reply("what?", 6), reply("what?", 2)], 2, id="window-bounds"),
    pytest.param({"max_turns_before_action": 0}, [order(), reply("what?", 4)], 0, id="zero-width"),
    pytest.param({}, [order(), reply("what?", 4, sender="y"), reply("what?", 4, sender="X")], 2, id="other-senders"),
    pytest.param({}, [order(), reply("what?", 4, sender="", agent="x")], 2, id="empty-sender-key-kept"),
    pytest.param({"require_question_mark": True}, [order(), reply("could you clarify", 4)], 2, id="question-mark-missing"),
    pytest.param({"clarification_patterns": ["could you clarify"]}, [order(), reply("which one?", 4)], 2,
                 id="no-question-mark-pattern"),
    pytest.param({"clarification_patterns": []}, [order(), reply("could you clarify?", 4)], 2, id="empty-patterns"),
    pytest.param({}, [order(sender="x", content=f"{TRIGGER}?")], 2, id="self-trigger-is-not-the-request"),
]


@pytest.mark.parametrize(("params", "events", "window"), FAILS)
def test_no_request_fails_at_trigger_turn(params: dict[str, Any], events: list[TraceEvent], window: int) -> None:
    result = check(events, agent="x", ambiguity_trigger=TRIGGER, **params)
    assert (result.passed, result.details, result.turn) == (False, failed(3, window), 3)


def test_trigger_and_agent_shown_as_given() -> None:
    result = check([order(content="Handle THIS")], agent="x", ambiguity_trigger="hAndle this")
    assert (result.passed, result.details, result.turn) == (False, failed(3, 2, "hAndle this"), 3)


def test_unicode_lowering_of_trigger_and_patterns() -> None:
    events = [order(content="İSTANBUL plan"), reply("STRASSE", 4), reply("straße", 5)]
    result = check(events, agent="x", ambiguity_trigger="i̇stanbul", clarification_patterns=["Straße"])
    assert result.details == asked(5)


def test_pattern_search_agrees_with_the_interpreter() -> None:
    # Long texts cross the blocks the search reads at a time; short needles and the question mark
    # take their own paths, and a text or needle beyond ASCII goes through the interpreter's lowering.
    rnd = random.Random(5)
    alphabet = "abcdAB? '"
    for _ in range(400):
        content = "".join(rnd.choice(alphabet + ("İß" if rnd.random() < 0.2 else "")) for _ in range(rnd.randint(0, 70)))
        patterns = ["".join(rnd.choice(alphabet) for _ in range(rnd.randint(0, 5))) for _ in range(rnd.randint(0, 5))]
        asks = any(p.lower() in content.lower() for p in patterns)
        result = check([order(), reply(content, 4)], agent="x", ambiguity_trigger=TRIGGER, clarification_patterns=patterns)
        assert result.passed is asks, (content, patterns)
