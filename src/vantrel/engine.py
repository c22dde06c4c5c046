"""The simulation engine: runs a scenario's agents with its faults and judges the runs."""

from __future__ import annotations

import copy
import functools
from dataclasses import dataclass, field
from types import TracebackType
from typing import Any, Callable, Iterable, Iterator, Sequence

from vantrel._tracedata import flat_as_is
from vantrel.adapters.base import Agent
from vantrel.agent import Message
from vantrel.failures import error_text, error_where
from vantrel.properties.base import SKIPPED, PropertyChecker, PropertyResult
from vantrel.trace import (AGENT_ERROR, MESSAGE, STATE_CHANGE, TOO_DEEP, Trace, TraceEvent, _make, json_state, json_str,
                           safe_repr)

__all__ = ["AGENT_ERROR", "OutOfMemory", "PropertyStats", "SimulationEngine", "SimulationSummary", "judge_trace",
           "run_error", "verdict"]


@dataclass
class PropertyStats:
    """How one assertion fared over all runs. A skipped check counts as passed (``passes``) and
    also as a skip; each list of details runs parallel to its list of 1-based run numbers."""

    pass_rate: float
    passes: int
    failures: int
    failure_details: list[str] = field(default_factory=list)
    failure_runs: list[int] = field(default_factory=list)
    skips: int = 0
    skip_details: list[str] = field(default_factory=list)
    skip_runs: list[int] = field(default_factory=list)


@dataclass
class SimulationSummary:
    """Pass rates per assertion, in assertion order, the runs that an agent ended (their details and
    1-based run numbers, in parallel), how many runs were judged, and a sentence for each fault that
    fired in none of the engine's runs."""

    property_results: dict[str, PropertyStats] = field(default_factory=dict)
    run_errors: list[str] = field(default_factory=list)
    error_runs: list[int] = field(default_factory=list)
    runs: int = 0
    unfired: list[str] = field(default_factory=list)


class OutOfMemory(MemoryError):
    """Memory ran out during a run: neither an agent's failure nor a verdict. ``run`` is the run (from
    1), ``turn`` the turn (0 while the run starts; None when the run was being judged or saved or
    the engine cannot tell), ``turns`` and ``runs`` what the scenario asked for."""

    def __init__(self, scenario: Any, *, turn: int | None = None, run: int | None = None) -> None:
        super().__init__()
        self.turns: int = scenario.turns
        self.runs: int = scenario.runs
        self.turn = turn
        self.run = run

    def __str__(self) -> str:
        where = "a run" if self.run is None else f"run {self.run}"
        if self.turn is not None:
            where += f", turn {self.turn}"
        return (f"memory ran out at {where} (the scenario has turns: {self.turns}, runs: {self.runs}); each run "
                "is held in memory until it is judged: lower 'turns', or give the process more memory")


def verdict(result: PropertyResult) -> str:
    """"FAIL", "SKIP" (passed with nothing to judge: details ending "check skipped.") or "PASS"."""
    if not result.passed:
        return "FAIL"
    return "SKIP" if _text(result.details).endswith(SKIPPED) else "PASS"


def run_error(trace: Trace) -> str | None:
    """The details of the agent failure that ended ``trace``, or None for a completed run."""
    for event in reversed(trace.events):
        if event.type == AGENT_ERROR:
            return _failure(event)
    return None


def _ended(trace: Trace) -> str | None:
    """``run_error`` of a run this engine recorded, read from its last event alone: the engine ends
    a run at its agent's failure, so a completed run is not walked through."""
    events = trace.events
    return _failure(events[-1]) if events and events[-1].type == AGENT_ERROR else None


def _failure(event: TraceEvent) -> str:
    return str(event.data.get("details", "an agent failed"))


def judge_trace(trace: Trace, scenario: Any,
                checkers: Iterable[tuple[Any, PropertyChecker]]) -> list[PropertyResult]:
    """The verdicts on one recorded run, one per (assertion, checker) pair in the given order.

    This is the one judgement of a run, live or replayed: a run that an agent ended fails every
    assertion, with the agent's failure as the details, since its conversation stops short of what
    the scenario asked for; any other run is judged by each checker with the assertion's params.
    """
    return _judged(trace, scenario, checkers, run_error(trace))


def _judged(trace: Trace, scenario: Any, checkers: Iterable[tuple[Any, PropertyChecker]],
            error: str | None) -> list[PropertyResult]:
    """``judge_trace`` for a run whose agent failure (``run_error``) is already known."""
    if error is not None:
        return [PropertyResult(property_name=prop.name, passed=False, details=error) for prop, _ in checkers]
    if not isinstance(trace, Trace):
        return [checker.check(trace, scenario, prop.params) for prop, checker in checkers]
    with trace.listed():  # every check reads the same messages: list them once
        return [checker.check(trace, scenario, prop.params) for prop, checker in checkers]


class SimulationEngine:
    """Runs the agents of a scenario turn by turn, ``scenario.runs`` times.

    One agent speaks per turn, round-robin in the given order (the scenario's), turns numbered from
    1 to ``scenario.turns``. The speaker gets the last message addressed to it (an opening message on
    the first turn) and its reply goes to the next agent in order. Each ``inject`` entry rewrites the
    first message sent to its target at or after its turn, once per run, and the rewritten message is
    what is delivered and recorded. A scenario that cannot run as written (unknown checkers or fault
    actions, parameters they do not read, undeclared agents, agents whose names differ from the
    declared ones) is refused here with a ``ScenarioError``, before any run; a caller that checked
    the scenario already (``vantrel.validation.load_checked`` or ``check``) passes ``validated=True``,
    and then only the agent objects are compared with the declared agents.

    Whatever an agent raises (``SystemExit`` and ``GeneratorExit`` included) ends that run only, with
    an ``agent_error`` event naming the agent, the turn, the place in the agent's own code and the
    error; ``KeyboardInterrupt`` stops everything. After each turn the speaker's ``state`` is compared
    with its last recording and recorded again only when it differs (see ``_Recording`` for how values
    that cannot be copied are recorded). A trace holds the JSON form of what it records (``json_state``,
    ``json_str``), the form a saved trace reads back, so a run replays to the verdicts it got live; a
    state that is neither a mapping nor None ends the run as the agent's failure.
    """

    def __init__(self, agents: Sequence[Agent], scenario: Any, *, validated: bool = False) -> None:
        from vantrel import validation
        from vantrel.faults.base import registry as faults
        from vantrel.properties.base import registry as checkers

        self.agents = list(agents)
        self.scenario = scenario
        nameless = [agent for agent in self.agents if not isinstance(getattr(agent, "name", None), str)]
        if nameless:
            raise TypeError(f"Every agent needs a text 'name'; these have none: {nameless}")
        if validated:
            validation.check_agents(scenario, self.agents)
        else:
            validation.check(scenario, self.agents)
        self._injectors = [(fault, faults.get(fault.action)) for fault in scenario.inject]
        #: The faults applied in some run, by identity: one that never was must not pass for tested.
        self._fired: set[int] = set()
        self._ran = False
        self._checkers = [(prop, checkers.get(prop.name)) for prop in scenario.assertions]

    def run(self) -> list[Trace]:
        """Runs the scenario ``runs`` times; one trace per run."""
        return list(self.iter_runs())

    def iter_runs(self) -> Iterator[Trace]:
        """The runs one by one, each trace as soon as its run ends."""
        for number in range(1, self.scenario.runs + 1):
            try:
                trace = self.run_once()
            except MemoryError as error:
                raise self._out_of_memory(error, number) from None
            yield trace

    def run_and_summarize(self, each_run: Callable[[int, Trace, dict[str, PropertyResult]], None] | None = None,
                          watch: Callable[[int, TraceEvent], None] | None = None) -> SimulationSummary:
        """Runs the scenario and judges each run as it ends, so that one run is held at a time.

        ``watch(run, event)`` sees every event as it is recorded; ``each_run(run, trace, verdicts)``
        sees each run once it is judged. Runs are numbered from 1. The summary equals
        ``summarize(run())``.
        """
        keys = self._keys()
        tally = _Tally(keys)
        for number in range(1, self.scenario.runs + 1):
            try:
                self._run_and_judge(number, tally, keys, each_run, watch)
            except MemoryError as error:
                raise self._out_of_memory(error, number) from None
        tally.summary.unfired = self._unfired()
        return tally.summary

    def _run_and_judge(self, number: int, tally: _Tally, keys: list[str],
                       each_run: Callable[[int, Trace, dict[str, PropertyResult]], None] | None,
                       watch: Callable[[int, TraceEvent], None] | None) -> None:
        """Run ``number``, judged and counted; what it recorded is let go of when it returns or raises."""
        trace = self.run_once(None if watch is None else functools.partial(watch, number))
        error = _ended(trace)
        verdicts = dict(zip(keys, _judged(trace, self.scenario, self._checkers, error)))
        tally.add(error, verdicts)
        if each_run is not None:
            each_run(number, trace, verdicts)

    def _out_of_memory(self, error: MemoryError, number: int) -> OutOfMemory:
        """``error`` as an ``OutOfMemory`` of run ``number``."""
        # The frames the error passed through hold the run: let go of it before it is reported.
        _clear_frames(error.__traceback__)
        if not isinstance(error, OutOfMemory):
            error = OutOfMemory(self.scenario)
        error.run = number
        return error

    def run_once(self, watch: Callable[[TraceEvent], None] | None = None) -> Trace:
        """One run: every agent starts afresh; an agent that fails ends the run. ``watch`` sees
        each event as it is recorded."""
        self._ran = True
        trace = Trace()
        record: Callable[[TraceEvent], None] = trace.events.append
        if watch is not None:
            record = functools.partial(_record_and_watch, trace.events.append, watch)
        agents = self.agents
        count = len(agents)
        names: list[str] = []
        for index, agent in enumerate(agents):
            try:
                names.append(str.__str__(agent.name))
                agent.reset()
            except KeyboardInterrupt:
                raise
            except MemoryError:
                raise OutOfMemory(self.scenario, turn=0) from None
            except BaseException as error:  # the agent's own failure ends this run only
                name = names[index] if index < len(names) else f"#{index + 1}"
                return self._failed(record, trace, name, 0, "while starting the run", error)
        # Each agent's last recorded state: a copy of a flat mapping as it stands, else a _Recording.
        recorded: list[Any] = [None] * count
        # Every agent's starting state, recorded at turn 0: a later state that returns to it is seen.
        for index, agent in enumerate(agents):
            try:
                state = agent.state
                recording = recorded[index] = _record(state)
                start = json_state(state, _value(recording))
            except KeyboardInterrupt:
                raise
            except MemoryError:
                raise OutOfMemory(self.scenario, turn=0) from None
            except BaseException as error:  # the agent's own failure ends this run only
                return self._failed(record, trace, names[index], 0, "while starting the run", error)
            record(_make(STATE_CHANGE, 0, names[index], {"state": start}))
        try:
            return self._turns(trace, record, names, recorded)
        except MemoryError:
            # What this run recorded is let go of first: the report of it needs memory too.
            trace.events.clear()
            raise

    def _turns(self, trace: Trace, record: Callable[[TraceEvent], None], names: list[str],
               recorded: list[Any]) -> Trace:
        """The turns of one run, after every agent's starting state is recorded."""
        agents = self.agents
        count = len(agents)
        pending = list(self._injectors)
        inbox: dict[str, dict[str, Any]] = {}
        for turn in range(1, self.scenario.turns + 1):
            try:
                index = (turn - 1) % count
                speaker = agents[index]
                name = names[index]
                receiver = names[turn % count]
                incoming = inbox.get(name) or self._opening(name)
                metadata = incoming["metadata"]
                # A fresh mapping each turn: what the agent does to it never reaches the recorded trace.
                msg = {"sender": incoming["sender"], "receiver": incoming["receiver"],
                       "content": incoming["content"], "metadata": dict(metadata) if metadata else {}, "turn": turn}
                try:
                    last = recorded[index]
                    reply = speaker.respond(msg)
                    if type(reply) is not str:
                        if not isinstance(reply, str):
                            raise TypeError(f"reply must be text, got {type(reply).__name__}")
                        reply = str.__str__(reply)
                    if not reply.isascii():
                        reply = json_str(reply)
                    state = speaker.state
                    changed: Any = _UNCHANGED  # the JSON data of the state to record at this turn
                    if type(state) is dict and type(last) is dict:
                        # The usual state, a flat mapping recorded as a plain copy: compared as it stands.
                        try:
                            same = state == last
                        except Exception:  # a value whose comparison raises decides nothing
                            same = False
                        if not same:
                            copied = dict(state)
                            if flat_as_is(copied):  # texts and plain numbers: the copy is detached as it is
                                recorded[index] = changed = copied
                            else:
                                recording = recorded[index] = _record(state)
                                changed = json_state(state, _value(recording))
                    elif not _holds(last, state):
                        now = _record(state)
                        # A faithful recording that does not hold the state has seen it change; any
                        # other is compared recording to recording.
                        if type(last) is dict or last.faithful or _differs(now, last):
                            recorded[index] = now
                            changed = json_state(state, _value(now))
                except (KeyboardInterrupt, MemoryError):
                    raise
                except BaseException as error:  # the agent's own failure ends this run only
                    return self._failed(record, trace, name, turn, f"at turn {turn}", error)
                data = {"sender": name, "receiver": receiver, "content": reply, "metadata": {}}
                if pending:
                    self._inject(pending, data, turn)
                record(_make(MESSAGE, turn, name, data))
                if changed is not _UNCHANGED:
                    record(_make(STATE_CHANGE, turn, name, {"state": changed}))
                inbox[receiver] = data
            except MemoryError:
                # Memory ran out in this turn, in the agent or in the recording: no verdict can follow.
                raise OutOfMemory(self.scenario, turn=turn) from None
        return trace

    def _inject(self, pending: list[tuple[Any, Any]], data: dict[str, Any], turn: int) -> None:
        """Applies, in their order, the faults due on the message ``data`` and drops them from ``pending``."""
        due = [entry for entry in pending if entry[0].target == data["receiver"] and turn >= entry[0].at_turn]
        if not due:
            return
        message = Message(sender=data["sender"], receiver=data["receiver"], content=data["content"], turn=turn)
        for entry in due:
            fault, injector = entry
            message = injector.apply(message, fault.params)
            pending.remove(entry)
            self._fired.add(id(fault))
        data.update(sender=message.sender, receiver=message.receiver, content=json_str(message.content),
                    metadata=dict(message.metadata))

    @staticmethod
    def _failed(record: Callable[[TraceEvent], None], trace: Trace, name: str, turn: int, when: str,
                error: BaseException) -> Trace:
        """Ends ``trace`` with the event that says which agent failed, when, where in its code, and how."""
        where = error_where(error)
        details = f"agent {name!r} failed {when}" + (f" ({where})" if where else "") + f": {error_text(error)}"
        record(TraceEvent(AGENT_ERROR, turn, name, {"details": json_str(details)}))
        return trace

    def _opening(self, name: str) -> dict[str, Any]:
        """What the first speaker is handed: the scenario's name and the agent's role."""
        role = next((a.role for a in self.scenario.agents if a.name == name and a.role), None)
        content = f"Scenario: {self.scenario.name}." + (f" Your role: {role}." if role else "")
        return {"sender": "", "receiver": name, "content": content, "metadata": {}}

    def _keys(self) -> list[str]:
        return _keys(prop.name for prop, _ in self._checkers)

    def _unfired(self) -> list[str]:
        """A sentence for each fault that no run applied, naming it and why."""
        found = []
        for number, fault in enumerate(self.scenario.inject, 1):
            if id(fault) in self._fired:
                continue
            # A fault set after the last turn is refused when the scenario is checked, so the only
            # reason left is its target's silence.
            found.append(f"fault {number} ({fault.action} on {fault.target!r} at turn {fault.at_turn}) never "
                         f"fired: {fault.target!r} received no message at or after turn {fault.at_turn} in any run")
        return found

    def judge(self, trace: Trace) -> dict[str, PropertyResult]:
        """One run's verdict for every assertion, keyed as ``summarize`` keys them (``judge_trace``)."""
        return dict(zip(self._keys(), judge_trace(trace, self.scenario, self._checkers)))

    def summarize(self, traces: Sequence[Trace]) -> SimulationSummary:
        """Pass rates over ``traces``, in assertion order, with the details of every failed run."""
        keys = self._keys()
        tally = _Tally(keys)
        for trace in traces:
            error = run_error(trace)
            tally.add(error, dict(zip(keys, _judged(trace, self.scenario, self._checkers, error))))
        if self._ran:  # the faults of runs this engine made
            tally.summary.unfired = self._unfired()
        return tally.summary


class _Tally:
    """A summary built up run by run."""

    def __init__(self, keys: list[str]) -> None:
        self.summary = SimulationSummary({key: PropertyStats(pass_rate=0.0, passes=0, failures=0) for key in keys})

    def add(self, error: str | None, verdicts: dict[str, PropertyResult]) -> None:
        """Counts one run: its agent failure (``run_error``) and its verdicts."""
        summary = self.summary
        summary.runs += 1
        number = summary.runs
        if error is not None:
            summary.run_errors.append(error)
            summary.error_runs.append(number)
        for key, result in verdicts.items():
            stats = summary.property_results[key]
            details = _text(result.details)
            outcome = verdict(result)
            if outcome != "FAIL":
                stats.passes += 1
                if outcome == "SKIP":
                    stats.skips += 1
                    stats.skip_details.append(details)
                    stats.skip_runs.append(number)
            else:
                stats.failures += 1
                stats.failure_details.append(details)
                stats.failure_runs.append(number)
            stats.pass_rate = stats.passes / (stats.passes + stats.failures)


def _clear_frames(tb: TracebackType | None) -> None:
    """Clears the local variables of every frame ``tb`` passed through, as ``traceback.clear_frames``
    does: written here, since a run loads no module it does not need, and memory has just run out."""
    while tb is not None:
        try:
            tb.tb_frame.clear()
        except RuntimeError:  # a frame still running keeps its locals
            pass
        tb = tb.tb_next


def _record_and_watch(append: Callable[[TraceEvent], None], watch: Callable[[TraceEvent], None],
                      event: TraceEvent) -> None:
    append(event)
    watch(event)


#: Values recorded as they are: immutable, and compared by value.
_ATOMS = frozenset({str, int, float, bool, complex, bytes, type(None)})
#: What a turn that left the speaker's state as it was recorded has to record (None is a state).
_UNCHANGED = object()


def _record(state: Any) -> Any:
    """A recording of ``state``: the usual state, a dict whose keys and values are all texts,
    numbers, truth values, None or bytes, as a plain copy; any other as a ``_Recording``."""
    if type(state) is not dict:
        return _Recording(state)
    atoms = _ATOMS
    for key, item in state.items():
        if type(key) not in atoms or type(item) not in atoms:
            return _Recording(state)
    return dict(state)


def _holds(recording: Any, state: Any) -> bool:
    """True when ``state`` equals ``recording`` (``_record``'s result)."""
    if type(recording) is dict:
        return _equal(state, recording)
    return recording.holds(state)


def _value(recording: Any) -> Any:
    """What the recording ``recording`` (``_record``'s result) holds of the state."""
    return recording if type(recording) is dict else recording.value


def _differs(now: Any, last: _Recording) -> bool:
    """True when the recording ``now`` (``_record``'s result) differs from the recording ``last``."""
    return not _same(_value(now), last.value)


class _Recording:
    """A recording of an agent's state, detached from the agent.

    Texts, numbers, truth values, None and bytes are kept as they are; dicts, lists, tuples, sets and
    frozensets are copied item by item, each distinct object once (a structure shared in several
    places is copied once and shared in the copy, so it costs what the distinct objects cost); any
    other value is a ``copy.deepcopy``, and a mapping or sequence of another type that deepcopy
    refuses is copied item by item as a dict or list. Where that cannot be done the value is recorded as text: a
    container met again inside itself as "<cycle: dict>" (its type name), a value that deepcopy
    refuses (a lock, a generator, an open file) as "<not copyable: " + its repr + ">", a part of a
    state nested deeper than the interpreter can walk as "<too deeply nested to record>". A recording
    holding such a text is not ``faithful``: it is compared with a later state by recording that
    state in the same way.
    """

    __slots__ = ("value", "faithful", "shared", "_memo", "_path")

    def __init__(self, state: Any) -> None:
        self.faithful = True
        self.shared = False
        self._memo: dict[int, Any] = {}
        self._path: set[int] = set()
        self.value = self._take(state)
        del self._memo, self._path

    def holds(self, state: Any) -> bool:
        """True when ``state`` equals this recording. A recording shaped as a tree is compared by the
        interpreter, which walks no more than the recording; one with shared parts pair by pair, each
        distinct pair once."""
        if not self.faithful:
            return False
        if not self.shared:
            return _equal(state, self.value)
        return _same(state, self.value)

    def _take(self, value: Any) -> Any:
        kind = type(value)
        if kind in _ATOMS:
            return value
        ident = id(value)
        if ident in self._path:
            self.faithful = False
            return f"<cycle: {kind.__name__}>"
        if ident in self._memo:
            self.shared = True
            return self._memo[ident]
        self._path.add(ident)
        try:
            if kind is dict:
                taken: Any = {self._key(key): self._take(item) for key, item in list(value.items())}
            elif kind is list:
                taken = [self._take(item) for item in list(value)]
            elif kind is tuple:
                taken = tuple(self._take(item) for item in value)
            elif kind is set or kind is frozenset:
                taken = kind(self._key(item) for item in list(value))
            else:
                taken = self._other(value)
        except RecursionError:
            # As deep as the interpreter walks from here: what lies below is told, not copied.
            self.faithful = False
            taken = TOO_DEEP
        finally:
            self._path.discard(ident)
        self._memo[ident] = taken
        return taken

    def _key(self, key: Any) -> Any:
        """A dict key or set item: recorded, and still hashable."""
        if type(key) in _ATOMS:
            return key
        taken = self._take(key)
        try:
            hash(taken)
        except Exception:
            self.faithful = False
            return safe_repr(key)
        return taken

    def _other(self, value: Any) -> Any:
        try:
            return copy.deepcopy(value)
        except RecursionError:
            raise
        except Exception:
            self.faithful = False
        # A mapping or sequence of another type still has its items recorded, as the plain kind.
        if isinstance(value, dict):
            return {self._key(key): self._take(item) for key, item in list(value.items())}
        if isinstance(value, (list, tuple)):
            return [self._take(item) for item in list(value)]
        return f"<not copyable: {safe_repr(value)}>"


def _equal(a: Any, b: Any) -> bool:
    """``a == b`` by the interpreter; a comparison that raises or gives no truth value decides nothing."""
    try:
        return bool(a == b)
    except Exception:
        return False


def _same(a: Any, b: Any) -> bool:
    """``a == b`` walked pair by pair: each distinct pair of containers is compared once (a pair met
    again counts as equal so far), so shared parts and cycles cost what their distinct objects cost;
    the walk keeps its own list of pairs to compare, so no depth is too deep for it."""
    seen: set[tuple[int, int]] = set()
    todo = [(a, b)]
    while todo:
        a, b = todo.pop()
        kind = type(a)
        if kind in _ATOMS or kind is not type(b) or kind not in (dict, list, tuple):
            if not _equal(a, b):
                return False
            continue
        pair = (id(a), id(b))
        if pair in seen:
            continue
        seen.add(pair)
        if len(a) != len(b):
            return False
        if kind is not dict:
            todo.extend(zip(list(a), list(b)))
            continue
        for key, item in list(a.items()):
            try:
                other = b[key]
            except Exception:
                return False
            todo.append((item, other))
    return True


def _text(details: Any) -> str:
    """The details as text; a value whose text cannot be made (anything raised but an interrupt)
    is shown by its guarded repr."""
    if type(details) is str:
        return details
    try:
        return str.__str__(str(details))
    except KeyboardInterrupt:
        raise
    except BaseException:
        return safe_repr(details)


def _keys(names: Iterable[str]) -> list[str]:
    """The summary keys of assertions named ``names``: a name an earlier assertion already used
    becomes ``name (2)``, ``name (3)``... (the first number no key holds yet)."""
    taken: dict[str, None] = {}
    # The last number each name was given, so K assertions sharing a name cost K tries, not K^2.
    numbers: dict[str, int] = {}
    for name in names:
        key, number = name, numbers.get(name, 1)
        if number > 1:
            key = f"{name} ({number})"
        while key in taken:
            number += 1
            key = f"{name} ({number})"
        numbers[name] = number
        taken[key] = None
    return list(taken)
