"""The checker interface, its verdict record and the registry of checkers."""

from __future__ import annotations

from abc import ABC, abstractmethod
from dataclasses import dataclass, field
from typing import Any, ClassVar

from vantrel.registry import Param, Registry
from vantrel.trace import Trace, TraceEvent

SKIPPED = "check skipped."
"""How the details of a check that had nothing to judge end: such a result passes, and every
report shows it as skipped, never as passed."""


@dataclass(kw_only=True)
class PropertyResult:
    """One checker's verdict on one trace."""

    property_name: str
    passed: bool
    details: str
    evidence: list[TraceEvent] = field(default_factory=list)
    turn: int | None = None

    def __bool__(self) -> bool:
        # A verdict is an object, not a truth value: a failed result is still a result.
        return True


class PropertyChecker(ABC):
    """Judges one trace against one behavioural property."""

    parameters: ClassVar[tuple[Param, ...]] = ()
    """What ``check`` reads from its ``params`` mapping, in documentation order."""

    @staticmethod
    def parameter_problems(params: dict[str, Any]) -> list[tuple[str, str]]:
        """What a scenario's ``params`` give that ``check`` cannot use, as (parameter, problem) pairs;
        empty when every value fits. The compiled modules refuse by their ``parameters``."""
        return []

    @property
    @abstractmethod
    def name(self) -> str:
        """The property name that scenario files use."""

    @abstractmethod
    def check(self, trace: Trace, scenario: Any, params: dict[str, Any]) -> PropertyResult:
        """Judges ``trace``; a broken property is a failed result, not an error."""


registry: Registry[PropertyChecker] = Registry("name", "property checker", "vantrel.properties")
