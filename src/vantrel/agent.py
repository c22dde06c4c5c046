"""Messages that agents exchange during a simulation.

The module holds only ``Message``; it keeps the name ``vantrel.agent`` because the fault injectors
and scenario files' users import the message type from there.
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
