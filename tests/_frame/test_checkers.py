"""What the checker frame gives every checker module: its imports, class shape and one registration."""

from __future__ import annotations

import importlib
import inspect
import subprocess
import sys

import pytest

from vantrel.properties.base import PropertyChecker, PropertyResult, registry
from vantrel.scenario import ScenarioConfig
from vantrel.trace import Trace

# module, class, property name
CHECKERS = [
    ("deadlock", "DeadlockChecker", "no_deadlock"),
    ("convergence", "ConvergesWithinChecker", "converges_within"),
    ("shapeproof", "ShapeproofChecker", "shapeproof"),
    ("dataspill", "DataspillChecker", "no_dataspill"),
    ("handoff", "HandoffChecker", "ensures_handoff"),
    ("talkgrade", "TalkgradeChecker", "talkgrade"),
    ("recallkeep", "RecallkeepChecker", "recallkeep"),
    ("specmatch", "TaskSpecificationComplianceChecker", "task_specification_compliance"),
    ("earlyquit", "NoEarlyquitChecker", "no_earlyquit"),
    ("wipeback", "WipebackChecker", "no_wipeback"),
    ("ontrack", "StaysOnTaskChecker", "stays_on_task"),
    ("clarification", "AsksForClarificationChecker", "asks_for_clarification"),
    ("heedmate", "RespectsHeedmateChecker", "respects_heedmate"),
    ("saydo", "SaydoConsistencyChecker", "saydo_consistency"),
    ("loopecho", "LoopechoChecker", "loopecho"),
    ("dutyfence", "DutyfenceChecker", "dutyfence"),
]


@pytest.mark.parametrize(("module", "cls", "name"), CHECKERS)
def test_class_shape(module: str, cls: str, name: str) -> None:
    loaded = importlib.import_module(f"vantrel.properties.{module}")
    checker_class = getattr(loaded, cls)
    instance = registry.get(name)
    assert type(instance) is checker_class and issubclass(checker_class, PropertyChecker)
    assert checker_class.__module__ == loaded.__name__ and checker_class.__doc__
    assert instance.name == name
    with pytest.raises(AttributeError, match=f"^property 'name' of '{cls}' object has no setter$"):
        instance.name = "other"  # type: ignore[misc]
    assert str(inspect.signature(checker_class.check)) == "(self, trace, scenario, params)"
    assert str(inspect.signature(instance.check)) == "(trace, scenario, params)"
    result = instance.check(trace=Trace(), scenario=ScenarioConfig(name="s", agents=[]), params={})
    assert isinstance(result, PropertyResult) and result.property_name == name


def test_each_module_registers_one_instance_once() -> None:
    modules = [module for module, *_ in CHECKERS]
    code = (
        "import importlib\n"
        "from vantrel.properties.base import registry\n"
        "seen = []\n"
        "registry.register = lambda instance: seen.append(instance.name)\n"
        f"for module in {modules!r}:\n"
        "    importlib.import_module('vantrel.properties.' + module)\n"
        "    importlib.import_module('vantrel.properties.' + module)\n"
        "print(seen)\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=False)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == f"{[name for _, _, name in CHECKERS]}\n"


def test_failed_registration_fails_the_import_and_leaves_no_module() -> None:
    code = (
        "import sys\n"
        "from vantrel.properties.base import registry\n"
        "def refuse(instance):\n"
        "    raise RuntimeError('registry refused')\n"
        "registry.register = refuse\n"
        "try:\n"
        "    import vantrel.properties.deadlock\n"
        "except ImportError as error:\n"
        "    print(repr(error.__cause__), 'vantrel.properties.deadlock' in sys.modules)\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=False)
    assert (done.returncode, done.stdout, done.stderr) == (0, "RuntimeError('registry refused') False\n", "")


def test_a_message_a_walk_has_let_go_of_cannot_be_read_again() -> None:
    from vantrel import _frameprobe as frame
    from vantrel.trace import TraceEvent

    events = [TraceEvent(type="message", turn=t, agent="a", data={"content": str(t)}) for t in (1, 2, 3)]
    given = Trace(events=list(events))
    assert frame.walk_once_then_read(given, 2)[:3] == [1, 2, 3]
    assert frame.walk_once_then_read(given, 2)[3] is given.get_messages()[2]
    for index in (0, 1):
        with pytest.raises(RuntimeError, match=f"^message {index} was let go by a check that reads each message once$"):
            frame.walk_once_then_read(given, index)
    assert given.events == events
