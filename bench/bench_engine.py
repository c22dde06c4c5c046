"""The engine's own cost per turn against a plain-class loop doing the same work.

Both drive the same three agents for 10,000 turns with no faults, in interleaved rounds; the figure
is the median over the rounds of the engine's time over the loop's, and the target is the engine
within 1.2 times the loop. The loop (plain_driver.py beside this file) hands each speaker a fresh
message, records its reply as an event of a plain class, and records a copy of the speaker's state
as a second event when it differs from the last one: first with agents whose state never changes, then with a state that changes
every turn. Last, the peak resident memory of 5 runs of 100,000 turns judged together
(`summarize(run())`) and judged as each run ends (`run_and_summarize()`), each in a fresh
interpreter.
"""

from __future__ import annotations

import statistics
import subprocess
import sys
import time
from pathlib import Path
from typing import Callable

sys.path.insert(0, str(Path(__file__).parent))
from plain_driver import run_once as plain_run  # noqa: E402  (a sibling script)

from vantrel.adapters.raw import RawAgent
from vantrel.engine import SimulationEngine
from vantrel.scenario import ScenarioConfig

TURNS = 10_000
ROUNDS = 15
TARGET = 1.2
AGENTS = ("planner", "executor", "reviewer")


def _steady(msg: dict, state: dict) -> str:
    return f"{msg['receiver']} is working on turn {msg['turn']}"


def _counting(msg: dict, state: dict) -> str:
    state["step"] = msg["turn"]
    state["last_from"] = msg["sender"]
    return f"{msg['receiver']} finished step {msg['turn']}"


def ratio(engine_run: Callable[[], object], plain_run: Callable[[], object]) -> tuple[float, float, float]:
    """The engine's and the loop's microseconds per turn (medians) and the median of their ratio,
    over interleaved rounds, so that a busy moment of the machine weighs on both alike."""
    engine_times, plain_times, ratios = [], [], []
    for round_ in range(ROUNDS):
        pair = [(engine_times, engine_run), (plain_times, plain_run)]
        if round_ % 2:
            pair.reverse()
        taken = {}
        for times, run in pair:
            start = time.perf_counter()
            run()
            taken[id(times)] = time.perf_counter() - start
            times.append(taken[id(times)])
        ratios.append(taken[id(engine_times)] / taken[id(plain_times)])
    per_turn = 1e6 / TURNS
    return statistics.median(engine_times) * per_turn, statistics.median(plain_times) * per_turn, statistics.median(ratios)


def main() -> int:
    scenario = ScenarioConfig.model_validate({"name": "bench", "agents": [{"name": a} for a in AGENTS],
                                              "turns": TURNS, "runs": 1})
    status = 0
    for label, handler in (("state unchanged", _steady), ("state changes every turn", _counting)):
        agents = [RawAgent(name, handler, {"role": name, "step": 0}) for name in AGENTS]
        engine = SimulationEngine(agents, scenario)
        engine_us, plain_us, times = ratio(engine.run_once, lambda: plain_run(agents, "bench", TURNS))
        ok = times <= TARGET
        status = status or (0 if ok else 1)
        mark = "ok" if ok else f"ABOVE TARGET {TARGET}"
        print(f"engine, {label}: {engine_us:.2f} us/turn, plain loop {plain_us:.2f} us/turn, x{times:.2f} {mark}")
    return status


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
    code = main()
    memory()
    sys.exit(code)
