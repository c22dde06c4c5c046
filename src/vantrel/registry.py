"""Name-keyed registries of the instances that compiled modules hand over at import."""

from __future__ import annotations

import os
import threading
import weakref
from importlib import import_module
from typing import Any, Generic, NamedTuple, TypeVar

T = TypeVar("T")

KINDS = ("text", "texts", "integer", "number", "truth", "mapping", "weights", "rules", "agent", "schema")
"""The kinds of parameter value, in the order the compiled modules number them (their documentation
and ``Param`` records take the names from here): "text" a str; "texts" a list of str (a bare str is
wrong); "integer" an int, not a bool; "number" an int or float, not a bool or str; "truth" a bool (any
value where `Param.any_truth`); "mapping" a dict; "weights" a dict whose values are numbers or texts
that spell numbers; "rules" a list of dicts whose keys `Param.keys` names, of the kinds
`Param.key_kinds`; "agent" a str naming a declared agent; "schema" a dict read as a JSON schema."""


class Param(NamedTuple):
    """One parameter that a checker or fault injector reads from its ``params`` mapping.

    Every checker and injector class, and its registered instance, lists its parameters in
    ``parameters`` (a tuple of these, in documentation order), made from the one table in its
    compiled module that also writes the class's "Params:" documentation and checks the values:
    the kinds of what a direct ``check()`` / ``apply()`` call gets, and, through the class's
    ``parameter_problems(params)``, the kinds and limits of what a scenario gives. Aliases
    (``from`` / ``from_agent``) are two rows.
    """

    name: str
    """The key in the assertion's or fault's ``params`` mapping."""
    kind: str
    """One of `KINDS`."""
    default: Any
    """What the module uses when the key is absent (None: nothing, or what ``meaning`` says)."""
    meaning: str
    """One line."""
    keys: tuple[str, ...] = ()
    """Kinds "rules" and "weights": every key an entry (or the mapping) may carry."""
    required: tuple[str, ...] = ()
    """Kind "rules": keys each entry must carry; "a|b" is either a or b."""
    agent_keys: tuple[str, ...] = ()
    """Kind "rules": entry keys whose values name agents (none or the empty text: not given)."""
    key_kinds: tuple[str, ...] = ()
    """The kind of each of ``keys``, in their order: "text", "texts", "number" or "agent"."""
    none_ok: bool = False
    """None is read as the key being absent (the module skips or falls back), not as a wrong kind."""
    any_truth: bool = False
    """Kind "truth" read for its truth value only: any value is accepted."""
    least: float | None = None
    """Kinds "integer" and "number": the least value a scenario may give (None: no bound)."""
    most: float | None = None
    """Kinds "integer" and "number": the most a scenario may give (None: no bound). Every number
    in a scenario must also be finite: NaN, an infinity or an int too large for a float is refused."""
    filled: bool = False
    """Kinds "text" and "texts": a scenario may not give the empty text (it is in every message)."""
    form: str = ""
    """What a scenario may give, in words: the kind and the fields above ("integer, at least 1")."""


class Registry(Generic[T]):
    """Instances filed under one of their attributes (a checker's ``name``, a fault's ``action``)."""

    def __init__(self, key: str, kind: str, package: str | None = None) -> None:
        """``package``, when given, names the package whose ``MODULES`` table (key -> module) registers
        here: a lookup imports the module of the key it asks for, ``names()`` and a lookup of a key the
        table lacks import every one, and a module that cannot be imported raises ImportError."""
        self._key = key
        self._kind = kind
        self._entries: dict[str, T] = {}
        self._package = package
        # Held while the table is read, filed into or put in order, never during an import (a
        # module another thread is importing registers through it). Reentrant, since a key's own
        # comparison runs Python code while it is held.
        self._lock = threading.RLock()
        _REGISTRIES.add(self)

    def _renew_lock(self) -> None:
        # A fork while another thread held the lock leaves the child's copy held by a thread the
        # child does not have; the forking thread itself, holding it, goes on holding it.
        if not self._lock._is_owned():  # type: ignore[attr-defined]
            self._lock = threading.RLock()

    def _modules(self, package: str) -> dict[str, str]:
        return {key: f"{package}.{module}" for key, module in import_module(package).MODULES.items()}

    def _load_one(self, key: str) -> None:
        # The module the package's table names for the key, imported by the thread that asks: an
        # import another thread has begun is waited for, so the entry is there once it returns.
        package = self._package
        if package is None:
            return
        module = self._modules(package).get(key) if isinstance(key, str) else None
        if module is not None:
            import_module(module)

    def _load(self) -> None:
        # Every thread that finds the modules not imported yet imports them itself: an import that
        # another thread has begun is waited for, so no thread reads the entries before they are
        # complete. An import that fails is tried again, and fails again, at every lookup. The
        # table is put in order under the lock, which every reader takes, so no thread ever sees
        # it half filled; the first thread to get there orders it, and marks it loaded.
        package = self._package
        if package is None:
            return
        modules = list(self._modules(package).values())
        for module in modules:
            import_module(module)
        # Modules imported one by one, by a lookup or on their own, registered first: the order is
        # the package's table all the same, whichever thread or test imported what first.
        place = {module: number for number, module in enumerate(modules)}
        with self._lock:
            if self._package is None:
                return
            ordered = sorted(self._entries.items(), key=lambda item: place.get(type(item[1]).__module__, len(place)))
            self._entries.clear()
            self._entries.update(ordered)
            self._package = None

    def register(self, instance: T) -> T:
        """Files ``instance`` under its key; a later one with the same key replaces an earlier one."""
        key = getattr(instance, self._key)
        with self._lock:
            self._entries[key] = instance
        return instance

    def get(self, key: str) -> T:
        """The instance filed under ``key``; ``KeyError`` naming the registered keys otherwise."""
        found = self.find(key)
        if found is not None:
            return found
        with self._lock:
            registered = sorted(self._entries)
        raise KeyError(f"no {self._kind} registered as {key!r}; registered: {registered}")

    def find(self, key: str) -> T | None:
        """The instance filed under ``key``, or None when no module registers one; only the module
        that the package's table names for ``key`` is imported."""
        with self._lock:
            if key in self._entries:
                return self._entries[key]
        self._load_one(key)
        with self._lock:
            if key in self._entries:
                return self._entries[key]
        self._load()
        with self._lock:
            return self._entries.get(key)

    def names(self) -> list[str]:
        """The registered keys, in registration order."""
        self._load()
        with self._lock:
            return list(self._entries)


#: Every registry made, so that a child process gets fresh locks for them all.
_REGISTRIES: weakref.WeakSet[Registry[Any]] = weakref.WeakSet()


def _renew_locks() -> None:
    for registry in list(_REGISTRIES):
        registry._renew_lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_renew_locks)
