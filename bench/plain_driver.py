"""A plain-Python driver of a scenario file: what `vantrel run` does, written as directly as Python allows.

    python bench/plain_driver.py SCENARIO [--vantrel-judges]

The comparison for the whole-run and start-up benches. It reads the YAML file and validates it with
pydantic models of its own, loads the agents module beside it, runs the agents round-robin for every
run (a fresh message per turn, each reply recorded as an event of a plain class, a copy of a changed
flat state as a second event), applies the scenario's faults, judges each run as it ends, holds one
run at a time and prints one line per assertion.

By default it imports no Vantrel module at all, so that a memory or start-up comparison shows what
Vantrel's own modules cost: its faults are written here (`corrupt`, the one the benches use), and
each assertion is judged by one plain walk over the run's messages that reads every sender and
lower-cased content, the least any checker reads. With ``--vantrel-judges`` it applies Vantrel's
injectors and judges with Vantrel's checkers instead, so that a time comparison weighs the run loops
alone. What it leaves out is what makes `vantrel` a tool rather than a loop: checking the scenario
against the checkers' parameters, states that are not flat, failing agents, printable texts and exit
statuses.
"""

from __future__ import annotations

import importlib.util
import sys
from pathlib import Path
from typing import Any, NamedTuple

import yaml
from pydantic import BaseModel, Field


class Agent(BaseModel):
    name: str
    role: str | None = None


class Assertion(BaseModel):
    name: str
    params: dict[str, Any] = Field(default_factory=dict)


class Fault(BaseModel):
    at_turn: int
    action: str
    target: str
    params: dict[str, Any] = Field(default_factory=dict)


class Scenario(BaseModel):
    name: str
    agents: list[Agent]
    turns: int = 20
    runs: int = 5
    inject: list[Fault] = Field(default_factory=list)
    assertions: list[Assertion] = Field(default_factory=list)
    setup: dict[str, Any] = Field(default_factory=dict)


class Event:
    __slots__ = ("type", "turn", "agent", "data")

    def __init__(self, type: str, turn: int, agent: str | None, data: dict[str, Any]) -> None:
        self.type = type
        self.turn = turn
        self.agent = agent
        self.data = data


class PlainTrace:
    """One run's events; the messages are listed at the first call, and each caller gets its own copy."""

    def __init__(self, events: list[Event]) -> None:
        self.events = events
        self._messages: list[Event] | None = None

    def get_messages(self) -> list[Event]:
        if self._messages is None:
            self._messages = [event for event in self.events if event.type == "message"]
        return list(self._messages)


class Message:
    """A message handed to an injector: the fields it reads and writes."""

    __slots__ = ("sender", "receiver", "content", "turn", "metadata")

    def __init__(self, sender: str, receiver: str, content: str, turn: int) -> None:
        self.sender, self.receiver, self.content, self.turn, self.metadata = sender, receiver, content, turn, {}


class Corrupt:
    """The `corrupt` fault: the content replaced, or with `append`, that text put after it and a space."""

    def apply(self, message: Message, params: dict[str, Any]) -> Message:
        append = params.get("append")
        message.content = f"{message.content} {append}" if append else params.get("replacement", "[CORRUPTED MESSAGE]")
        return message


class Verdict(NamedTuple):
    passed: bool


class Walk:
    """A judge that reads every message's sender and lower-cased content, and passes."""

    def check(self, trace: PlainTrace, scenario: Scenario, params: dict[str, Any]) -> Verdict:
        read = 0
        for event in trace.get_messages():
            data = event.data
            read += bool(data["sender"]) + len(data["content"].lower())
        return Verdict(read >= 0)


def run_once(agents: list[Any], name: str, turns: int, faults: list[tuple[Any, Any]] = (),
             message: Any = Message) -> PlainTrace:
    """One run: the agents round-robin from a fresh start, ``faults`` as (entry, injector) pairs."""
    events: list[Event] = []
    for agent in agents:
        agent.reset()
    names = [agent.name for agent in agents]
    last = [dict(agent.state) for agent in agents]
    count = len(agents)
    pending = list(faults)
    inbox: dict[str, dict[str, Any]] = {}
    for turn in range(1, turns + 1):
        index = (turn - 1) % count
        speaker = names[index]
        receiver = names[turn % count]
        incoming = inbox.get(speaker) or {"sender": "", "receiver": speaker, "content": f"Scenario: {name}.",
                                          "metadata": {}}
        metadata = incoming["metadata"]
        msg = {"sender": incoming["sender"], "receiver": incoming["receiver"], "content": incoming["content"],
               "metadata": dict(metadata) if metadata else {}, "turn": turn}
        reply = agents[index].respond(msg)
        data = {"sender": speaker, "receiver": receiver, "content": reply, "metadata": {}}
        if pending:
            data = inject(pending, data, turn, message)
        events.append(Event("message", turn, speaker, data))
        state = agents[index].state
        if state != last[index]:
            last[index] = dict(state)
            events.append(Event("state_change", turn, speaker, {"state": last[index]}))
        inbox[receiver] = data
    return PlainTrace(events)


def inject(pending: list[tuple[Any, Any]], data: dict[str, Any], turn: int, message: Any) -> dict[str, Any]:
    """``data`` with the faults due on it applied, each dropped from ``pending``."""
    for entry in [entry for entry in pending if entry[0].target == data["receiver"] and turn >= entry[0].at_turn]:
        fault, injector = entry
        changed = injector.apply(message(sender=data["sender"], receiver=data["receiver"], content=data["content"],
                                         turn=turn), fault.params)
        data = {"sender": changed.sender, "receiver": changed.receiver, "content": changed.content,
                "metadata": dict(changed.metadata)}
        pending.remove(entry)
    return data


def plain_judges(scenario: Scenario) -> tuple[list[tuple[Fault, Any]], list[tuple[Assertion, Any]], Any]:
    injectors = {"corrupt": Corrupt()}
    unknown = sorted({fault.action for fault in scenario.inject} - set(injectors))
    if unknown:
        raise SystemExit(f"plain_driver writes only the faults {sorted(injectors)}; this scenario asks for {unknown}")
    walk = Walk()
    return ([(fault, injectors[fault.action]) for fault in scenario.inject],
            [(assertion, walk) for assertion in scenario.assertions], Message)


def vantrel_judges(scenario: Scenario) -> tuple[list[tuple[Fault, Any]], list[tuple[Assertion, Any]], Any]:
    from vantrel.agent import Message as VantrelMessage
    from vantrel.faults.base import registry as fault_registry
    from vantrel.properties.base import registry as checker_registry

    return ([(fault, fault_registry.get(fault.action)) for fault in scenario.inject],
            [(assertion, checker_registry.get(assertion.name)) for assertion in scenario.assertions], VantrelMessage)


def main(path: str, vantrel: bool = False) -> int:
    scenario_path = Path(path)
    scenario = Scenario.model_validate(yaml.safe_load(scenario_path.read_text(encoding="utf-8")))
    spec = importlib.util.spec_from_file_location("_plain_agents", scenario_path.parent / "agents.py")
    module = importlib.util.module_from_spec(spec)  # type: ignore[arg-type]
    spec.loader.exec_module(module)  # type: ignore[union-attr]
    agents = [module.agents[agent.name] for agent in scenario.agents]

    faults, checks, message = (vantrel_judges if vantrel else plain_judges)(scenario)
    passes = [0] * len(checks)
    for _ in range(scenario.runs):
        trace = run_once(agents, scenario.name, scenario.turns, faults, message)
        for number, (assertion, checker) in enumerate(checks):
            if checker.check(trace, scenario, assertion.params).passed:
                passes[number] += 1
        del trace
    print(f"Scenario: {scenario.name} ({scenario.runs} runs of {scenario.turns} turns)")
    for (assertion, _), passed in zip(checks, passes):
        print(f"  {assertion.name}: {passed}/{scenario.runs} passed")
    return 0 if all(passed == scenario.runs for passed in passes) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], "--vantrel-judges" in sys.argv[2:]))
