"""Building blocks for checker tests: traces from compact rows, the registered checker and the promises every check keeps."""

from __future__ import annotations

import copy
from collections.abc import Iterator, Mapping
from typing import Any

from vantrel.properties.base import PropertyChecker, PropertyResult, registry
from vantrel.scenario import ScenarioConfig
from vantrel.trace import Trace, TraceEvent


def message(
    content: Any = "", sender: Any = "a", turn: int = 1, receiver: Any = "b", agent: str | None = None, **data: Any
) -> TraceEvent:
    """One message event; ``sender=None`` or ``content=None`` leaves that data key out."""
    fields: dict[str, Any] = {"sender": sender, "receiver": receiver, "content": content, **data}
    for key in ("sender", "content"):
        if fields[key] is None:
            del fields[key]
    return TraceEvent(type="message", turn=turn, agent=agent, data=fields)


class CountingData(Mapping[str, Any]):
    """Message data that counts how often its content is read: checkers read, and lower, each content once."""

    def __init__(self, **fields: Any) -> None:
        self._fields = fields
        self.content_reads = 0

    def __getitem__(self, key: str) -> Any:
        if key == "content":
            self.content_reads += 1
        return self._fields[key]

    def __iter__(self) -> Iterator[str]:
        return iter(self._fields)

    def __len__(self) -> int:
        return len(self._fields)


def counted(content: str, sender: str = "a", receiver: str = "b", turn: int = 1) -> TraceEvent:
    """A message event whose data counts the reads of its content."""
    return TraceEvent(type="message", turn=turn, data=CountingData(sender=sender, receiver=receiver, content=content))


def trace(*events: TraceEvent) -> Trace:
    """A trace of the given events."""
    return Trace(events=list(events))


def contents(*texts: str) -> Trace:
    """A trace of one message per text, at turns 1, 2, 3, ..."""
    return trace(*(message(text, turn=i) for i, text in enumerate(texts, start=1)))


def scenario(**fields: Any) -> ScenarioConfig:
    """A validated scenario with two agents unless told otherwise."""
    fields.setdefault("name", "test")
    fields.setdefault("agents", [{"name": "a"}, {"name": "b"}])
    return ScenarioConfig.model_validate(fields)


def checker(name: str) -> PropertyChecker:
    """The registered checker for ``name``."""
    return registry.get(name)


def checked(name: str, given: Any, scenario: Any, params: dict[str, Any], *, turn_on_pass: bool = False) -> PropertyResult:
    """Runs the registered checker ``name`` and asserts what every checker promises: the result names
    the property, ``params`` is left as it was, and a pass carries no evidence and, unless
    ``turn_on_pass``, no turn."""
    before = copy.deepcopy(params)
    result = checker(name).check(given, scenario, params)
    assert result.property_name == name
    assert params == before
    if result.passed:
        assert result.evidence == []
        assert turn_on_pass or result.turn is None
    return result


class UnreadTrace:
    """A trace that must not be read: a check that skips decides before it asks for the messages."""

    def get_messages(self) -> list[Any]:
        raise AssertionError("messages fetched")


class CountingTrace:
    """A trace that counts how often its messages are fetched: a check fetches them once."""

    def __init__(self, *events: Any) -> None:
        self.events = list(events)
        self.fetches = 0

    def get_messages(self) -> list[Any]:
        self.fetches += 1
        return self.events
