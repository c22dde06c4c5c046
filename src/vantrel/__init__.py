"""Vantrel: behavioural testing for applications built from cooperating LLM agents.

Every compiled module of the package exports one interface to the rest of it:
importing the module builds its classes and, for checkers and faults, hands one
instance to the matching registry (``vantrel.properties.base.registry``,
``vantrel.faults.base.registry``); everything else is reached through those
registries or the module's public names.
"""

# The standard import machinery that the modules reach for at import (the registry's
# `import_module`, `inspect`'s `importlib.machinery`, the plug-in's `importlib.util`) is loaded
# first thing, in the one thread that starts the package, so it is complete long before a module
# of the package reaches for it from another thread. Python does not make a thread that imports
# `importlib.util` wait for another still running `importlib`'s own start: two threads importing
# the modules at once could otherwise load a second, unfinished `importlib._bootstrap` and fail
# with "NameError: name 'sys' is not defined".
import importlib.machinery  # noqa: F401
import importlib.util  # noqa: F401

__version__ = "0.1.0"
