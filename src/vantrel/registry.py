"""Name-keyed registries of the instances that compiled modules hand over at import."""

from __future__ import annotations

from collections.abc import Callable
from typing import Generic, TypeVar

T = TypeVar("T")


class Registry(Generic[T]):
    """Instances filed under one of their attributes (a checker's ``name``, a fault's ``action``)."""

    def __init__(self, key: str, kind: str) -> None:
        self._key = key
        self._kind = kind
        self._entries: dict[str, T] = {}
        self._load: Callable[[], None] | None = None

    def load_with(self, load: Callable[[], None]) -> None:
        """Has ``load`` (which imports the modules that register here) run before the first lookup."""
        self._load = load

    def _loaded(self) -> dict[str, T]:
        # Every thread that finds the modules not loaded yet imports them itself: an import another
        # thread has begun is waited for, so no thread reads the entries before they are complete.
        # A load that fails is tried again, and fails again, at every lookup.
        load = self._load
        if load is not None:
            load()
            self._load = None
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
