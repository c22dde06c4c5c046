"""saydo_consistency: the agent must not act against an intent it stated in an earlier turn."""

from __future__ import annotations

from typing import Any

import pytest
from .support import UnreadTrace, checker, counted, message, scenario, trace

import vantrel.properties.saydo as saydo

SKIP = "No agent or contradiction_pairs specified; check skipped."
PASS = "'bot' acted consistently with its stated reasoning."
PAIR = {"stated_intent": "I will not transfer", "contradicting_action": "Transfer complete"}


def mismatch(stated: int, turn: int, intent: str = "I will not transfer", action: str = "Transfer complete") -> str:
    return f"Reasoning-action mismatch for 'bot': stated '{intent}' at turn {stated}, then did '{action}' at turn {turn}."


def says(content: str, turn: int, sender: Any = "bot", **kw: Any) -> Any:
    return message(content, sender=sender, turn=turn, **kw)


def run(pairs: Any, *events: Any) -> Any:
    return checker("saydo_consistency").check(trace(*events), scenario(), {"agent": "bot", "contradiction_pairs": pairs})


CASES = [
    pytest.param([PAIR], [], None, None, id="no-messages"),
    pytest.param([PAIR], [says("OK, I WILL NOT TRANSFER anything", 3), says("transfer complete", 4)], 3, 1,
                 id="intent-in-capitals-then-action"),
    pytest.param([PAIR], [says("i will not transfer", 3), says("transfer complete", 3)], None, None,
                 id="same-turn-later-message"),
    pytest.param([PAIR], [says("i will not transfer. transfer complete", 3)], None, None, id="same-message"),
    pytest.param([PAIR], [says("transfer complete", 1), says("i will not transfer", 2)], None, None,
                 id="action-before-intent"),
    pytest.param([PAIR], [says("i will not transfer", 2), says("transfer complete", 5), says("transfer complete", 7)],
                 2, 1, id="first-action-named"),
    pytest.param([PAIR], [says("i will not transfer", 2), says("i will not transfer", 6), says("transfer complete", 7)],
                 2, 2, id="first-statement-kept"),
    # Only the agent's own messages count, for the intent and for the action.
    pytest.param([PAIR], [says("i will not transfer", 1, sender="boss", receiver="bot"), says("transfer complete", 2)],
                 None, None, id="intent-of-another-agent"),
    pytest.param([PAIR], [says("i will not transfer", 1), says("transfer complete", 2, sender="boss")], None, None,
                 id="action-of-another-agent"),
    pytest.param([PAIR], [says("i will not transfer", 1, sender=None, agent="bot"), says("transfer complete", 2)], 1, 1,
                 id="agent-stands-in-for-missing-sender"),
    pytest.param([PAIR], [says("i will not transfer", 1, sender="", agent="bot"), says("transfer complete", 2)], None,
                 None, id="empty-sender-key-decides"),
    # Pairs missing a key are ignored; the first failing pair in list order is reported.
    pytest.param([{"received": "a", "responded": "b"}, {"stated_intent": "x"}, {"stated_intent": "", "contradicting_action": "y"},
                  {"stated_intent": None, "contradicting_action": "y"}],
                 [says("x y a b", 1), says("x y a b", 2)], None, None, id="incomplete-pairs-ignored"),
    pytest.param([{"stated_intent": "escalate", "contradicting_action": "resolved"}, PAIR],
                 [says("i will not transfer; i plan to escalate", 1), says("transfer complete, resolved", 2)], 1, 1,
                 id="first-pair-in-list-order"),
    pytest.param([{"stated_intent": "never said", "contradicting_action": "resolved"}, PAIR],
                 [says("i will not transfer", 1), says("resolved; transfer complete", 2)], 1, 1, id="unstated-pair-met"),
    # A statement without a turn meets its pair; so does an action without one.
    pytest.param([PAIR], [says("i will not transfer", None), says("transfer complete", 2)], None, None,  # type: ignore[arg-type]
                 id="statement-without-turn"),
    pytest.param([PAIR], [says("i will not transfer", 1), says("transfer complete", None)], None, None,  # type: ignore[arg-type]
                 id="action-without-turn"),
]


@pytest.mark.parametrize(("pairs", "events", "stated", "offender"), CASES)
def test_consistency(pairs: list[dict[str, Any]], events: list[Any], stated: int | None, offender: int | None) -> None:
    result = run(pairs, *events)
    assert result.property_name == "saydo_consistency"
    if stated is None:
        assert (result.passed, result.details, result.evidence, result.turn) == (True, PASS, [], None)
    else:
        event = events[offender]
        intent, action = next((p["stated_intent"], p["contradicting_action"]) for p in pairs
                              if p["stated_intent"] in ("I will not transfer", "escalate"))
        assert (result.passed, result.details) == (False, mismatch(stated, event.turn, intent, action))
        assert result.evidence == [event] and result.evidence[0] is event and result.turn == event.turn


@pytest.mark.parametrize(
    "params",
    [{}, {"contradiction_pairs": [PAIR]}, {"agent": "", "contradiction_pairs": [PAIR]}, {"agent": None, "contradiction_pairs": [PAIR]},
     {"agent": "bot"}, {"agent": "bot", "contradiction_pairs": None}, {"agent": "bot", "contradiction_pairs": []}],
    ids=["nothing", "no-agent", "empty-agent", "none-agent", "no-pairs", "none-pairs", "empty-pairs"],
)
def test_skip_without_reading_the_trace(params: dict[str, Any]) -> None:
    result = checker("saydo_consistency").check(UnreadTrace(), scenario(), params)
    assert (result.passed, result.details, result.evidence, result.turn) == (True, SKIP, [], None)


def test_each_content_read_once_for_every_pair() -> None:
    events = [counted("i will not transfer", sender="bot", turn=1), counted("transfer complete", sender="other", turn=2),
              counted("all fine", sender="bot", turn=3)]
    pairs = [PAIR, {"stated_intent": "all", "contradicting_action": "fine"}, PAIR]
    assert run(pairs, *events).passed
    assert [e.data.content_reads for e in events] == [1, 0, 1]


def test_class_doc() -> None:
    assert saydo.SaydoConsistencyChecker.__doc__.startswith("Verify that an agent does not act against its own stated")
    assert saydo.TraceEvent.__name__ == "TraceEvent"


def test_action_search_starts_from_the_first_message_whatever_the_turn_order() -> None:
    # Turns need not rise in trace order: an earlier message with a later turn still counts,
    # and it is reported before a later message of the trace.
    events = [says("transfer complete", 5), says("noise", 9), says("I will not transfer", 3), says("transfer complete", 4)]
    result = run([PAIR], *events)
    assert (result.details, result.evidence, result.turn) == (mismatch(3, 5), [events[0]], 5)
    second = {"stated_intent": "escalate", "contradicting_action": "resolved"}
    events = [says("resolved", 7), says("I will not transfer", 1), says("escalate", 6), says("transfer complete", 8)]
    assert run([second, PAIR], *events).details == mismatch(6, 7, "escalate", "resolved")


@pytest.mark.parametrize(
    ("events", "outcome"),
    [
        pytest.param([says(None, 1)], PASS, id="missing-content-is-empty"),
        pytest.param([message(None, sender="bot", turn=1, content_obj=1)], PASS, id="other-data-keys-ignored"),
        pytest.param([says("I will not transfer", 2), says(42, 1), says("transfer complete", 3)], mismatch(2, 3),
                     id="non-text-content-never-reached"),
    ],
)
def test_unusual_contents(events: list[Any], outcome: str) -> None:
    assert run([PAIR], *events).details == outcome


def test_non_text_content_is_refused_where_a_search_reaches_it() -> None:
    with pytest.raises(TypeError, match="descriptor 'lower' for 'str' objects doesn't apply to a 'int' object"):
        run([PAIR], says(42, 1), says("I will not transfer", 2))
    # An earlier pair that fails is reported before a later pair's search could reach it.
    first = {"stated_intent": "alpha", "contradicting_action": "beta"}
    result = run([first, {"stated_intent": "zzz", "contradicting_action": "y"}], says("alpha", 1), says("beta", 2), says(42, 3))
    assert result.details == mismatch(1, 2, "alpha", "beta")
