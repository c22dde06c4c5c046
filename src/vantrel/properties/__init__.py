"""Property checkers: each module named in ``MODULES`` registers one checker in ``registry``.

The package imports no checker module itself; ``registry`` imports them all before its first
lookup. Python takes a submodule's import lock before it imports the package, so a package that
imported its submodules would wait on a thread importing one of them directly while that thread
waits on the package: the two would end in ``_DeadlockError`` whenever they start together.
A module listed here that is not built is an ImportError at that first lookup.
"""

from importlib import import_module

from vantrel.properties.base import registry

MODULES = (
    "deadlock",
    "convergence",
    "shapeproof",
    "dataspill",
    "handoff",
    "talkgrade",
    "recallkeep",
    "specmatch",
    "earlyquit",
    "wipeback",
    "ontrack",
    "clarification",
    "heedmate",
    "saydo",
    "loopecho",
    "dutyfence",
)


def _import_checkers() -> None:
    for name in MODULES:
        import_module(f"{__name__}.{name}")


registry.load_with(_import_checkers)
