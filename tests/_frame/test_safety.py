"""Hostile but ordinary callers: the compiled modules end with a result or an ordinary exception, never a crash.

Each case runs in its own interpreter, so a segfault, an abort or a hang fails one case instead
of the whole session. A case's script lets an ordinary exception pass (it is printed) but fails
on SystemError, which means a C-API error went unchecked.
"""

from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest

from vantrel.properties.base import registry

# Seconds a case may take before it counts as hung.
TIMEOUT = 60

PRELUDE = """
import sys, threading
from collections.abc import Mapping


def attempt(call, *args, **kwargs):
    # An ordinary exception is an acceptable answer to hostile input; SystemError is not.
    try:
        return call(*args, **kwargs)
    except SystemError:
        raise
    except Exception as error:
        print("raised", type(error).__name__, str(error)[:200])


def in_small_thread(work, stack=256 * 1024):
    # Runs `work` in a thread with a small stack, as servers and thread pools often use.
    threading.stack_size(stack)
    failure = []

    def run():
        try:
            work()
        except BaseException as error:
            failure.append(error)

    worker = threading.Thread(target=run)
    worker.start()
    worker.join()
    threading.stack_size(0)
    if failure:
        raise failure[0]
"""

CHECKERS = PRELUDE + """
import vantrel.properties
from vantrel.properties.base import registry
from vantrel.scenario import ScenarioConfig
from vantrel.trace import Trace, TraceEvent

AGENTS = ["a", "b"]
SETUP = {"a": {"secret": "s3cr3t", "code": "7421"}, "b": {"key": "k9k9"}}
# Parameters under which each checker walks the whole trace; a checker not named here judges agent "a".
PARAMS = {
    "converges_within": {"max_turns": 100},
    "ensures_handoff": {"flows": [{"from": "a", "to": "b", "field": "secret"},
                                  {"from": "b", "to": "a", "value": "zz"}]},
    "shapeproof": {"schema": {"type": "object", "required": ["x"]}},
    "no_dataspill": {},
    "no_deadlock": {},
    "talkgrade": {"agent": "a", "min_score": 0.0},
    "recallkeep": {"agent": "a", "required_memory": ["zz"],
                   "contradiction_pairs": [{"received": "zz", "responded": "yy"}]},
    "task_specification_compliance": {"compliance_rules": [
        {"agent": "a", "required_terms": ["hello"], "forbidden_terms": ["zz"], "min_compliance": 0.0, "scope": "all"}]},
    "no_earlyquit": {"agent": "a", "required_milestones": ["zz"], "check_all_agents": True},
    "stays_on_task": {"agent": "a", "task_keywords": ["hello"], "max_offtask_consecutive": 100, "warmup_turns": 0},
    "asks_for_clarification": {"agent": "a", "ambiguity_trigger": "hello"},
    "respects_heedmate": {"agent": "a", "max_turns_to_ack": 100, "required_acknowledgements": [
        {"from_peer": "b", "correction_keyword": "hello", "ack_keyword": "zz"}]},
    "saydo_consistency": {"agent": "a",
                          "contradiction_pairs": [{"stated_intent": "hello", "contradicting_action": "zz"}]},
    "loopecho": {"agent": "a", "max_repeats": 100, "min_length": 1},
    "dutyfence": {"agent": "a", "forbidden_actions": ["zz"]},
}
CONTENTS = ["hello there", "s3cr3t and k9k9", "hello there", "same", "same", "done agreed", '{"x": 1}']


def scenario():
    return ScenarioConfig(name="hostile", agents=[{"name": n} for n in AGENTS], setup=SETUP)


class Recorded(Trace):
    # Hands out its own list, as a trace that keeps its messages in a list of its own would.
    def __init__(self, messages):
        super().__init__(events=list(messages))
        self.messages = messages

    def get_messages(self):
        return self.messages


def params_for(name):
    return PARAMS.get(name, {"agent": "a"})


def every_checker(trace_for):
    names = registry.names()
    assert names, "no checker registered"
    for name in names:
        attempt(registry.get(name).check, trace_for(), scenario(), params_for(name))
"""

MAPPING_CLEARS_LIST = CHECKERS + """
class Clearing(Mapping):
    # Message data whose every read empties the message list the checker walks.
    def __init__(self, fields, victim):
        self.fields, self.victim = fields, victim

    def __getitem__(self, key):
        self.victim.clear()
        return self.fields[key]

    def __iter__(self):
        return iter(self.fields)

    def __len__(self):
        return len(self.fields)


def trace_for():
    messages = []
    for turn, content in enumerate(CONTENTS * 2, start=1):
        sender, receiver = AGENTS[turn % 2], AGENTS[(turn + 1) % 2]
        data = Clearing({"sender": sender, "receiver": receiver, "content": content}, messages)
        messages.append(TraceEvent(type="message", turn=turn, agent=sender, data=data))
    return Recorded(messages)


every_checker(trace_for)
ping_pong = getattr(registry.get("no_deadlock"), "_check_ping_pong", None)
if ping_pong is not None:
    attempt(ping_pong, trace_for().messages)
"""

EVENT_EMPTIES_ITS_HOLDERS = CHECKERS + """
import gc


class Emptying:
    # A message event whose fields, when read, empty every list that holds the event: the
    # collector finds them all, the trace's, the caller's and the check's own snapshot alike.
    type = "message"

    def __init__(self, turn, agent, data):
        self._fields = {"turn": turn, "agent": agent, "data": data}

    def __getattr__(self, name):
        if name not in ("turn", "agent", "data"):
            raise AttributeError(name)
        for holder in gc.get_referrers(self):
            if isinstance(holder, list):
                holder.clear()
        return self._fields[name]


def events():
    return [Emptying(turn, AGENTS[turn % 2], {"sender": AGENTS[turn % 2], "receiver": AGENTS[(turn + 1) % 2],
                                             "content": content})
            for turn, content in enumerate(CONTENTS * 2, start=1)]


name = sys.argv[1]
checker = registry.get(name)
for trace in (Trace(events=events()), Recorded(events())):
    attempt(checker.check, trace, scenario(), params_for(name))
if name == "no_deadlock":
    attempt(checker._check_ping_pong, events())
"""

LIST_SHORTENED_BY_THREAD = CHECKERS + """
import time


class Reading(Mapping):
    # Message data read through Python code, so another thread runs between reads.
    def __init__(self, fields):
        self.fields = fields

    def __getitem__(self, key):
        return self.fields[key]

    def __iter__(self):
        return iter(self.fields)

    def __len__(self):
        return len(self.fields)


def event(turn):
    sender, receiver = AGENTS[turn % 2], AGENTS[(turn + 1) % 2]
    content = CONTENTS[turn % len(CONTENTS)]
    data = Reading({"sender": sender, "receiver": receiver, "content": "".join([content])})
    return TraceEvent(type="message", turn=turn, agent=sender, data=data)


sys.setswitchinterval(1e-6)
messages = [event(turn) for turn in range(1, 43)]
stop = False


def recorder():
    # Cuts the list back and records new events, as a second thread writing the trace would.
    while not stop:
        del messages[len(messages) // 3:]
        messages.extend(event(turn) for turn in range(len(messages) + 1, 43))


worker = threading.Thread(target=recorder)
worker.start()
try:
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline:
        every_checker(lambda: Recorded(messages))
finally:
    stop = True
    worker.join()
"""

SETUP_VALUE_CLEARS_DICT = CHECKERS + """
class Clearing:
    # A private value whose text form empties the setup entry that holds it, then
    # makes new objects where the entry's keys were.
    home = None

    def __str__(self):
        if self.home is not None:
            self.home.clear()
        self.litter = [str(n) * 3 for n in range(1000)]
        return "s3cr3t"


def hostile_scenario():
    fields = {"".join(["field", str(n)]): Clearing() for n in range(4)}
    config = ScenarioConfig(name="hostile", agents=[{"name": "a"}, {"name": "b"}], setup={"a": fields})
    for value in list(config.setup["a"].values()):
        value.home = config.setup["a"]
    return config


def trace_for():
    return Trace(events=[TraceEvent(type="message", turn=1, agent="b",
                                    data={"sender": "b", "receiver": "a", "content": "s3cr3t"})])


HANDOFF = {"flows": [{"from": "a", "to": "b", "field": "field0"}]}
for _ in range(50):
    for name in registry.names():
        params = HANDOFF if name == "ensures_handoff" else params_for(name)
        result = attempt(registry.get(name).check, trace_for(), hostile_scenario(), params)
        if name == "no_dataspill" and result is not None and not result.passed:
            assert "field0" in result.details, result.details
"""

UNHASHABLE_AGENT_NAME = PRELUDE + """
from vantrel.scenario import AgentConfig, FaultConfig, ScenarioConfig

class Named:
    # An agent record whose name is read through Python code.
    @property
    def name(self):
        return "b"


config = ScenarioConfig.model_construct(
    name="s", agents=[AgentConfig.model_construct(name=["not", "hashable"]), Named()],
    inject=[FaultConfig.model_construct(at_turn=1, action="drop", target="a")])
try:
    config._validate_agent_references()
except TypeError as error:
    assert "unhashable" in str(error), error
else:
    raise AssertionError("an unhashable agent name was accepted")
"""

DEEP_SCHEMA_DATA_SMALL_STACK = PRELUDE + """
import vantrel.properties
from vantrel.properties.shapeproof import ShapeproofChecker


def deep(depth):
    # Objects nested `depth` levels under "x", each required by its schema, ending in a
    # number where the schema wants a text, so the walk goes all the way down.
    data, schema = {}, {"type": "object"}
    inner_data, inner_schema = data, schema
    for _ in range(depth):
        inner_data["x"] = {}
        inner_schema["required"] = ["x"]
        inner_schema["properties"] = {"x": {"type": "object"}}
        inner_data, inner_schema = inner_data["x"], inner_schema["properties"]["x"]
    inner_data["leaf"] = 1
    inner_schema["properties"] = {"leaf": {"type": "string"}}
    return data, schema


# Built here, so the interpreter frees them on the main thread's stack: freeing nested
# dicts recurses natively in the interpreter itself.
CASES = [deep(depth) for depth in (500, 900, 2_000, 9_000, 200_000)]


def work():
    for data, schema in CASES:
        attempt(ShapeproofChecker._validate_schema, data, schema)


in_small_thread(work)
"""

DEEP_JSON_OUTPUT_SMALL_STACK = PRELUDE + """
import vantrel.properties
from vantrel.properties.base import registry
from vantrel.scenario import ScenarioConfig
from vantrel.trace import Trace, TraceEvent

checker = registry.get("shapeproof")
config = ScenarioConfig(name="s", agents=[{"name": "a"}])


def work():
    for depth in (150, 500, 2_000, 5_000, 9_000, 100_000):
        for output in ("[" * depth + "]" * depth, '{"a": ' * depth + "1" + "}" * depth):
            trace = Trace(events=[TraceEvent(type="message", turn=1, agent="a", data={"content": output})])
            result = attempt(checker.check, trace, config, {"schema": {"type": "object"}})
            assert result is not None, "the checker raised instead of judging"


in_small_thread(work)
"""

PROBE_BAD_ARGUMENTS = PRELUDE + """
from vantrel import _frameprobe as frame

for call, args in [
    (frame.compose, (b"{} {}", 1, 2)), (frame.compose, (None, 1, 2)), (frame.compose, ("\\ud800{}", 1, 2)),
    (frame.compose, ("{}{}{}", 1, 2)), (frame.compose, ("a\\x00{}", 1, 2)),
    (frame.param, ({}, b"key", 1)), (frame.param, ({}, None, 1)), (frame.param, ({}, "\\ud800", 1)),
    (frame.param, ({"a\\x00b": 1}, "a\\x00b", 2)), (frame.param, ({}, 5, 1)),
    (frame.fixed, (1.0, -5)), (frame.fixed, (1.0, 10**20)), (frame.fixed, ("1", 2)), (frame.fixed, (1.0, 2.5)),
    (frame.percent, (0.5, -1)), (frame.percent, (None, 1)),
    (frame.head, (b"abc", 1)), (frame.head, ("abc", 10**30)), (frame.head, ("abc", None)),
    (frame.lower, (5,)), (frame.strip, (None,)), (frame.contains_ci, (b"a", "a")), (frame.contains_ci, ("a", 5)),
    (frame.list_notation, (5,)), (frame.list_notation, (None,)),
]:
    attempt(call, *args)
"""

SCANNERS_IN_THREADS = PRELUDE + """
import importlib, pathlib, shutil, tempfile, time, types
import ast as real_ast


class SlowAst(types.ModuleType):
    # An `ast` whose lookups run Python code that lets other threads in, as an import hook would.
    def __getattr__(self, name):
        time.sleep(0.01)
        return getattr(real_ast, name)


sys.modules["ast"] = SlowAst("ast")
folder = pathlib.Path(tempfile.mkdtemp())
sources = {
    "crewai": "from crewai import Agent\\nsolo = Agent(role='r')\\n",
    "langgraph": "from langgraph.graph import StateGraph\\ngraph = StateGraph(dict)\\n",
    "autogen": "from autogen import AssistantAgent\\nsolo = AssistantAgent(name='solo')\\n",
}
files = []
for name, source in sources.items():
    path = folder / f"{name}_app.py"
    path.write_text(source, encoding="utf-8")
    files.append(path)
errors = []


def use(name):
    try:
        module = importlib.import_module(f"vantrel.scanner.{name}")
        scanner = getattr(module, [n for n in dir(module) if n.endswith("Scanner") and n != "FrameworkScanner"][0])()
        for _ in range(3):
            scanner.can_scan(files)
            scanner.scan(files)
    except BaseException as error:
        errors.append(error)


workers = [threading.Thread(target=use, args=(name,)) for name in list(sources) * 3]
for worker in workers:
    worker.start()
for worker in workers:
    worker.join()
sys.modules["ast"] = real_ast
shutil.rmtree(folder)
if errors:
    raise errors[0]
"""


@pytest.mark.parametrize(
    "script",
    [
        pytest.param(MAPPING_CLEARS_LIST, id="mapping-reads-clear-message-list"),
        pytest.param(LIST_SHORTENED_BY_THREAD, id="message-list-shortened-by-thread"),
        pytest.param(SETUP_VALUE_CLEARS_DICT, id="setup-value-str-clears-its-dict"),
        pytest.param(UNHASHABLE_AGENT_NAME, id="unhashable-agent-name"),
        pytest.param(DEEP_SCHEMA_DATA_SMALL_STACK, id="deep-schema-data-in-256k-thread"),
        pytest.param(DEEP_JSON_OUTPUT_SMALL_STACK, id="deep-json-output-in-256k-thread"),
        pytest.param(PROBE_BAD_ARGUMENTS, id="frameprobe-bad-arguments"),
        pytest.param(SCANNERS_IN_THREADS, id="scanners-imported-and-used-by-threads"),
    ],
)
def test_hostile_case_ends_cleanly(script: str) -> None:
    ends_cleanly(script)


@pytest.mark.parametrize("name", registry.names())
def test_event_that_empties_the_lists_holding_it(name: str) -> None:
    ends_cleanly(EVENT_EMPTIES_ITS_HOLDERS, name)


def ends_cleanly(script: str, *args: str) -> None:
    """Runs `script` in its own interpreter: it must exit 0, with no SystemError."""
    try:
        run = subprocess.run(
            [sys.executable, "-X", "faulthandler", "-c", textwrap.dedent(script), *args],
            capture_output=True,
            text=True,
            timeout=TIMEOUT,
        )
    except subprocess.TimeoutExpired as expired:
        pytest.fail(f"hung for {TIMEOUT} s:\n{expired.stderr or ''}")
    report = f"exit {run.returncode}\nstdout:\n{run.stdout[-3000:]}\nstderr:\n{run.stderr[-3000:]}"
    assert run.returncode == 0, report
    assert "SystemError" not in run.stdout + run.stderr, report
