"""The scanner interface and the records through which a scan reaches the scaffold generator."""

from __future__ import annotations

from abc import ABC, abstractmethod
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path

#: While `read_once` lasts, the text of each file a scanner read, by path (None for one passed over
#: as unreadable), so that every scanner's `can_scan` and `scan` take a file from one reading.
_sources: dict[str, str | None] | None = None


@dataclass(kw_only=True)
class AgentInfo:
    """One agent found in a project's sources."""

    name: str
    role: str = ""
    framework: str
    source_file: str
    variable_name: str
    extra: dict[str, str] = field(default_factory=dict)


@dataclass(kw_only=True)
class EdgeInfo:
    """One communication edge between two graph nodes."""

    source: str
    target: str


@dataclass(kw_only=True)
class ScanResult:
    """What one scan found: agents, edges, the entry file and the framework's import lines."""

    framework: str
    agents: list[AgentInfo]
    edges: list[EdgeInfo] = field(default_factory=list)
    entry_file: str
    raw_imports: list[str]


class FrameworkScanner(ABC):
    """Reads a project's Python sources, without importing them, for one agent framework."""

    @property
    @abstractmethod
    def framework_name(self) -> str:
        """The framework's word, as results and agents carry it."""

    @abstractmethod
    def can_scan(self, python_files: list[Path]) -> bool:
        """True when some file of ``python_files`` imports the framework."""

    @abstractmethod
    def scan(self, python_files: list[Path]) -> ScanResult:
        """The agents, edges, entry file and import lines that ``python_files`` hold."""


@contextmanager
def read_once() -> Iterator[None]:
    """Within it, the scanners read each file once, however many of them look at it and however
    often: one project's scan, over files that do not change while it runs. Outside it, every call
    reads its files afresh."""
    global _sources
    if _sources is not None:  # an enclosing scan already keeps the texts
        yield
        return
    _sources = {}
    try:
        yield
    finally:
        _sources = None
