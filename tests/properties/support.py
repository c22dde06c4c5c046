"""Building blocks for checker tests: traces from compact rows, and the registered checker."""

from __future__ import annotations

from collections.abc import Iterator, Mapping
from typing import Any

import vantrel.properties  # noqa: F401  (registers every checker)
from vantrel.properties.base import PropertyChecker, registry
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
