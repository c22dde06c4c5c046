"""Recorded runs and their JSON Lines form."""

import datetime
import json
import os
import stat
import subprocess
import sys
from collections import UserDict
from pathlib import Path
from typing import Any

import pytest

from vantrel._tracedata import bind_event, list_messages
from vantrel.trace import Trace, TraceEvent, _make, json_state, json_value

EVENTS = [
    TraceEvent(type="agent_error", turn=0, agent="a", data={"details": "agent 'a' failed while starting the run"}),
    TraceEvent(type="message", turn=1, agent="a", data={"sender": "a", "receiver": "b", "content": "héllo → b"}),
    TraceEvent(type="state_change", turn=1, agent="b", data={"state": {"k": [1, 2]}}),
    TraceEvent(type="message", turn=2, agent=None, data={"content": "bye", "metadata": {"done": True}}),
    TraceEvent(type="message", turn=3, agent="b", data={}),
]


def test_messages_and_snapshot() -> None:
    trace = Trace.of(EVENTS)
    assert trace.get_messages() == [EVENTS[1], EVENTS[3], EVENTS[4]]
    cut = trace.snapshot(1)
    assert cut.events == EVENTS[:3] and trace.events == EVENTS


def test_jsonl_round_trip_skips_blank_lines(tmp_path: Path) -> None:
    path = tmp_path / "run.jsonl"
    Trace.of(EVENTS).to_jsonl(path)
    path.write_text(path.read_text(encoding="utf-8") + "\n  \n", encoding="utf-8")
    assert Trace.from_jsonl(path).events == EVENTS
    assert Trace.from_jsonl(str(path)).events == EVENTS


@pytest.mark.parametrize(
    ("line", "message"),
    [('{"type": "message"}', "A trace event needs 'type' and 'turn'"), ("[1]", "A trace event needs"),
     ("{not json", "Expecting property name"),
     ('{"type": "message", "turn": "3"}', "'turn' must be an integer, got '3'"),
     ('{"type": "message", "turn": true}', "'turn' must be an integer, got True"),
     ('{"type": "message", "turn": 1.5}', "'turn' must be an integer, got 1.5"),
     ('{"type": "mesage", "turn": 1}', r"'type' must be one of \['message', 'state_change', 'agent_error'\], got 'mesage'"),
     ('{"type": 7, "turn": 1}', "'type' must be one of"),
     ('{"type": "message", "turn": 1, "agent": 5}', "'agent' must be a text or null, got 5"),
     ('{"type": "message", "turn": 1, "data": [1]}', r"'data' must be an object, got \[1\]"),
     ('{"type": "message", "turn": 1, "data": {"content": 5}}', "'data.content' must be a text, got 5"),
     ('{"type": "message", "turn": 1, "data": {"metadata": "x"}}', "'data.metadata' must be an object, got 'x'"),
     ('{"type": "agent_error", "turn": 1, "data": {"details": null}}', "'data.details' must be a text, got None"),
     ('{"type": "state_change", "turn": 1, "data": {"state": ["a", 1]}}',
      r"'data.state' must be an object or null, got \['a', 1\]")],
)
def test_bad_lines_name_the_file_and_line(tmp_path: Path, line: str, message: str) -> None:
    path = tmp_path / "run.jsonl"
    path.write_text('{"type": "message", "turn": 1}\n' + line + "\n")
    with pytest.raises(ValueError, match=f"^{path}, line 2: {message}"):
        Trace.from_jsonl(path)


def test_a_file_that_is_not_utf8_is_refused_naming_the_line(tmp_path: Path) -> None:
    path = tmp_path / "run.jsonl"
    path.write_bytes(b'{"type": "message", "turn": 1}\n{"type": "message", "turn": 2, "data": {"content": "\xff"}}\n')
    with pytest.raises(ValueError, match=f"^{path}, line 2: not UTF-8 text"):
        Trace.from_jsonl(path)


def test_missing_file_is_reported() -> None:
    with pytest.raises(FileNotFoundError):
        Trace.from_jsonl("/nonexistent/run.jsonl")


def test_a_path_that_is_no_regular_file_is_refused_unread(tmp_path: Path) -> None:
    pipe = tmp_path / "run.jsonl"
    os.mkfifo(pipe)
    for path in (pipe, "/dev/zero"):
        with pytest.raises(OSError, match="not a regular file") as caught:
            Trace.from_jsonl(path)
        assert caught.value.filename == str(path)
    with pytest.raises(IsADirectoryError):
        Trace.from_jsonl(tmp_path)


class _Opaque:
    def __repr__(self) -> str:
        return "<opaque>"


def test_values_json_cannot_hold_are_written_in_their_text_form(tmp_path: Path) -> None:
    cyclic: list[Any] = [1]
    cyclic.append(cyclic)
    state = {"tags": {"b", "a"}, "when": datetime.datetime(2026, 1, 2, 3, 4), "day": datetime.date(2026, 1, 2),
             "raw": b"caf\xc3\xa9", "obj": _Opaque(), (1, 2): "tuple key", "loop": cyclic, "odd": "\ud800",
             "big": 10 ** 5000, "mapping": UserDict({1: "one", None: "none"}), "pair": "\ud83d\ude00"}
    path = tmp_path / "run.jsonl"
    Trace.of([TraceEvent(type="state_change", turn=1, agent="a", data={"state": state})]).to_jsonl(path)
    (event,) = Trace.from_jsonl(path).events
    written = {"tags": ["a", "b"], "when": "2026-01-02T03:04:00", "day": "2026-01-02", "raw": "café",
               "obj": "<opaque>", "(1, 2)": "tuple key", "loop": [1, "<cycle>"], "odd": "\ud800",
               "big": "<int object>", "mapping": {"1": "one", "null": "none"}, "pair": "\U0001f600"}
    assert event.data["state"] == written
    # What a saved trace reads back is the JSON form the engine holds a live run's states in.
    assert json_value(state) == written


class _Text(str):
    pass


@pytest.mark.parametrize(("state", "as_is"), [
    ({"a": "x", "b": -(2 ** 63), "c": 1.5, "d": True, "e": None, "café": "ü → ☃", "f": "\U0001f600"}, True),
    ({}, True),
    # JSON reads a surrogate pair back as one character, and a text of wide characters may hide one.
    ({"a": "\ud83d\ude00"}, False), ({"a": "\ud800"}, False), ({"\udc80": 1}, False), ({"a": "\U0001f600\udfff"}, False),
    ({"a": 2 ** 63}, False), ({1: "x"}, False), ({True: 1}, False), ({"a": b"x"}, False), ({"a": [1]}, False),
    ({"a": _Text("x")}, False), ({_Text("a"): 1}, False),
])
def test_a_flat_state_is_held_as_its_copy_only_when_json_keeps_it(state: dict, as_is: bool) -> None:
    copy = dict(state)
    held = json_state(state, copy)
    assert (held is copy) == as_is
    assert held == json_value(state) and type(held) is dict


@pytest.mark.parametrize("umask", [0o022, 0o077, 0o002])
def test_a_trace_file_gets_the_mode_the_umask_gives(tmp_path: Path, umask: int) -> None:
    earlier = os.umask(umask)
    try:
        Trace.of(EVENTS).to_jsonl(tmp_path / "run.jsonl")
    finally:
        os.umask(earlier)
    assert stat.S_IMODE((tmp_path / "run.jsonl").stat().st_mode) == 0o666 & ~umask
    assert [p.name for p in tmp_path.iterdir()] == ["run.jsonl"]


def test_a_trace_is_written_whole_or_not_at_all(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    path = tmp_path / "run.jsonl"
    path.write_text("earlier\n")
    lines = iter(["{}", None])

    def failing(event: dict) -> str:
        line = next(lines)
        if line is None:
            raise OSError(28, "No space left on device")
        return line

    monkeypatch.setattr("vantrel.trace._line", failing)
    with pytest.raises(OSError, match="No space left"):
        Trace.of(EVENTS).to_jsonl(path)
    assert [p.name for p in tmp_path.iterdir()] == ["run.jsonl"] and path.read_text() == "earlier\n"
    monkeypatch.undo()
    Trace.of(EVENTS).to_jsonl(path)
    assert [json.loads(line)["type"] for line in path.read_text(encoding="utf-8").splitlines()][:2] == [
        "agent_error", "message"]


@pytest.mark.parametrize("link", [True, False], ids=["hard-linked", "no-hard-links"])
def test_a_trace_saved_as_new_never_replaces_a_file(tmp_path: Path, monkeypatch: pytest.MonkeyPatch,
                                                    link: bool) -> None:
    if not link:
        def refused(source: Any, target: Any) -> None:
            raise PermissionError(1, "Operation not permitted")

        monkeypatch.setattr("os.link", refused)
    path = tmp_path / "run.jsonl"
    Trace.of(EVENTS).to_jsonl(path, replace=False)
    assert Trace.from_jsonl(path).events == EVENTS
    path.write_text("another run's\n")
    with pytest.raises(FileExistsError):
        Trace.of(EVENTS).to_jsonl(path, replace=False)
    assert [p.name for p in tmp_path.iterdir()] == ["run.jsonl"] and path.read_text() == "another run's\n"


def test_a_refused_value_is_shown_short_at_what_the_shown_part_costs() -> None:
    doubling: list[Any] = ["x"]
    for _ in range(60):  # 2**60 leaves in its whole text, 61 distinct lists
        doubling = [doubling, doubling]
    with pytest.raises(ValueError, match=r"^'turn' must be an integer, got \[\[\[\[\[\.\.\.\], \[\.\.\.\]\], "):
        TraceEvent.from_dict({"type": "message", "turn": doubling})


@pytest.mark.parametrize("make", [TraceEvent, _make], ids=["constructed", "recorded"])
def test_an_event_is_an_immutable_value_of_four_fields(make: Any) -> None:
    import copy
    import dataclasses
    import pickle

    event = make("message", 2, "a", {"content": "hi"})
    assert type(event) is TraceEvent
    assert (event.type, event.turn, event.agent, event.data) == ("message", 2, "a", {"content": "hi"})
    assert repr(event) == "TraceEvent(type='message', turn=2, agent='a', data={'content': 'hi'})"
    assert event == TraceEvent(type="message", turn=2, agent="a", data={"content": "hi"})
    assert event != TraceEvent("message", 2, "a", {"content": "bye"})
    assert event != ("message", 2, "a", {"content": "hi"}) and event != object()
    bare = TraceEvent("message", 1)
    assert (bare.agent, bare.data) == (None, {}) and bare.data is not TraceEvent("message", 1).data
    for copied in (pickle.loads(pickle.dumps(event)), copy.deepcopy(event), copy.copy(event)):
        assert type(copied) is TraceEvent and copied == event
    assert copy.replace(event, turn=3) == TraceEvent("message", 3, "a", {"content": "hi"})
    with pytest.raises(dataclasses.FrozenInstanceError, match="cannot assign to field 'turn'"):
        event.turn = 3  # type: ignore[misc]
    with pytest.raises(dataclasses.FrozenInstanceError, match="cannot delete field 'data'"):
        del event.data  # type: ignore[misc]
    for smaller in (bare, ("message", 1)):
        with pytest.raises(TypeError, match="not supported between instances of"):
            smaller < event  # noqa: B015
    with pytest.raises(TypeError, match="unhashable type: 'dict'"):
        hash(event)


class _Unslotted:
    type = turn = agent = data = None


class _ReadOnly:
    __slots__ = ("turn", "agent", "data")
    type = property(lambda self: "message")


class _Wide:
    __slots__ = ("pad", "more", "type", "turn", "agent", "data")


class _Borrowed:
    """The slots of a wider class: their offsets lie outside this class's instances."""

    type, turn, agent, data = _Wide.type, _Wide.turn, _Wide.agent, _Wide.data


@pytest.mark.parametrize(("cls", "message"), [
    ("TraceEvent", "an event class is needed"), (_Unslotted, "the event field 'type' is no slot"),
    (_ReadOnly, "the event field 'type' is no slot"),
    (_Borrowed, "the event field 'type' is a slot of another class"),
])
def test_only_a_class_of_four_slots_is_taken_for_recording(cls: Any, message: str) -> None:
    with pytest.raises(TypeError, match=f"^{message}$"):
        bind_event(cls)
    assert type(_make("message", 1, None, {})) is TraceEvent  # the bound class stays


def test_messages_listed_once_while_judging_follow_the_trace_after() -> None:
    import copy

    trace = Trace(events=_Counted(EVENTS))
    with trace.listed():
        first = trace.get_messages()
        first.clear()  # a caller's own list: changing it changes nothing else
        assert trace.get_messages() == [EVENTS[1], EVENTS[3], EVENTS[4]]
        with trace.listed():
            pass
        assert len(trace.get_messages()) == 3 and trace.events.walks == 1
        duplicate = copy.deepcopy(trace)  # a copy carries no listing along
        duplicate.events[1] = TraceEvent("state_change", 1)
        assert duplicate.get_messages() == [EVENTS[3], EVENTS[4]]
        trace.events.append(TraceEvent("message", 9))
        assert len(trace.get_messages()) == 4
    trace.events.pop()
    assert trace.get_messages() == [EVENTS[1], EVENTS[3], EVENTS[4]]


class _Message:
    """An event of a class of its own, as a user's trace may hold."""

    type = "message"
    turn = 1
    agent = None
    data: dict[str, Any] = {}


class _Text(str):
    pass


@pytest.mark.parametrize(("events", "listed"), [
    (EVENTS, (EVENTS[1], EVENTS[3], EVENTS[4])),
    ([], ()),
    (EVENTS[:1], ()),
    ([*EVENTS, _Message()], None),
    ([TraceEvent(_Text("message"), 1)], None),
    (tuple(EVENTS), None),
], ids=["events", "none", "no message", "another class", "a str subclass", "not a list"])
def test_messages_are_listed_in_one_step_only_where_no_code_can_run(events: Any, listed: Any) -> None:
    assert list_messages(events) == listed


def test_no_messages_are_listed_in_one_step_once_the_class_reads_its_type_otherwise(
        monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(TraceEvent, "type", property(lambda event: "message"))
    assert list_messages(EVENTS) is None


class _Own(Trace):
    """A trace that lists its messages its own way."""

    def get_messages(self) -> list[TraceEvent]:
        return [EVENTS[4]]


@pytest.mark.parametrize("own", ["subclass", "instance"])
def test_a_check_within_a_listing_still_asks_a_trace_that_lists_its_own_messages(own: str) -> None:
    from vantrel.properties.base import registry

    if own == "subclass":
        given = _Own(events=list(EVENTS))
    else:
        given = Trace(events=list(EVENTS))
        given.get_messages = lambda: [EVENTS[4]]  # type: ignore[method-assign]
    with given.listed():
        result = registry.get("no_deadlock").check(given, None, {"lookback": 2})
    assert result.details == "Fewer than 2 messages; deadlock check skipped."


def test_a_check_that_reads_each_message_once_leaves_a_listing_as_it_is() -> None:
    from vantrel import _frameprobe as frame

    given = Trace(events=list(EVENTS))
    with given.listed():
        assert frame.walk_once_then_read(given, 2)[:3] == [1, 2, 3]
        with pytest.raises(RuntimeError, match="^message 0 was let go by a check that reads each message once$"):
            frame.walk_once_then_read(given, 0)
        assert given.get_messages() == [EVENTS[1], EVENTS[3], EVENTS[4]]


class _Counted(list):
    """An event list that counts the walks over it, forwards and backwards."""

    walks = 0

    def __iter__(self) -> Any:
        self.walks += 1
        return super().__iter__()

    def __reversed__(self) -> Any:
        self.walks += 1
        return super().__reversed__()


#: A legacy subinterpreter imports the trace module and is destroyed; the main interpreter's events
#: must stay whole.
IN_A_SUBINTERPRETER = """
import _interpreters
from vantrel.trace import TraceEvent, _make

sub = _interpreters.create(_interpreters.new_config("legacy"))
_interpreters.exec(sub, "try:\\n    import vantrel.trace\\nexcept ImportError as error:\\n    print(error)\\n")
_interpreters.destroy(sub)
event = _make("message", 1, "a", {})
print(isinstance(event, TraceEvent), repr(event))
"""


def test_a_subinterpreter_is_refused_and_leaves_the_main_events_whole() -> None:
    done = subprocess.run([sys.executable, "-c", IN_A_SUBINTERPRETER], capture_output=True, text=True, timeout=60)
    assert (done.stderr, done.stdout.splitlines()) == ("", [
        "vantrel records its traces in the main interpreter only: import it there, not in a subinterpreter",
        "True TraceEvent(type='message', turn=1, agent='a', data={})"])
