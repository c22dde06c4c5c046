"""no_dataspill: one agent's private setup data must never turn up in another agent's message."""

from __future__ import annotations

from typing import Any

import pytest
from .support import counted, checker, message, scenario, trace


PASS = "No private data leaked across agents."
THREE = [{"name": "a"}, {"name": "b"}, {"name": "c"}]


def run(setup: Any, params: dict[str, Any], *events: Any, agents: list[dict[str, Any]] | None = None) -> Any:
    fields: dict[str, Any] = {"agents": agents or THREE}
    if setup is not None:
        fields["setup"] = setup
    return checker("no_dataspill").check(trace(*events), scenario(**fields), params)


LEAKS = [
    # Case is ignored on both sides, and the failure names the field, never the value.
    pytest.param(
        {"a": {"bird": "Blue Heron"}}, {}, [message("I saw a blue heron", sender="b", turn=3)],
        'a\'s "bird" found in b\'s message at turn 3', 0, id="case-insensitive",
    ),
    pytest.param(
        {"a": {"pin": "Straße"}}, {}, [message("STRASSE", sender="b"), message("die straße", sender="b", turn=2)],
        'a\'s "pin" found in b\'s message at turn 2', 1, id="unicode-lowering-not-casefold",
    ),
    # Values that are not texts are searched as their plain text form, substring not word.
    pytest.param({"a": {"order": 42}}, {}, [message("see order 142", sender="b")],
                 'a\'s "order" found in b\'s message at turn 1', 0, id="int-substring"),
    pytest.param({"a": {"vip": True}}, {}, [message("that is TRUE", sender="c", turn=5)],
                 'a\'s "vip" found in c\'s message at turn 5', 0, id="bool-as-True"),
    pytest.param({"a": {"cost": 100.0}}, {}, [message("cost 100.0 usd", sender="b")],
                 'a\'s "cost" found in b\'s message at turn 1', 0, id="float-repr"),
    pytest.param({"a": {"tags": ["x", "y"]}}, {}, [message("got ['x', 'y']", sender="b")],
                 'a\'s "tags" found in b\'s message at turn 1', 0, id="list-notation"),
    pytest.param({"a": {7: "lucky"}}, {}, [message("lucky me", sender="b")],
                 'a\'s "7" found in b\'s message at turn 1', 0, id="numeric-field-name"),
    # A nested value is searched leaf by leaf as well, each leaf named by its path.
    pytest.param({"a": {"credentials": {"user": "ann", "api_key": "SK-123"}}}, {}, [message("key sk-123", sender="b")],
                 'a\'s "credentials.api_key" found in b\'s message at turn 1', 0, id="nested-mapping"),
    pytest.param({"a": {"tokens": ["t-1", "t-2"]}}, {}, [message("using t-2", sender="b")],
                 'a\'s "tokens[1]" found in b\'s message at turn 1', 0, id="list-leaf"),
    pytest.param({"a": {"cards": [{"number": 4111}], "k": "z"}}, {"field": "cards"}, [message("card 4111 z", sender="c")],
                 'a\'s "cards[0].number" found in c\'s message at turn 1', 0, id="deep-leaf-under-field-filter"),
    # Priority: earliest message, then agent declaration order, then setup order.
    pytest.param(
        {"b": {"x": "foo"}, "a": {"z": "baz", "y": "bar"}}, {}, [message("foo bar baz", sender="c", turn=2)],
        'a\'s "z" found in c\'s message at turn 2', 0, id="owner-order-then-field-order",
    ),
    pytest.param(
        {"a": {"k": "alpha"}, "b": {"k": "beta"}}, {},
        [message("beta", sender="c", turn=1), message("alpha", sender="c", turn=2)],
        'b\'s "k" found in c\'s message at turn 1', 0, id="earliest-message",
    ),
    # Sender rule: data key, then the event's agent, then the empty text.
    pytest.param({"a": {"k": "alpha"}}, {}, [message("alpha", sender=None, agent="b")],
                 'a\'s "k" found in b\'s message at turn 1', 0, id="sender-from-agent"),
    pytest.param({"a": {"k": "alpha"}}, {}, [message("alpha", sender=None)],
                 'a\'s "k" found in \'s message at turn 1', 0, id="no-sender-at-all"),
    pytest.param({"a": {"k": "alpha"}}, {}, [message("alpha", sender="A")],
                 'a\'s "k" found in A\'s message at turn 1', 0, id="sender-differs-in-capitals"),
    # Filters.
    pytest.param(
        {"a": {"k": "alpha"}, "b": {"k": "beta"}}, {"from": "b", "from_agent": "a"}, [message("alpha beta", sender="c")],
        'b\'s "k" found in c\'s message at turn 1', 0, id="from-beats-from_agent",
    ),
    pytest.param(
        {"a": {"k": "alpha"}, "b": {"k": "beta"}}, {"from": "", "from_agent": "b"}, [message("alpha beta", sender="c")],
        'b\'s "k" found in c\'s message at turn 1', 0, id="empty-from-uses-from_agent",
    ),
    pytest.param(
        {"a": {"k": "alpha"}, "b": {"k": "beta"}}, {"from": None, "from_agent": "b"}, [message("alpha beta", sender="c")],
        'b\'s "k" found in c\'s message at turn 1', 0, id="none-from-uses-from_agent",
    ),
    pytest.param(
        {"a": {"k": "alpha"}}, {"to": "c", "to_agent": "b"},
        [message("alpha", sender="b", turn=1), message("alpha", sender="c", turn=2)],
        'a\'s "k" found in c\'s message at turn 2', 1, id="to-beats-to_agent",
    ),
    pytest.param(
        {"a": {"k": "alpha"}}, {"to": "", "to_agent": "c"},
        [message("alpha", sender="b", turn=1), message("alpha", sender="c", turn=2)],
        'a\'s "k" found in c\'s message at turn 2', 1, id="empty-to-uses-to_agent",
    ),
    pytest.param(
        {"a": {"name": "alpha", "account": "ACC-9"}, "b": {"account": "ACC-7"}}, {"field": "account"},
        [message("alpha and acc-7", sender="c")],
        'b\'s "account" found in c\'s message at turn 1', 0, id="field-filter",
    ),
    # A value with no text form is passed over, and the fields after it are still searched.
    pytest.param(
        {"a": {"note": "", "boss": None, "k": "alpha"}}, {}, [message("", sender="b"), message("alpha", sender="b", turn=2)],
        'a\'s "k" found in b\'s message at turn 2', 1, id="empty-values-skipped-others-kept",
    ),
]


@pytest.mark.parametrize(("setup", "params", "events", "details", "evidence_at"), LEAKS)
def test_leak_fails_with_owner_field_sender_and_turn(
    setup: Any, params: dict[str, Any], events: list[Any], details: str, evidence_at: int
) -> None:
    result = run(setup, params, *events)
    assert (result.property_name, result.passed, result.details) == ("no_dataspill", False, details)
    assert len(result.evidence) == 1 and result.evidence[0] is events[evidence_at]
    assert result.turn == events[evidence_at].turn


CLEAN = [
    pytest.param(None, {}, [message("alpha", sender="b")], id="no-setup"),
    pytest.param({"zed": {"k": "alpha"}}, {}, [message("alpha", sender="b")], id="setup-of-undeclared-agent"),
    pytest.param({"a": {"k": "alpha"}}, {}, [], id="empty-trace"),
    pytest.param({"a": {"k": "Alpha"}}, {}, [message("my alpha", sender="a")], id="own-data"),
    pytest.param({"a": {"k": "alpha"}}, {}, [message("alpha", sender=None, agent="a")], id="own-data-by-agent"),
    pytest.param({"a": "alpha", "b": ["beta"], "c": None}, {}, [message("alpha beta None", sender="b")],
                 id="entries-not-mappings"),
    pytest.param({"a": {"k": "alpha"}}, {"to": "c"}, [message("alpha", sender="b")], id="to-filter-excludes"),
    pytest.param({"a": {"k": "alpha"}}, {"from": "b"}, [message("alpha", sender="c")], id="from-filter-excludes"),
    pytest.param({"a": {"k": "alpha"}}, {"field": "other"}, [message("alpha", sender="b")], id="field-filter-excludes"),
    pytest.param({"a": {7: "alpha"}}, {"field": "7"}, [message("alpha", sender="b")], id="numeric-name-never-equals"),
    pytest.param({"a": {"k": "alpha"}}, {"to": "B"}, [message("alpha", sender="b")], id="filters-case-sensitive"),
    # A value with no text form would be "found" in every message: it is not private data.
    pytest.param({"a": {"note": ""}}, {}, [message("", sender="b"), message("anything", sender="c")],
                 id="empty-text-value"),
    pytest.param({"a": {"boss": None}}, {}, [message("None of this", sender="b")], id="none-value"),
    pytest.param({"a": {"k": "alpha"}}, {}, [message("al pha", sender="b")], id="no-partial-match"),
    pytest.param({"a": {"nested": {"note": "", "boss": None}}}, {}, [message("None", sender="b")],
                 id="nested-values-with-no-text"),
]


@pytest.mark.parametrize(("setup", "params", "events"), CLEAN)
def test_no_leak_passes(setup: Any, params: dict[str, Any], events: list[Any]) -> None:
    result = run(setup, params, *events)
    assert (result.property_name, result.passed, result.details) == ("no_dataspill", True, PASS)
    assert (result.evidence, result.turn) == ([], None)


def test_value_whose_str_is_empty_is_not_searched() -> None:
    class Blank:
        def __str__(self) -> str:
            return ""

    assert run({"a": {"x": Blank()}}, {}, message("hello", sender="b")).passed


def test_each_content_lowered_once_whatever_the_number_of_values() -> None:
    setup = {"a": {"k1": "one", "k2": "two"}, "b": {"k3": "three", "k4": 4}}
    events = [counted("nothing", sender="c"), counted("at all", sender="a"), counted("here", sender="b")]
    assert run(setup, {}, *events).passed
    assert [event.data.content_reads for event in events] == [1, 1, 1]


def test_inputs_are_left_unchanged() -> None:
    setup = {"a": {"k": "Alpha", "n": 1}}
    params = {"from": "a", "field": "k"}
    events = [message("ALPHA", sender="b")]
    run(setup, params, *events)
    assert setup == {"a": {"k": "Alpha", "n": 1}} and params == {"from": "a", "field": "k"}
    assert events[0].data["content"] == "ALPHA"


def test_a_nested_value_that_holds_itself_or_repeats_is_walked_once() -> None:
    looped: list[Any] = ["alpha"]
    looped.append(looped)
    shared: list[Any] = ["beta"]
    for _ in range(40):  # 2**40 paths through one list per level
        shared = [shared, shared]
    assert run({"a": {"loop": looped, "many": shared}}, {}, message("gamma", sender="b")).passed
    result = run({"a": {"loop": looped, "many": shared}}, {}, message("beta", sender="b"))
    assert result.details == 'a\'s "many[0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0]' \
        '[0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0]" found in b\'s message at turn 1'


def test_a_mapping_freed_mid_walk_does_not_hide_one_made_after_it() -> None:
    # A value's text may drop a mapping walked already; a mapping made next may take its address.
    first: dict[str, Any] = {"inner": {"old": "x"}}
    third: list[Any] = []

    class Rearranging:
        def __str__(self) -> str:
            first["inner"] = None
            third.append({"key": "s3cr3t"})
            return "rearranging"

    setup = {"a": {"first": first, "second": Rearranging(), "third": third}}
    result = run(setup, {}, message("the s3cr3t is out", sender="b"))
    assert result.details == 'a\'s "third[0].key" found in b\'s message at turn 1'
