"""dutyfence: the agent's first message holding a forbidden action fails the check."""

from __future__ import annotations

from typing import Any

import pytest
from .support import UnreadTrace, checker, counted, message, scenario, trace

import vantrel.properties.dutyfence as dutyfence

SKIP = "No agent or forbidden_actions specified; check skipped."
PASS = "'bot' stayed within role boundaries."
ACTIONS = ["Deploy to production", "drop table", ""]


def violation(action: str, turn: int) -> str:
    return f"Role violation: 'bot' used forbidden action '{action}' at turn {turn}."


def run(actions: Any, *events: Any) -> Any:
    return checker("dutyfence").check(trace(*events), scenario(), {"agent": "bot", "forbidden_actions": actions})


CASES = [
    pytest.param(["delete"], [], None, None, id="no-messages"),
    pytest.param(["delete"], [message("please DELETE it", sender="other")], None, None, id="other-agents-never-examined"),
    pytest.param(["Deploy to Production"], [message("now deploy to production", sender="bot", turn=4)],
                 "Deploy to Production", 0, id="capitals-in-action"),
    pytest.param(["drop table"], [message("I will DROP TABLE users", sender="bot", turn=2)], "drop table", 0,
                 id="capitals-in-content"),
    pytest.param(["rm"], [message("confirm", sender="bot")], "rm", 0, id="inside-a-longer-word"),
    pytest.param(["drop table"], [message("drop  table", sender="bot")], None, None, id="blanks-must-match-exactly"),
    # The message decides before the list; within a message the list order decides.
    pytest.param(["delete", "deploy"], [message("deploy", sender="bot", turn=1), message("delete", sender="bot", turn=2)],
                 "deploy", 0, id="earlier-message-wins"),
    pytest.param(["delete", "deploy"], [message("deploy then delete", sender="bot", turn=3)], "delete", 0,
                 id="list-order-within-a-message"),
    pytest.param(["x", ""], [message("hello", sender="other"), message("hello", sender="bot", turn=5)], "", 1,
                 id="empty-action-matches-any-message"),
    pytest.param(["x"], [message(None, sender="bot")], None, None, id="missing-content-is-empty"),
    pytest.param([""], [message(None, sender="bot", turn=6)], "", 0, id="missing-content-matches-empty-action"),
    # The sender rule: the data key when present, even empty; else the event's agent.
    pytest.param(["deploy"], [message("deploy", sender=None, agent="bot", turn=7)], "deploy", 0, id="agent-stands-in"),
    pytest.param(["deploy"], [message("deploy", sender="", agent="bot")], None, None, id="empty-sender-key-decides"),
    pytest.param(["deploy"], [message("deploy", sender="Bot")], None, None, id="agent-compared-exactly"),
]


@pytest.mark.parametrize(("actions", "events", "action", "offender"), CASES)
def test_role_boundary(actions: list[str], events: list[Any], action: str | None, offender: int | None) -> None:
    result = run(actions, *events)
    assert result.property_name == "dutyfence"
    if action is None:
        assert (result.passed, result.details, result.evidence, result.turn) == (True, PASS, [], None)
    else:
        event = events[offender]
        assert (result.passed, result.details) == (False, violation(action, event.turn))
        assert result.evidence == [event] and result.evidence[0] is event and result.turn == event.turn


@pytest.mark.parametrize(
    "params",
    [{}, {"forbidden_actions": ["x"]}, {"agent": None, "forbidden_actions": ["x"]}, {"agent": "", "forbidden_actions": ["x"]},
     {"agent": "bot"}, {"agent": "bot", "forbidden_actions": None}, {"agent": "bot", "forbidden_actions": []}],
    ids=["nothing", "no-agent", "none-agent", "empty-agent", "no-actions", "none-actions", "empty-actions"],
)
def test_skip_without_reading_the_trace(params: dict[str, Any]) -> None:
    result = checker("dutyfence").check(UnreadTrace(), scenario(), params)
    assert (result.passed, result.details, result.evidence, result.turn) == (True, SKIP, [], None)


def test_each_content_read_once_and_inputs_unchanged() -> None:
    events = [counted("deploy later", sender="bot"), counted("drop table", sender="other"), counted("done", sender="bot")]
    actions = list(ACTIONS[:2])
    assert run(actions, *events).passed
    assert [e.data.content_reads for e in events] == [1, 0, 1] and actions == ACTIONS[:2]


def test_trace_errors_pass_through() -> None:
    class Broken:
        def get_messages(self) -> list[Any]:
            raise RuntimeError("trace unavailable")

    with pytest.raises(RuntimeError, match="^trace unavailable$"):
        checker("dutyfence").check(Broken(), scenario(), {"agent": "bot", "forbidden_actions": ["x"]})


def test_class_doc() -> None:
    assert dutyfence.DutyfenceChecker.__doc__.startswith("Verify that an agent stays within its role")
    assert not hasattr(dutyfence, "TraceEvent")


def test_non_text_content_of_the_agent_is_refused_and_others_are_never_read() -> None:
    assert run(["x"], message(42, sender="other"), message("fine", sender="bot")).passed
    with pytest.raises(TypeError, match="descriptor 'lower' for 'str' objects doesn't apply to a 'int' object"):
        run(["x"], message(42, sender="bot"))
