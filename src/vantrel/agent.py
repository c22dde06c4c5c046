"""Messages that agents exchange during a simulation.

The module holds only ``Message``, yet keeps its name: it is where agents, fault injectors and
users' agents modules import the message type from (``from vantrel.agent import Message``), so a
new name would break every one of them.
"""

from __future__ import annotations

from typing import Any

from pydantic import BaseModel, Field


class Message(BaseModel):
    """One message in transit from one agent to another."""

    sender: str = ""
    receiver: str = ""
    content: str = ""
    turn: int = 0
    metadata: dict[str, Any] = Field(default_factory=dict)
