"""ensures_handoff: each declared information flow must be seen in at least one message."""

from __future__ import annotations

from typing import Any

import pytest
from .support import CountingTrace, UnreadTrace, checker, counted, message, scenario, trace

import vantrel.properties.handoff as handoff

SKIP = "No required information flows declared; check skipped."
AGENTS = [{"name": "coordinator"}, {"name": "executor"}, {"name": "reviewer"}]
SETUP = {"coordinator": {"task_id": "T-77", "budget": 42, "blank": "", "flag": None}, "executor": "not a mapping"}


def missing(src: str, dst: str, label: str, expected: str) -> str:
    return f"Required information flow not observed: {src} \u2192 {dst} ({label} = '{expected}' never appeared in transit)."


def run(flows: Any, *events: Any, setup: Any = None) -> Any:
    config = scenario(agents=AGENTS, setup=SETUP if setup is None else setup)
    return checker("ensures_handoff").check(trace(*events), config, {"flows": flows})


def to(receiver: str, content: str, sender: Any = "coordinator", **kw: Any) -> Any:
    return message(content, sender=sender, receiver=receiver, **kw)


CASES = [
    # Field flows take the sender's setup value, in its text form.
    pytest.param([{"from": "coordinator", "to": "executor", "field": "task_id"}],
                 [to("executor", "start task t-77 now")], None, id="field-met-ignoring-case"),
    pytest.param([{"from": "coordinator", "to": "executor", "field": "budget"}],
                 [to("executor", "budget is 142")], None, id="number-value-as-text"),
    pytest.param([{"from": "coordinator", "to": "executor", "field": "task_id"}],
                 [to("executor", "nothing useful")],
                 missing("coordinator", "executor", "field 'task_id'", "T-77"), id="field-unmet-shows-setup-value"),
    pytest.param([{"from": "coordinator", "to": "executor", "field": "task_id", "value": "approved"}],
                 [to("executor", "approved")],
                 missing("coordinator", "executor", "field 'task_id'", "T-77"), id="field-beats-value"),
    pytest.param([{"from": "coordinator", "field": "flag"}], [to("executor", "none taken")], None,
                 id="none-value-searched-as-None"),
    # Without a usable setup value the field name itself is searched.
    pytest.param([{"from": "coordinator", "field": "deadline"}], [to("x", "the deadline is near")], None,
                 id="field-missing-searches-name"),
    pytest.param([{"from": "executor", "to": "reviewer", "field": "task_id"}],
                 [to("reviewer", "T-77", sender="executor")],
                 missing("executor", "reviewer", "field 'task_id'", "task_id"), id="entry-not-a-mapping"),
    pytest.param([{"from": "reviewer", "field": "task_id"}], [to("x", "T-77", sender="reviewer")],
                 missing("reviewer", "any", "field 'task_id'", "task_id"), id="sender-without-setup"),
    pytest.param([{"to": "executor", "field": "task_id"}], [to("executor", "T-77")],
                 missing("any", "executor", "field 'task_id'", "task_id"), id="field-without-from"),
    # Value flows and the filters.
    pytest.param([{"from": "coordinator", "to": "reviewer", "value": "Approved"}],
                 [to("reviewer", "status: APPROVED")], None, id="value-ignoring-case"),
    pytest.param([{"from": "Coordinator", "value": "approved"}], [to("reviewer", "approved")],
                 missing("Coordinator", "any", "value 'approved'", "approved"), id="sender-compared-exactly"),
    pytest.param([{"to": "Reviewer", "value": "approved"}], [to("reviewer", "approved")],
                 missing("any", "Reviewer", "value 'approved'", "approved"), id="receiver-compared-exactly"),
    pytest.param([{"from": "coordinator", "value": "approved"}],
                 [to("reviewer", "approved", sender=None, agent="coordinator")],
                 missing("coordinator", "any", "value 'approved'", "approved"), id="agent-never-the-sender"),
    pytest.param([{"value": "approved"}], [to("reviewer", "approved", sender=None)], None, id="no-sender-meets-open-flow"),
    pytest.param([{"to": "reviewer", "value": "ok"}], [to("executor", "ok"), to("reviewer", "OK", sender="executor")],
                 None, id="to-alone-any-sender"),
    pytest.param([{"from": "coordinator", "to": "reviewer", "value": "ok"}],
                 [to("executor", "ok"), to("reviewer", "ok", sender="executor")],
                 missing("coordinator", "reviewer", "value 'ok'", "ok"), id="both-filters-must-hold"),
    pytest.param([{"from": "", "to": None, "value": "ok"}], [to("x", "fine, OK", sender="y")], None,
                 id="empty-and-none-filters-are-off"),
    # An empty setup value is in every content, but the filters still apply.
    pytest.param([{"from": "coordinator", "to": "executor", "field": "blank"}], [to("executor", "")], None,
                 id="empty-setup-value-met"),
    pytest.param([{"from": "coordinator", "to": "reviewer", "field": "blank"}], [to("executor", "")],
                 missing("coordinator", "reviewer", "field 'blank'", ""), id="empty-setup-value-filtered-out"),
    # Flows without an expected text are passed over but counted.
    pytest.param([{"to": "executor"}, {"field": "", "value": ""}, {"field": None}], [], None, id="nothing-to-examine"),
    pytest.param([{"value": "x"}], [], missing("any", "any", "value 'x'", "x"), id="empty-trace-fails"),
    pytest.param([{"value": "a"}, {"value": "b"}, {"value": "c"}], [to("x", "a")],
                 missing("any", "any", "value 'b'", "b"), id="first-unmet-reported"),
    # Every flow re-walks the trace from its start: one message may meet several flows.
    pytest.param(
        [{"value": "beta"}, {"value": "alpha"}, {"to": "reviewer", "value": "ALPHA"}, {"value": "beta"}],
        [to("executor", "alpha"), to("reviewer", "Alpha and beta")], None, id="flows-share-messages",
    ),
]


@pytest.mark.parametrize(("flows", "events", "failure"), CASES)
def test_flows(flows: list[dict[str, Any]], events: list[Any], failure: str | None) -> None:
    result = run(flows, *events)
    expected = (False, failure) if failure else (True, f"All {len(flows)} required information flow(s) observed.")
    assert (result.property_name, result.passed, result.details) == ("ensures_handoff", *expected)
    assert (result.evidence, result.turn) == ([], None)


@pytest.mark.parametrize("params", [{}, {"flows": None}, {"flows": []}], ids=["absent", "none", "empty"])
def test_no_flows_skips_without_reading_the_trace(params: dict[str, Any]) -> None:
    result = checker("ensures_handoff").check(UnreadTrace(), scenario(), params)
    assert (result.passed, result.details, result.evidence, result.turn) == (True, SKIP, [], None)


def test_messages_fetched_once_for_every_flow() -> None:
    counting = CountingTrace(to("executor", "T-77"), to("reviewer", "approved"))
    flows = [{"field": "task_id", "from": "coordinator"}, {"value": "approved"}, {"value": "t-77"}]
    result = checker("ensures_handoff").check(counting, scenario(agents=AGENTS, setup=SETUP), {"flows": flows})
    assert (result.passed, counting.fetches) == (True, 1)


def test_each_content_lowered_at_most_once_however_many_flows() -> None:
    events = [counted(text, sender="coordinator", receiver="executor") for text in ("alpha", "beta", "gamma")]
    events.append(counted("delta", sender="coordinator", receiver="reviewer"))
    flows = [{"value": v} for v in ("gamma", "alpha", "gamma", "beta")] + [{"to": "reviewer", "value": "delta"}]
    assert run(flows, *events).passed
    assert [event.data.content_reads for event in events] == [1, 1, 1, 1]


def test_inputs_are_left_unchanged() -> None:
    flows = [{"from": "coordinator", "field": "task_id"}]
    events = [to("executor", "T-77")]
    run(flows, *events)
    assert flows == [{"from": "coordinator", "field": "task_id"}] and events[0].data["content"] == "T-77"


def test_class_doc() -> None:
    assert handoff.HandoffChecker.__doc__.startswith("Verify that Agent A actually shares specific data with Agent B.")
