"""The engine's own cost per turn against a minimal plain-Python engine.

Both drive the same two agents for 10,000 turns with no faults, timed in turn (best of 15 each);
the target is the engine within twice the floor. First with agents whose state never changes (the
floor records messages only), then with a state that changes every turn (the floor also copies the
flat state and records the change). Last, the peak resident memory of 5 runs of 100,000 turns
judged together (`summarize(run())`) and judged as each run ends (`run_and_summarize()`), each in a
fresh interpreter.
"""

from __future__ import annotations

import subprocess
import sys
import time
from typing import Any, Callable

from vantrel.adapters.raw import RawAgent
from vantrel.engine import SimulationEngine
from vantrel.scenario import ScenarioConfig
from vantrel.trace import MESSAGE, STATE_CHANGE, Trace, TraceEvent

TURNS = 10_000
REPEAT = 15
TARGET = 2.0


def _reply(msg: dict, state: dict) -> str:
    return "working on it"


def _counting(msg: dict, state: dict) -> str:
    state["step"] = msg["turn"]
    return "working on it"


def floor(agents: list[RawAgent], turns: int) -> Trace:
    """Round-robin turns, each handed a fresh message, each reply recorded as a message event, and a
    copy of the speaker's state recorded when it differs from the last one."""
    trace = Trace()
    last: list[Any] = [dict(agent.state) for agent in agents]
    names = [agent.name for agent in agents]
    count = len(agents)
    inbox: dict[str, Any] = {}
    for turn in range(1, turns + 1):
        index = (turn - 1) % count
        receiver = names[turn % count]
        incoming = inbox.get(names[index]) or {"sender": "", "receiver": names[index], "content": "", "metadata": {}}
        reply = agents[index].respond({**incoming, "turn": turn})
        data = {"sender": names[index], "receiver": receiver, "content": reply, "metadata": {}}
        trace.events.append(TraceEvent(MESSAGE, turn, names[index], data))
        state = agents[index].state
        if state != last[index]:
            last[index] = dict(state)
            trace.events.append(TraceEvent(STATE_CHANGE, turn, names[index], {"state": last[index]}))
        inbox[receiver] = data
    return trace


def best(*runs: Callable[[], object]) -> list[float]:
    """Microseconds per turn of each of ``runs``: the best of REPEAT, the runs taken in turn so that
    a busy moment of the machine weighs on all of them alike."""
    times: list[list[float]] = [[] for _ in runs]
    for _ in range(REPEAT):
        for run, taken in zip(runs, times):
            start = time.perf_counter()
            run()
            taken.append(time.perf_counter() - start)
    return [min(taken) / TURNS * 1e6 for taken in times]


def main() -> None:
    scenario = ScenarioConfig.model_validate({"name": "bench", "agents": [{"name": "a"}, {"name": "b"}],
                                              "turns": TURNS, "runs": 1})
    for label, handler in (("state unchanged", _reply), ("state changes every turn", _counting)):
        agents = [RawAgent("a", handler), RawAgent("b", handler)]
        engine = SimulationEngine(agents, scenario)
        floor_us, engine_us = best(lambda: floor(agents, TURNS), engine.run_once)
        ratio = engine_us / floor_us
        mark = " ok" if ratio <= TARGET else f" ABOVE TARGET {TARGET}"
        print(f"engine, {label}: {engine_us:.2f} us/turn, floor {floor_us:.2f} us/turn, x{ratio:.2f}{mark}")


#: One interpreter's work for the memory figures: MODE is "together" or "as they end".
_MEMORY = """
import resource, sys
from vantrel.adapters.raw import RawAgent
from vantrel.engine import SimulationEngine
from vantrel.scenario import ScenarioConfig

def speak(msg, state):
    state["step"] = msg["turn"]
    return f"step {msg['turn']} of the plan"

scenario = ScenarioConfig.model_validate({"name": "m", "agents": [{"name": "a"}, {"name": "b"}], "turns": 100_000,
                                          "runs": 5, "assertions": [{"name": "no_deadlock"}]})
engine = SimulationEngine([RawAgent("a", speak), RawAgent("b", speak)], scenario)
if sys.argv[1] == "together":
    engine.summarize(engine.run())
else:
    engine.run_and_summarize()
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024)
"""


def memory() -> None:
    peaks = {mode: subprocess.run([sys.executable, "-c", _MEMORY, mode], capture_output=True, text=True,
                                  check=True).stdout.strip()
             for mode in ("together", "as they end")}
    print(f"engine, 5 runs of 100,000 turns, peak resident memory: judged together {peaks['together']} MiB, "
          f"judged as they end {peaks['as they end']} MiB")


if __name__ == "__main__":
    main()
    memory()
