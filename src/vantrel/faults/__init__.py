"""Fault injectors; importing this package registers every one of them."""

from importlib import import_module

_INJECTORS = ("hallucination", "latency", "contradictory", "corrupt", "drop")

for _name in _INJECTORS:
    import_module(f"{__name__}.{_name}")
