"""The fault registry holds the five injectors once, whatever imports their modules again."""

import importlib

from vantrel.faults.base import registry

import vantrel.faults


def test_each_injector_registered_once_under_its_action() -> None:
    before = registry.names()
    importlib.import_module("vantrel.faults.drop")
    importlib.reload(vantrel.faults)
    assert registry.names() == before == ["hallucination", "latency", "contradictory", "corrupt", "drop"]
    classes = {action: type(registry.get(action)).__name__ for action in before}
    assert classes == {
        "hallucination": "HallucinationFault", "latency": "LatencyFault", "contradictory": "ContradictoryFault",
        "corrupt": "CorruptFault", "drop": "DropFault",
    }
    assert type(registry.get("drop")).__doc__.startswith("Drop a message entirely — the receiving agent")
