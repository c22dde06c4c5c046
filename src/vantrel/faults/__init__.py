"""Fault injectors: ``MODULES`` names each fault action and the module beside this file that registers it.

As with the checkers, that table is the one list the build and the registry read, and the package
imports none of its modules (a thread importing one directly would otherwise deadlock with a thread
importing the package); the registry imports an injector's module when a scenario first names it.
"""

MODULES = {
    "hallucination": "hallucination",
    "latency": "latency",
    "contradictory": "contradictory",
    "corrupt": "corrupt",
    "drop": "drop",
}
