"""The fault interface and the registry of fault injectors."""

from __future__ import annotations

from abc import ABC, abstractmethod
from typing import Any, ClassVar

from vantrel.registry import Param, Registry
from vantrel.agent import Message


class FaultInjector(ABC):
    """Rewrites, delays or replaces one message in transit."""

    parameters: ClassVar[tuple[Param, ...]] = ()
    """What ``apply`` reads from its ``params`` mapping, in documentation order."""

    @staticmethod
    def parameter_problems(params: dict[str, Any]) -> list[tuple[str, str]]:
        """What a scenario's ``params`` give that ``apply`` cannot use, as (parameter, problem) pairs;
        empty when every value fits. The compiled modules refuse by their ``parameters``."""
        return []

    @property
    @abstractmethod
    def action(self) -> str:
        """The action name that scenario files use."""

    @abstractmethod
    def apply(self, message: Message, params: dict[str, Any]) -> Message:
        """Returns a new message; the given one is left unchanged."""


registry: Registry[FaultInjector] = Registry("action", "fault injector", "vantrel.faults")
