"""Fault injectors: each module named in ``MODULES`` registers one injector in ``base.registry``.

As with the checkers, the package imports none of its modules (a thread importing one directly
would otherwise deadlock with a thread importing the package); the registry imports every one
before its first lookup.
"""

MODULES = ("hallucination", "latency", "contradictory", "corrupt", "drop")
