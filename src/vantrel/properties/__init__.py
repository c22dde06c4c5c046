"""Property checkers; importing this package registers every checker module that is built."""

from importlib import import_module

_CHECKERS = (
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

for _name in _CHECKERS:
    try:
        import_module(f"{__name__}.{_name}")
    except ModuleNotFoundError as error:
        # Only a checker that is not built yet is passed over; a checker whose
        # own import fails still fails the package import.
        if error.name != f"{__name__}.{_name}":
            raise
