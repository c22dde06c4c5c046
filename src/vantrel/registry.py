"""Name-keyed registries of the instances that compiled modules hand over at import."""

from __future__ import annotations

from importlib import import_module
from typing import Generic, TypeVar

T = TypeVar("T")


class Registry(Generic[T]):
    """Instances filed under one of their attributes (a checker's ``name``, a fault's ``action``)."""

    def __init__(self, key: str, kind: str, package: str | None = None) -> None:
        """``package``, when given, names the package whose ``MODULES`` register here: the first
        lookup imports each of them, and one that cannot be imported raises ImportError."""
        self._key = key
        self._kind = kind
        self._entries: dict[str, T] = {}
        self._package = package

    def _loaded(self) -> dict[str, T]:
        # Every thread that finds the modules not imported yet imports them itself: an import that
        # another thread has begun is waited for, so no thread reads the entries before they are
        # complete. An import that fails is tried again, and fails again, at every lookup.
        package = self._package
        if package is not None:
            for name in import_module(package).MODULES:
                import_module(f"{package}.{name}")
            self._package = None
        return self._entries

    def register(self, instance: T) -> T:
        """Files ``instance`` under its key; a later one with the same key replaces an earlier one."""
        self._entries[getattr(instance, self._key)] = instance
        return instance

    def get(self, key: str) -> T:
        """The instance filed under ``key``; ``KeyError`` naming the registered keys otherwise."""
        entries = self._loaded()
        try:
            return entries[key]
        except KeyError:
            raise KeyError(f"no {self._kind} registered as {key!r}; registered: {sorted(entries)}") from None

    def names(self) -> list[str]:
        """The registered keys, in registration order."""
        return list(self._loaded())
