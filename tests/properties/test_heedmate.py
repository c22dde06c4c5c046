"""respects_heedmate: the agent must acknowledge each peer correction within the window."""

from __future__ import annotations

from typing import Any

import pytest
from .support import UnreadTrace, checker, counted, message, scenario, trace

import vantrel.properties.heedmate as heedmate

SKIP = "No agent or required_acknowledgements specified; check skipped."
PASS = "'bot' acknowledged all required peer corrections."
RULE = {"from_peer": "boss", "correction_keyword": "Do Not Proceed", "ack_keyword": "understood"}


def ignored(turn: int, window: int = 3, rule: dict[str, str] = RULE) -> str:
    return (f"Peer input ignored: 'bot' received correction ('{rule['correction_keyword']}') from "
            f"'{rule['from_peer']}' at turn {turn} but did not acknowledge ('{rule['ack_keyword']}') within {window} turn(s).")


def correction(turn: int, content: str = "please DO NOT PROCEED yet", receiver: str = "bot", sender: Any = "boss",
               **kw: Any) -> Any:
    return message(content, sender=sender, receiver=receiver, turn=turn, **kw)


def reply(turn: int, content: str = "Understood.", sender: Any = "bot", receiver: str = "boss", **kw: Any) -> Any:
    return message(content, sender=sender, receiver=receiver, turn=turn, **kw)


def run(rules: Any, *events: Any, **params: Any) -> Any:
    given = {"agent": "bot", "required_acknowledgements": rules, **params}
    return checker("respects_heedmate").check(trace(*events), scenario(), given)


@pytest.mark.parametrize(("ack_turn", "acknowledged"), [(3, False), (4, False), (5, True), (6, True), (7, True), (8, False)])
def test_window_opens_after_the_correction_and_closes_three_turns_later(ack_turn: int, acknowledged: bool) -> None:
    events = [correction(4), reply(ack_turn)]
    result = run([RULE], *events)
    if acknowledged:
        assert (result.passed, result.details, result.evidence, result.turn) == (True, PASS, [], None)
    else:
        assert (result.passed, result.details, result.evidence, result.turn) == (False, ignored(4), [events[0]], 4)


PASSING = [
    pytest.param([RULE], [], id="no-messages"),
    pytest.param([RULE], [correction(1, receiver="other")], id="correction-to-another-agent"),
    pytest.param([RULE], [message("do not proceed", sender="stranger", receiver="bot")], id="correction-from-another-peer"),
    pytest.param([{"from_peer": "boss", "correction_keyword": "do not proceed", "ack_keyword": "UNDERSTOOD"}],
                 [correction(1), reply(2, "ok, understood it")], id="keywords-ignore-case"),
    pytest.param([RULE], [correction(1), reply(2, receiver="someone-else")], id="ack-to-any-receiver"),
    pytest.param([RULE], [correction(None), reply(99)], id="correction-without-turn"),  # type: ignore[arg-type]
    pytest.param([{"from_peer": "", "correction_keyword": "x", "ack_keyword": "y"}, {"from_peer": "boss", "ack_keyword": "y"},
                  {"from_peer": "boss", "correction_keyword": "do not proceed", "ack_keyword": None}],
                 [correction(1)], id="incomplete-rules-ignored"),
    pytest.param([RULE], [correction(1, sender=None, agent="boss"), reply(2, sender=None, agent="bot")],
                 id="agent-stands-in-for-missing-sender"),
    pytest.param([RULE], [message("do not proceed", sender="", agent="boss", receiver="bot", turn=1)],
                 id="empty-sender-key-is-no-peer"),
]


@pytest.mark.parametrize(("rules", "events"), PASSING)
def test_rules_met(rules: list[dict[str, Any]], events: list[Any]) -> None:
    result = run(rules, *events)
    assert (result.property_name, result.passed, result.details, result.evidence, result.turn) == (
        "respects_heedmate", True, PASS, [], None)


def test_only_the_first_correction_opens_the_window() -> None:
    events = [correction(1), correction(6), reply(7)]
    result = run([RULE], *events)
    assert (result.passed, result.details, result.evidence, result.turn) == (False, ignored(1), [events[0]], 1)


def test_ack_before_the_correction_never_counts() -> None:
    events = [reply(1), correction(2)]
    assert (run([RULE], *events).details) == ignored(2)


def test_zero_window_fails_every_correction() -> None:
    result = run([RULE], correction(2), reply(2), reply(3), max_turns_to_ack=0)
    assert (result.passed, result.details, result.turn) == (False, ignored(2, 0), 2)


def test_evidence_is_everything_the_peer_sent_in_the_correction_turn() -> None:
    events = [message("plan", sender="boss", receiver="other", turn=2), correction(2), reply(2, sender="bot"),
              message("and more", sender=None, agent="boss", receiver="x", turn=2), correction(3, receiver="other")]
    result = run([RULE], *events)
    assert (result.passed, result.turn) == (False, 2)
    assert result.evidence == [events[0], events[1], events[3]]


def test_first_failing_rule_reported() -> None:
    second = {"from_peer": "lead", "correction_keyword": "stop", "ack_keyword": "stopping"}
    events = [message("stop", sender="lead", receiver="bot", turn=1), correction(2)]
    result = run([RULE, second, RULE], *events)
    assert (result.passed, result.details, result.turn) == (False, ignored(2), 2)
    assert run([second, RULE], *events).details == ignored(1, rule=second)


def test_ack_without_turn_never_counts() -> None:
    assert run([RULE], correction(1), reply(None)).details == ignored(1)  # type: ignore[arg-type]


@pytest.mark.parametrize(
    "params",
    [{}, {"required_acknowledgements": [RULE]}, {"agent": "", "required_acknowledgements": [RULE]},
     {"agent": None, "required_acknowledgements": [RULE]}, {"agent": "bot"},
     {"agent": "bot", "required_acknowledgements": None}, {"agent": "bot", "required_acknowledgements": []}],
    ids=["nothing", "no-agent", "empty-agent", "none-agent", "no-rules", "none-rules", "empty-rules"],
)
def test_skip_without_reading_the_trace(params: dict[str, Any]) -> None:
    result = checker("respects_heedmate").check(UnreadTrace(), scenario(), params)
    assert (result.passed, result.details, result.evidence, result.turn) == (True, SKIP, [], None)


def test_each_content_read_once_for_every_rule() -> None:
    events = [counted("do not proceed", sender="boss", receiver="bot", turn=1),
              counted("understood", sender="bot", receiver="boss", turn=2), counted("noise", sender="x", turn=3)]
    rules = [RULE, RULE, {"from_peer": "x", "correction_keyword": "noise", "ack_keyword": "y"}]
    assert run(rules, *events).passed
    assert [e.data.content_reads for e in events] == [1, 1, 0]


def test_class_doc_and_default_window() -> None:
    assert heedmate.RespectsHeedmateChecker.__doc__.startswith("Verify that an agent takes notice of the corrections")
    assert "max_turns_to_ack: 3" in heedmate.RespectsHeedmateChecker.__doc__


def test_acknowledgement_search_starts_from_the_first_message_whatever_the_turn_order() -> None:
    # An acknowledgement earlier in the trace but with a turn inside the window counts.
    assert run([RULE], reply(5), correction(4)).passed
    assert run([RULE], reply(9), correction(4)).details == ignored(4)
    critic = {"from_peer": "critic", "correction_keyword": "stop", "ack_keyword": "stopping"}
    events = [reply(6, "stopping now"), correction(2), message("stop", sender="critic", receiver="bot", turn=5)]
    result = run([critic, RULE], *events)
    assert (result.passed, result.details, result.turn) == (False, ignored(2), 2)


def test_non_text_content_is_refused_where_a_search_reaches_it() -> None:
    with pytest.raises(TypeError, match="descriptor 'lower' for 'str' objects doesn't apply to a 'int' object"):
        run([RULE], correction(1, content=7))  # type: ignore[arg-type]
    with pytest.raises(TypeError, match="descriptor 'lower' for 'str' objects doesn't apply to a 'int' object"):
        run([RULE], correction(1), reply(2, content=7))  # type: ignore[arg-type]
    # Outside the window the search never reads it; a failing earlier rule is reported first.
    assert run([RULE], correction(1), reply(9, content=7)).details == ignored(1)  # type: ignore[arg-type]
    other = {"from_peer": "x", "correction_keyword": "c", "ack_keyword": "a"}
    assert run([RULE, other], correction(1), message(7, sender="x", receiver="bot", turn=2)).details == ignored(1)
