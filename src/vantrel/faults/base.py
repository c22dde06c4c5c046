"""The fault interface and the registry of fault injectors."""

from __future__ import annotations

from abc import ABC, abstractmethod
from typing import Any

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


class FaultRegistry:
    """Fault injectors by their action name."""

    def __init__(self) -> None:
        self._injectors: dict[str, FaultInjector] = {}

    def register(self, injector: FaultInjector) -> FaultInjector:
        """Files ``injector`` under its action; a later one replaces an earlier one."""
        self._injectors[injector.action] = injector
        return injector

    def get(self, action: str) -> FaultInjector:
        """The injector for ``action``; ``KeyError`` naming the known actions otherwise."""
        try:
            return self._injectors[action]
        except KeyError:
            raise KeyError(f"No fault injector for action {action!r}; known: {sorted(self._injectors)}") from None

    def names(self) -> list[str]:
        """The registered actions, in registration order."""
        return list(self._injectors)


registry = FaultRegistry()
