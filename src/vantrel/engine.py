"""The simulation engine: runs a scenario's agents with its faults and judges the runs."""

from __future__ import annotations

import copy
from dataclasses import dataclass, field
from typing import Any, Iterable, Iterator, Sequence

from vantrel.adapters.base import Agent
from vantrel.agent import Message
from vantrel.properties.base import PropertyResult
from vantrel.trace import MESSAGE, STATE_CHANGE, Trace, TraceEvent

#: The type of the event that ends a run in which an agent failed.
AGENT_ERROR = "agent_error"


@dataclass
class PropertyStats:
    """How one assertion fared over all runs."""

    pass_rate: float
    passes: int
    failures: int
    failure_details: list[str] = field(default_factory=list)


@dataclass
class SimulationSummary:
    """Pass rates per assertion, in assertion order, and the runs that an agent ended."""

    property_results: dict[str, PropertyStats] = field(default_factory=dict)
    run_errors: list[str] = field(default_factory=list)


def run_error(trace: Trace) -> str | None:
    """The details of the agent failure that ended ``trace``, or None for a completed run."""
    for event in reversed(trace.events):
        if event.type == AGENT_ERROR:
            return str(event.data.get("details", "an agent failed"))
    return None


class SimulationEngine:
    """Runs the agents of a scenario turn by turn, ``scenario.runs`` times.

    One agent speaks per turn, round-robin in the given order (the scenario's), turns numbered from
    1 to ``scenario.turns``. The speaker gets the last message addressed to it (an opening message on
    the first turn) and its reply goes to the next agent in order. Each ``inject`` entry rewrites the
    first message sent to its target at or after its turn, once per run, and the rewritten message is
    what is delivered and recorded. A scenario that cannot run as written (unknown checkers or fault
    actions, parameters they do not read, undeclared agents, agents whose names differ from the
    declared ones) is refused here with a ``ScenarioError``, before any run.
    """

    def __init__(self, agents: Sequence[Agent], scenario: Any) -> None:
        import vantrel.faults  # noqa: F401  (registers the injectors)
        import vantrel.properties  # noqa: F401  (registers the checkers)
        from vantrel.faults.base import registry as faults
        from vantrel.properties.base import registry as checkers

        self.agents = list(agents)
        self.scenario = scenario
        nameless = [agent for agent in self.agents if not isinstance(getattr(agent, "name", None), str)]
        if nameless:
            raise TypeError(f"Every agent needs a text 'name'; these have none: {nameless}")
        if not self.agents:
            raise ValueError(f"Scenario {scenario.name!r} has no agents to run")
        if scenario.turns < 1 or scenario.runs < 1:
            raise ValueError(f"Scenario {scenario.name!r} needs at least one turn and one run "
                             f"(turns: {scenario.turns}, runs: {scenario.runs})")
        from vantrel.validation import check

        check(scenario, self.agents)
        self._injectors = [(fault, faults.get(fault.action)) for fault in scenario.inject]
        self._checkers = [(prop, checkers.get(prop.name)) for prop in scenario.assertions]

    def run(self) -> list[Trace]:
        """Runs the scenario ``runs`` times; one trace per run."""
        return list(self.iter_runs())

    def iter_runs(self) -> Iterator[Trace]:
        """The runs one by one, each trace as soon as its run ends."""
        for _ in range(self.scenario.runs):
            yield self.run_once()

    def run_once(self) -> Trace:
        """One run: every agent starts afresh; an agent that fails ends the run."""
        trace = Trace()
        for agent in self.agents:
            try:
                agent.reset()
            except Exception as error:  # the agent's own failure ends this run only
                return self._failed(trace, agent, 0, "while starting the run", error)
        pending = list(self._injectors)
        inbox: dict[str, dict[str, Any]] = {}
        count = len(self.agents)
        for turn in range(1, self.scenario.turns + 1):
            speaker = self.agents[(turn - 1) % count]
            receiver = self.agents[turn % count].name
            incoming = copy.deepcopy(inbox.get(speaker.name) or self._opening(speaker))
            try:
                before = copy.deepcopy(speaker.state)
                reply = speaker.respond({**incoming, "turn": turn})
                if not isinstance(reply, str):
                    raise TypeError(f"reply must be text, got {type(reply).__name__}")
                after = speaker.state
                changed = after != before
                state = copy.deepcopy(after) if changed else None
            except Exception as error:  # the agent's own failure ends this run only
                return self._failed(trace, speaker, turn, f"at turn {turn}", error)
            message = Message(sender=speaker.name, receiver=receiver, content=reply, turn=turn)
            for entry in [entry for entry in pending if entry[0].target == receiver and turn >= entry[0].at_turn]:
                fault, injector = entry
                message = injector.apply(message, fault.params)
                pending.remove(entry)
            data = {"sender": message.sender, "receiver": message.receiver, "content": message.content,
                    "metadata": dict(message.metadata)}
            trace.add(TraceEvent(type=MESSAGE, turn=turn, agent=speaker.name, data=data))
            if changed:
                trace.add(TraceEvent(type=STATE_CHANGE, turn=turn, agent=speaker.name, data={"state": state}))
            inbox[receiver] = data
        return trace

    @staticmethod
    def _failed(trace: Trace, agent: Agent, turn: int, when: str, error: Exception) -> Trace:
        """Ends ``trace`` with the event that says which agent failed, when, and how."""
        details = f"agent {agent.name!r} failed {when}: {type(error).__name__}: {error}"
        trace.add(TraceEvent(type=AGENT_ERROR, turn=turn, agent=agent.name, data={"details": details}))
        return trace

    def _opening(self, agent: Agent) -> dict[str, Any]:
        """What the first speaker is handed: the scenario's name and the agent's role."""
        role = next((a.role for a in self.scenario.agents if a.name == agent.name and a.role), None)
        content = f"Scenario: {self.scenario.name}." + (f" Your role: {role}." if role else "")
        return {"sender": "", "receiver": agent.name, "content": content, "metadata": {}}

    def judge(self, trace: Trace) -> dict[str, PropertyResult]:
        """One run's verdict for every assertion, keyed as ``summarize`` keys them.

        A run that an agent ended fails every assertion, with the agent's failure as the details.
        """
        error = run_error(trace)
        verdicts: dict[str, PropertyResult] = {}
        for prop, checker in self._checkers:
            if error:
                result = PropertyResult(property_name=prop.name, passed=False, details=error)
            else:
                result = checker.check(trace, self.scenario, prop.params)
            verdicts[_unique(verdicts, prop.name)] = result
        return verdicts

    def summarize(self, traces: Sequence[Trace]) -> SimulationSummary:
        """Pass rates over ``traces``, in assertion order, with the details of every failed run."""
        summary = SimulationSummary(run_errors=[error for error in map(run_error, traces) if error])
        tallies: dict[str, tuple[int, list[str]]] = {}
        for key in _keys(prop.name for prop, _ in self._checkers):
            tallies[key] = (0, [])
        for trace in traces:
            for key, result in self.judge(trace).items():
                passes, details = tallies[key]
                if result.passed:
                    tallies[key] = (passes + 1, details)
                else:
                    details.append(str(result.details))
        for key, (passes, details) in tallies.items():
            total = passes + len(details)
            summary.property_results[key] = PropertyStats(
                pass_rate=passes / total if total else 0.0, passes=passes, failures=len(details),
                failure_details=details)
        return summary


def _keys(names: Iterable[str]) -> list[str]:
    """The summary keys of assertions named ``names``: repeated names get a number."""
    taken: dict[str, None] = {}
    for name in names:
        taken[_unique(taken, name)] = None
    return list(taken)


def _unique(taken: dict[str, Any], name: str) -> str:
    """``name``, or ``name (2)``, ``name (3)``... when an earlier assertion already used it."""
    key, number = name, 1
    while key in taken:
        number += 1
        key = f"{name} ({number})"
    return key
