"""Recorded runs: the events of one simulation and their JSON Lines form."""

from __future__ import annotations

import datetime
import json
import os
import re
import reprlib
import stat
from collections.abc import Mapping
from contextlib import contextmanager
from dataclasses import FrozenInstanceError, dataclass, field
from pathlib import Path
from typing import Any, Iterable, Iterator

from vantrel._tracedata import bind_event, bind_listing, flat_as_is, list_messages, make_event, read_regular_file

MESSAGE = "message"
STATE_CHANGE = "state_change"
#: The event that ends a run in which an agent failed; its data holds the failure's ``details``.
AGENT_ERROR = "agent_error"
#: Every event type a trace holds.
EVENT_TYPES = (MESSAGE, STATE_CHANGE, AGENT_ERROR)

#: Data keys whose values must be texts, and those that must be mappings, when present.
_TEXT_KEYS = ("sender", "receiver", "content", "details")
_MAPPING_KEYS = ("metadata",)

#: The traces whose messages a judgement holds listed (``Trace.listed``), by identity: their event
#: list and its length when they were listed, and the listing. Kept apart from the trace itself,
#: so that no copy of a trace ever carries a listing along. A listing is a tuple: compiled checks
#: read it in place (``_listing``), which is safe only because nothing can change it.
_LISTINGS: dict[int, tuple[list[Any], int, tuple[Any, ...]]] = {}


class TraceEvent:
    """One recorded event: a message, a state change, or the failure of an agent that ended the run.

    A value with four fields, ``type``, ``turn``, ``agent`` (default None) and ``data`` (default a
    new empty mapping), that cannot be changed once made. Two events are equal when they are both
    events and their fields are equal; events have no order. The engine makes one in a single
    compiled call (``_make``) while recording a run.
    """

    __slots__ = {
        "type": "The kind of event: \"message\", \"state_change\" or \"agent_error\".",
        "turn": "The turn the event happened at, from 1; 0 for a failure before the first turn.",
        "agent": "The agent that spoke, changed state or failed.",
        "data": "The event's own fields, by name.",
    }
    __match_args__ = ("type", "turn", "agent", "data")

    type: str
    turn: int
    agent: str | None
    data: dict[str, Any]

    def __init__(self, type: str, turn: int, agent: str | None = None, data: dict[str, Any] | None = None) -> None:
        _set = object.__setattr__
        _set(self, "type", type)
        _set(self, "turn", turn)
        _set(self, "agent", agent)
        _set(self, "data", {} if data is None else data)

    def _fields(self) -> tuple[Any, ...]:
        return (self.type, self.turn, self.agent, self.data)

    def __reduce__(self) -> tuple[Any, ...]:
        return (type(self), self._fields())

    @reprlib.recursive_repr()
    def __repr__(self) -> str:
        return (f"{type(self).__qualname__}(type={self.type!r}, turn={self.turn!r}, agent={self.agent!r}, "
                f"data={self.data!r})")

    def __eq__(self, other: object) -> bool:
        if other.__class__ is self.__class__:
            return self._fields() == other._fields()  # type: ignore[attr-defined]
        return NotImplemented

    def __hash__(self) -> int:
        return hash(self._fields())

    def __setattr__(self, name: str, value: Any) -> None:
        raise FrozenInstanceError(f"cannot assign to field {name!r}")

    def __delattr__(self, name: str) -> None:
        raise FrozenInstanceError(f"cannot delete field {name!r}")

    def __replace__(self, **changes: Any) -> TraceEvent:
        fields = dict(zip(self.__match_args__, self._fields()))
        fields.update(changes)
        return type(self)(**fields)

    def to_dict(self) -> dict[str, Any]:
        """The event as one JSON object."""
        return {"type": self.type, "turn": self.turn, "agent": self.agent, "data": self.data}

    @classmethod
    def from_dict(cls, raw: dict[str, Any]) -> TraceEvent:
        """An event from one JSON object, as ``to_dict`` writes it; a field of the wrong kind is refused."""
        if not isinstance(raw, dict) or "type" not in raw or "turn" not in raw:
            raise ValueError(f"A trace event needs 'type' and 'turn', got {_short(raw)}")
        kind, turn, agent, data = raw["type"], raw["turn"], raw.get("agent"), raw.get("data")
        if not isinstance(kind, str) or kind not in EVENT_TYPES:
            raise ValueError(f"'type' must be one of {list(EVENT_TYPES)}, got {_short(kind)}")
        if not isinstance(turn, int) or isinstance(turn, bool):
            raise ValueError(f"'turn' must be an integer, got {_short(turn)}")
        if agent is not None and not isinstance(agent, str):
            raise ValueError(f"'agent' must be a text or null, got {_short(agent)}")
        if data is None:
            data = {}
        if not isinstance(data, dict):
            raise ValueError(f"'data' must be an object, got {_short(data)}")
        for key in _TEXT_KEYS:
            if key in data and not isinstance(data[key], str):
                raise ValueError(f"'data.{key}' must be a text, got {_short(data[key])}")
        for key in _MAPPING_KEYS:
            if key in data and not isinstance(data[key], dict):
                raise ValueError(f"'data.{key}' must be an object, got {_short(data[key])}")
        state = data.get("state")
        if state is not None and not isinstance(state, dict):
            raise ValueError(f"'data.state' must be an object or null, got {_short(state)}")
        if cls is TraceEvent:  # a long trace reads back many times faster without the constructor
            return _make(kind, turn, agent, data)
        return cls(type=kind, turn=turn, agent=agent, data=data)


bind_event(TraceEvent)


def _current_listing(trace: Trace) -> tuple[TraceEvent, ...] | None:
    """The listing ``listed`` holds for ``trace``, while its events are the ones listed."""
    listed = _LISTINGS.get(id(trace))
    if listed is None:
        return None
    events, length, messages = listed
    # Events added meanwhile are listed afresh.
    return messages if events is trace.events and length == len(events) else None


def _listing(trace: object) -> tuple[TraceEvent, ...] | None:
    """What ``trace.get_messages()`` would copy, for a compiled check to read in place: the current
    listing of a ``Trace`` itself whose ``get_messages`` is the class's own; None for any other trace."""
    if type(trace) is not Trace or "get_messages" in vars(trace):
        return None
    return _current_listing(trace)
#: Makes a ``TraceEvent`` from its four fields in order, in one call: ``_make(type, turn, agent, data)``.
_make = make_event


@dataclass
class Trace:
    """The events of one run, in the order they happened."""

    events: list[TraceEvent] = field(default_factory=list)

    def add(self, event: TraceEvent) -> None:
        """Appends one event."""
        self.events.append(event)

    def get_messages(self) -> list[TraceEvent]:
        """The message events, in trace order: a new list on every call."""
        messages = _current_listing(self)
        if messages is not None:
            return list(messages)
        return [event for event in self.events if event.type == MESSAGE]

    @contextmanager
    def listed(self) -> Iterator[Trace]:
        """Within the block, ``get_messages`` copies one listing of the messages made on entry
        instead of walking every event again: for the checks that judge a trace in turn, which
        leave its events as they are."""
        key = id(self)
        if key in _LISTINGS:
            yield self
            return
        events = self.events
        # Made in one step where the events allow, so that a long trace never holds the listing twice.
        messages = list_messages(events) if type(self) is Trace else None
        _LISTINGS[key] = (events, len(events), tuple(self.get_messages()) if messages is None else messages)
        try:
            yield self
        finally:
            _LISTINGS.pop(key, None)

    def snapshot(self, up_to_turn: int) -> Trace:
        """A new trace holding the events up to and including ``up_to_turn``."""
        return Trace(events=[event for event in self.events if event.turn <= up_to_turn])

    def to_jsonl(self, path: str | Path, *, replace: bool = True) -> None:
        """Writes the trace as JSON Lines, one event object per line, each value in its JSON form
        (``json_value``): the file at ``path`` is written whole or not at all, and gets the mode a
        file written in place would have. An existing file is replaced, or with ``replace`` false
        left as it is (``FileExistsError``)."""
        target = Path(path)
        handle, temporary = _new_beside(target)
        try:
            with os.fdopen(handle, "w", encoding="utf-8") as out:
                for event in self.events:
                    out.write(_line(event.to_dict()) + "\n")
            if replace:
                os.replace(temporary, target)
            else:
                _place_new(temporary, target)
        except BaseException:
            temporary.unlink(missing_ok=True)
            raise

    @classmethod
    def from_jsonl(cls, path: str | Path) -> Trace:
        """Loads a trace written by ``to_jsonl``; blank lines are ignored. A line that is not an
        event of a known type with fields of the right kinds is refused, naming the file and line;
        a path that is no regular file (a folder, a named pipe, a device) is refused unread, with OSError."""
        events = []
        for number, raw in enumerate(read_regular_file(path).split(b"\n"), start=1):
            try:
                line = raw.decode("utf-8")
            except UnicodeDecodeError as error:
                raise ValueError(f"{path}, line {number}: not UTF-8 text ({error.reason})") from error
            if not line.strip():
                continue
            try:
                events.append(TraceEvent.from_dict(json.loads(line)))
            except (ValueError, RecursionError) as error:
                raise ValueError(f"{path}, line {number}: {error}") from error
        return cls(events=events)

    @classmethod
    def of(cls, events: Iterable[TraceEvent]) -> Trace:
        """A trace holding ``events`` in the given order."""
        return cls(events=list(events))


bind_listing(_listing)

#: What a trace holds for a part of a state nested deeper than the interpreter can walk.
TOO_DEEP = "<too deeply nested to record>"
#: Integers from this size on are held as their guarded text: beyond 4,300 digits the interpreter
#: makes no decimal text by default, so neither JSON nor ``str`` could write or read them back.
_LARGE = 10 ** 4300
#: Integers of fewer bits are far below ``_LARGE``: the cheap test that settles nearly every one.
_SHORT_BITS = 14_000
#: A surrogate code point: only a text that holds one can change on its way through JSON.
_SURROGATE = re.compile("[\ud800-\udfff]")
#: Values that JSON holds as they are, once texts and integers have passed their own tests.
_SCALARS = frozenset({float, bool, type(None)})


def json_value(value: Any) -> Any:
    """The JSON data a trace holds for ``value``: what a saved trace reads back, so that a run is
    judged alike live and replayed. Texts, floats, truth values and None stay as they are (a text
    with a surrogate pair holds the one character the pair encodes, as JSON reads it); integers too,
    up to 4,300 digits; a mapping becomes an object whose keys are texts (a number, truth value or
    None spelt as JSON spells it, any other key as its ``repr()`` text); a list or tuple becomes a
    list, a set a list ordered by each item's ``repr()`` text; a date or time its ISO 8601 text;
    bytes their UTF-8 text (undecodable bytes replaced); a container met again inside itself
    "<cycle>" (one met again elsewhere is converted once and shared); anything else, and nesting
    deeper than a reader can follow, its guarded ``repr()`` text (``safe_repr``); a part deeper than
    the interpreter can walk from where the conversion runs, "<too deeply nested to record>"."""
    return _Converter().json(value)


def json_state(state: Any, copy: Any) -> dict[str, Any] | None:
    """The JSON data (``json_value``) a trace holds for an agent's ``state``, made from ``copy``, the
    engine's detached copy of it, so that shared parts stay shared and the copy's texts for what it
    could not copy are kept; a flat dict of texts and plain numbers is that dict itself. A state
    must be a mapping or None: anything else is a ``TypeError`` naming its type."""
    if type(state) is not dict and state is not None and not isinstance(state, Mapping):
        raise TypeError(f"its state must be a mapping (a dict) or None, got {_type_name(state)}")
    if type(copy) is dict:
        if flat_as_is(copy):
            return copy
    elif copy is None:
        return None
    # A copy that is no mapping is the text the engine copied a state too deep or too odd as.
    return json_value(copy if isinstance(copy, Mapping) else state)


def json_str(text: str) -> str:
    """The text a trace holds for ``text``: a high surrogate followed by a low one becomes the one
    character they encode, as JSON reads them back; a lone surrogate stays."""
    if text.isascii() or _SURROGATE.search(text) is None:
        return text
    return text.encode("utf-16-le", "surrogatepass").decode("utf-16-le", "surrogatepass")


def _line(event: dict[str, Any]) -> str:
    """One event as one line of JSON, each value in its JSON form."""
    try:  # the data JSON writes as it is, which is nearly always all of it
        line = json.dumps(event, ensure_ascii=False, default=json_value)
    except (TypeError, ValueError, RecursionError):
        line = json.dumps(json_value(event), ensure_ascii=False)
    try:
        line.encode("utf-8")
    except UnicodeEncodeError:  # lone surrogates: JSON's escapes carry them and read back the same
        line = json.dumps(json.loads(line), ensure_ascii=True)
    return line


class _Converter:
    """One value's conversion to JSON data: the containers on the way down (``path``) and those
    converted already (``done``), each by identity; ``done`` holds each container with its
    conversion, so that no identity is reused while the conversion runs."""

    def __init__(self) -> None:
        self.path: set[int] = set()
        self.done: dict[int, tuple[Any, Any]] = {}

    def json(self, value: Any) -> Any:
        kind = type(value)
        if kind in _SCALARS:
            return value
        if isinstance(value, str):
            return json_str(str.__str__(value))
        if isinstance(value, int):
            plain = int.__index__(value)
            return plain if plain.bit_length() < _SHORT_BITS or -_LARGE < plain < _LARGE else _opaque(value)
        if isinstance(value, float):
            return float.__float__(value)
        ident = id(value)
        if ident in self.path:
            return "<cycle>"
        if ident in self.done:
            return self.done[ident][1]
        if len(self.path) > 500:
            return safe_repr(value)
        self.path.add(ident)
        try:
            converted = self._container(value)
        except RecursionError:
            # Deeper than the interpreter can walk from here, whatever the limit above allows.
            converted = TOO_DEEP
        finally:
            self.path.discard(ident)
        self.done[ident] = (value, converted)
        return converted

    def _container(self, value: Any) -> Any:
        if isinstance(value, Mapping):
            return {self.key(key): self.json(item) for key, item in list(value.items())}
        if isinstance(value, (list, tuple)):
            return [self.json(item) for item in list(value)]
        if isinstance(value, (set, frozenset)):
            return [self.json(item) for item in sorted(value, key=safe_repr)]
        if isinstance(value, (datetime.date, datetime.time)):
            return json_str(str.__str__(value.isoformat()))
        if isinstance(value, (bytes, bytearray)):
            return bytes(value).decode("utf-8", "replace")
        return json_str(safe_repr(value))

    def key(self, key: Any) -> str:
        """A mapping key as JSON writes it: texts as they are, numbers, truth values and null as
        JSON spells them, anything else as its ``repr()`` text."""
        if isinstance(key, str):
            return json_str(str.__str__(key))
        if key is None or isinstance(key, (int, float)):
            converted = self.json(key)
            return converted if isinstance(converted, str) else json.dumps(converted)
        return json_str(safe_repr(key))


def _new_beside(target: Path) -> tuple[int, Path]:
    """A new hidden file beside ``target``, open for writing, made with the mode the umask leaves of
    read and write for all (the mode of ``target`` itself when it exists), as a file written in
    place would have."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0)
    while True:
        # os.urandom, as secrets.token_hex, without the OpenSSL library that importing secrets loads.
        temporary = target.parent / f".{target.name}.{os.urandom(4).hex()}.tmp"
        try:
            handle = os.open(temporary, flags, 0o666)
        except FileExistsError:
            continue
        break
    try:
        os.chmod(handle, stat.S_IMODE(os.stat(target).st_mode))
    except FileNotFoundError:
        pass
    except BaseException:
        os.close(handle)
        temporary.unlink(missing_ok=True)
        raise
    return handle, temporary


def _place_new(temporary: Path, target: Path) -> None:
    """Gives the whole file ``temporary`` the name ``target``, which must not exist yet
    (``FileExistsError``): no file of that name is ever replaced, not even one made meanwhile."""
    try:
        os.link(temporary, target)
    except FileExistsError:
        raise
    except OSError:
        # A file system without hard links: the name is claimed first, then filled whole.
        os.close(os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0), 0o600))
        try:
            os.replace(temporary, target)
        except BaseException:
            target.unlink(missing_ok=True)
            raise
        return
    temporary.unlink()


def safe_repr(value: Any) -> str:
    """``repr(value)`` as a plain text, or "<TypeName object>" when its ``repr`` fails in any way
    but an interrupt: the text form of a value from an agent's state or error."""
    try:
        return str.__str__(repr(value))
    except KeyboardInterrupt:
        raise
    except BaseException:
        return _opaque(value)


def _opaque(value: Any) -> str:
    return f"<{_type_name(value)} object>"


def _type_name(value: Any) -> str:
    return str.__str__(type(value).__qualname__)


#: How much of a refused value an error shows: bounded in work too, since the parts of a value that
#: one part repeats many times over (a mapping made by hand) can have a whole ``repr`` too long to make.
_SHORT = reprlib.Repr(maxlevel=4, maxtuple=8, maxlist=8, maxarray=8, maxdict=8, maxset=8, maxfrozenset=8,
                      maxdeque=8, maxstring=80, maxlong=80, maxother=80)


def _short(value: Any) -> str:
    try:
        text = str.__str__(_SHORT.repr(value))
    except KeyboardInterrupt:
        raise
    except BaseException:
        text = _opaque(value)
    return text if len(text) <= 80 else text[:77] + "..."
