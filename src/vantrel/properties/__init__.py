"""Property checkers: each module named in ``MODULES`` registers one checker in ``base.registry``.

The package imports none of its modules; the registry imports every one before its first lookup.
Python takes a submodule's import lock before it imports the package, so a package that imported
its own modules would wait on a thread importing one of them directly while that thread waits on
the package: the two end in ``_DeadlockError`` whenever they start together. A module listed here
that is not built is an ImportError at that first lookup.
"""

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
