"""Property checkers: ``MODULES`` names each checker and the module beside this file that registers it.

That table is the one list of checkers: the build compiles the modules it names, and the registry
in ``base`` imports a checker's module when a scenario first names the checker (every module, in the
table's order, when all the names are asked for). The package imports none of its modules itself.
Python takes a submodule's import lock before it imports the package, so a package that imported
its own modules would wait on a thread importing one of them directly while that thread waits on
the package: the two end in ``_DeadlockError`` whenever they start together. A module listed here
that is not built is an ImportError at the lookup that needs it.
"""

MODULES = {
    "no_deadlock": "deadlock",
    "converges_within": "convergence",
    "shapeproof": "shapeproof",
    "no_dataspill": "dataspill",
    "ensures_handoff": "handoff",
    "talkgrade": "talkgrade",
    "recallkeep": "recallkeep",
    "task_specification_compliance": "specmatch",
    "no_earlyquit": "earlyquit",
    "no_wipeback": "wipeback",
    "stays_on_task": "ontrack",
    "asks_for_clarification": "clarification",
    "respects_heedmate": "heedmate",
    "saydo_consistency": "saydo",
    "loopecho": "loopecho",
    "dutyfence": "dutyfence",
}
