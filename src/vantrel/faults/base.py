"""The fault interface and the registry of fault injectors."""

from __future__ import annotations

from abc import ABC, abstractmethod
from typing import Any

from vantrel.registry import Registry
from vantrel.agent import Message


class FaultInjector(ABC):
    """Rewrites, delays or replaces one message in transit."""

    @property
    @abstractmethod
    def action(self) -> str:
        """The action name that scenario files use."""

    @abstractmethod
    def apply(self, message: Message, params: dict[str, Any]) -> Message:
        """Returns a new message; the given one is left unchanged."""


registry: Registry[FaultInjector] = Registry("action", "fault injector", "vantrel.faults")
