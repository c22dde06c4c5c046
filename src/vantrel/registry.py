"""Name-keyed registries of the instances that compiled modules hand over at import."""

from __future__ import annotations

from typing import Generic, TypeVar

T = TypeVar("T")


class Registry(Generic[T]):
    """Instances filed under one of their attributes (a checker's ``name``, a fault's ``action``)."""

    def __init__(self, key: str, kind: str) -> None:
        self._key = key
        self._kind = kind
        self._entries: dict[str, T] = {}

    def register(self, instance: T) -> T:
        """Files ``instance`` under its key; a later one with the same key replaces an earlier one."""
        self._entries[getattr(instance, self._key)] = instance
        return instance

    def get(self, key: str) -> T:
        """The instance filed under ``key``; ``KeyError`` naming the registered keys otherwise."""
        try:
            return self._entries[key]
        except KeyError:
            raise KeyError(f"no {self._kind} registered as {key!r}; registered: {sorted(self._entries)}") from None

    def names(self) -> list[str]:
        """The registered keys, in registration order."""
        return list(self._entries)
