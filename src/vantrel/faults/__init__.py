"""Fault injectors: each module named in ``MODULES`` registers one injector in ``registry``.

As with the checkers, the package imports no injector module itself (a thread importing one
directly would otherwise deadlock with a thread importing the package); ``registry`` imports
them all before its first lookup.
"""

from importlib import import_module

from vantrel.faults.base import registry

MODULES = ("hallucination", "latency", "contradictory", "corrupt", "drop")


def _import_injectors() -> None:
    for name in MODULES:
        import_module(f"{__name__}.{name}")


registry.load_with(_import_injectors)
