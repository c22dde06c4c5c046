"""Vantrel: behavioural testing for applications built from cooperating LLM agents.

Every compiled module of the package exports one interface to the rest of it:
importing the module builds its classes and, for checkers and faults, hands one
instance to the matching registry (``vantrel.properties.base.registry``,
``vantrel.faults.base.registry``); everything else is reached through those
registries or the module's public names.
"""

__version__ = "0.1.0"
