"""Recorded runs: the events of one simulation and their JSON Lines form."""

from __future__ import annotations

import json
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Iterable

MESSAGE = "message"
STATE_CHANGE = "state_change"


@dataclass(frozen=True)
class TraceEvent:
    """One recorded event: a message (``type`` "message") or a state change."""

    type: str
    turn: int
    agent: str | None = None
    data: dict[str, Any] = field(default_factory=dict)

    def to_dict(self) -> dict[str, Any]:
        """The event as one JSON object."""
        return {"type": self.type, "turn": self.turn, "agent": self.agent, "data": self.data}

    @classmethod
    def from_dict(cls, raw: dict[str, Any]) -> TraceEvent:
        """An event from one JSON object, as ``to_dict`` writes it."""
        if not isinstance(raw, dict) or "type" not in raw or "turn" not in raw:
            raise ValueError(f"A trace event needs 'type' and 'turn', got {raw!r}")
        return cls(type=raw["type"], turn=raw["turn"], agent=raw.get("agent"), data=dict(raw.get("data") or {}))


@dataclass
class Trace:
    """The events of one run, in the order they happened."""

    events: list[TraceEvent] = field(default_factory=list)

    def add(self, event: TraceEvent) -> None:
        """Appends one event."""
        self.events.append(event)

    def get_messages(self) -> list[TraceEvent]:
        """The message events, in trace order."""
        return [event for event in self.events if event.type == MESSAGE]

    def snapshot(self, up_to_turn: int) -> Trace:
        """A new trace holding the events up to and including ``up_to_turn``."""
        return Trace(events=[event for event in self.events if event.turn <= up_to_turn])

    def to_jsonl(self, path: str | Path) -> None:
        """Writes the trace as JSON Lines: one event object per line."""
        with Path(path).open("w", encoding="utf-8") as out:
            for event in self.events:
                out.write(json.dumps(event.to_dict(), ensure_ascii=False) + "\n")

    @classmethod
    def from_jsonl(cls, path: str | Path) -> Trace:
        """Loads a trace written by ``to_jsonl``; blank lines are ignored."""
        events = []
        with Path(path).open(encoding="utf-8") as source:
            for number, line in enumerate(source, start=1):
                if not line.strip():
                    continue
                try:
                    events.append(TraceEvent.from_dict(json.loads(line)))
                except ValueError as error:
                    raise ValueError(f"{path}, line {number}: {error}") from error
        return cls(events=events)

    @classmethod
    def of(cls, events: Iterable[TraceEvent]) -> Trace:
        """A trace holding ``events`` in the given order."""
        return cls(events=list(events))
