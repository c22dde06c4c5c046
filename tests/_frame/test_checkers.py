"""What the checker frame gives every checker module: its imports, class shape and one registration."""

from __future__ import annotations

import importlib
import inspect
import os
import subprocess
import sys

import pytest

import vantrel.properties
from vantrel.properties.base import PropertyChecker, PropertyResult, registry
from vantrel.scenario import ScenarioConfig
from vantrel.trace import Trace

from ..properties.support import CountingData


@pytest.mark.parametrize("name", registry.names())
def test_class_shape(name: str) -> None:
    instance = registry.get(name)
    checker_class = type(instance)
    loaded = importlib.import_module(checker_class.__module__)
    cls = checker_class.__name__
    assert loaded.__name__.rsplit(".", 1)[0] == "vantrel.properties" and getattr(loaded, cls) is checker_class
    assert issubclass(checker_class, PropertyChecker) and cls.endswith("Checker") and checker_class.__doc__
    assert instance.name == name
    with pytest.raises(AttributeError, match=f"^property 'name' of '{cls}' object has no setter$"):
        instance.name = "other"  # type: ignore[misc]
    assert str(inspect.signature(checker_class.check)) == "(self, trace, scenario, params)"
    assert str(inspect.signature(instance.check)) == "(trace, scenario, params)"
    result = instance.check(trace=Trace(), scenario=ScenarioConfig(name="s", agents=[]), params={})
    assert isinstance(result, PropertyResult) and result.property_name == name


# The class names users import, by property: each stays what it was published as.
PUBLISHED_CLASSES = {
    "no_deadlock": "DeadlockChecker", "converges_within": "ConvergesWithinChecker", "shapeproof": "ShapeproofChecker",
    "no_dataspill": "DataspillChecker", "ensures_handoff": "HandoffChecker", "talkgrade": "TalkgradeChecker",
    "recallkeep": "RecallkeepChecker", "task_specification_compliance": "TaskSpecificationComplianceChecker",
    "no_earlyquit": "NoEarlyquitChecker", "no_wipeback": "WipebackChecker", "stays_on_task": "StaysOnTaskChecker",
    "asks_for_clarification": "AsksForClarificationChecker", "respects_heedmate": "RespectsHeedmateChecker",
    "saydo_consistency": "SaydoConsistencyChecker", "loopecho": "LoopechoChecker", "dutyfence": "DutyfenceChecker",
}


def test_published_class_names_stay() -> None:
    assert {name: type(registry.get(name)).__name__ for name in PUBLISHED_CLASSES} == PUBLISHED_CLASSES


def test_each_module_registers_one_instance_once() -> None:
    modules = list(vantrel.properties.MODULES.values())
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
    assert done.stdout == f"{registry.names()}\n"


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


#: Orders in which a check may come back to messages of a trace of 2,500, with kept slots made
#: 1,024 messages at a time: a walk that never turns, one that goes back over all, jumps across
#: stretches, and one that turns back at every step.
_SIZE = 2_500


@pytest.mark.parametrize("order", [
    list(range(_SIZE)),
    list(range(_SIZE)) + list(range(_SIZE - 1, -1, -1)),
    [2_400, 10, 1_500, 3, _SIZE - 1, 0, 1_024, 1_023, 2_400, 1_500],
    [i for step in range(1, _SIZE) for i in (step, step - 1)],
], ids=["forward", "forward then back", "jumps", "back at every step"])
def test_a_walk_that_comes_back_reads_the_same_names_and_lowers_each_content_once(order: list[int]) -> None:
    from vantrel import _frameprobe as frame
    from vantrel.trace import TraceEvent

    senders = ("Ann", "Bo", "", "Ann ")
    contents = [f"Msg {i} ÄÖ" if i % 7 else f"MSG {i}" for i in range(_SIZE)]
    data = [CountingData(sender=senders[i % 4], receiver="x", content=content) for i, content in enumerate(contents)]
    given = Trace(events=[TraceEvent(type="message", turn=i, data=d) for i, d in enumerate(data)])
    read = frame.read_in_order(given, order)
    assert [lowered for lowered, _ in read] == [contents[i].lower() for i in order]
    number = {senders[order[k] % 4]: name for k, (_, name) in enumerate(read)}
    assert len(set(number.values())) == len(number) == min(4, len(set(i % 4 for i in order)))
    assert all(name == number[senders[i % 4]] for i, (_, name) in zip(order, read))
    walked = set(order)
    assert [d.content_reads for d in data] == [int(i in walked) for i in range(_SIZE)]


def test_an_event_a_walk_has_let_go_of_cannot_be_read_again() -> None:
    from vantrel import _frameprobe as frame
    from vantrel.trace import TraceEvent

    given = Trace(events=[TraceEvent(type="state_change", turn=t, agent="a") for t in (1, 2)])
    with pytest.raises(RuntimeError, match="^event 1 was let go by a check that reads each event once$"):
        frame.release_then_read(given, 1)


def test_the_build_has_the_interpreter_paths_it_was_asked_for() -> None:
    """The portable build (VANTREL_PORTABLE=1 in scripts/venv and this run) must really be one, or
    its run in CI tests the fast paths a second time and the portable forms never."""
    from vantrel import _frameprobe as frame

    portable = os.environ.get("VANTREL_PORTABLE") == "1" or sys.version_info[:2] != (3, 13)
    assert frame.checked_interpreter is not portable
