"""The checks every fault injector must pass; each module's test supplies its table."""

from __future__ import annotations

import copy
import inspect
from typing import Any

from vantrel.agent import Message
from vantrel.faults.base import FaultInjector, registry

ORIGINAL = Message(sender="planner", receiver="executor", content="ship PROJ-101 today", metadata={"trace_id": "t1"})


def injector(action: str) -> FaultInjector:
    """The registered injector for ``action``, checked for its shape."""
    found = registry.get(action)
    assert isinstance(found, FaultInjector) and found.action == action
    assert list(inspect.signature(found.apply).parameters) == ["message", "params"]
    return found


def apply(action: str, params: dict[str, Any], message: Message = ORIGINAL) -> Message:
    """Applies the injector and checks what every injector promises: a new, flagged copy."""
    before, params_before = message.model_dump(), copy.deepcopy(params)
    result = injector(action).apply(message, params)
    assert result is not message and result.metadata is not message.metadata
    assert message.model_dump() == before and params == params_before
    assert (result.sender, result.receiver, result.turn) == (message.sender, message.receiver, message.turn)
    assert list(result.metadata)[: len(message.metadata)] == list(message.metadata)
    return result
