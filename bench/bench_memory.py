"""Resident memory: every registered checker run 100,000 times on a small trace, then once each on a long one.

The second figure is what the process keeps after one check of every checker on 100,000 messages:
scratch memory is shared by all compiled modules and bounded, so it stays near one check's worth.
"""

from __future__ import annotations

import gc
import resource
import sys
from pathlib import Path

from vantrel.properties.base import registry
from vantrel.scenario import ScenarioConfig
from vantrel.trace import Trace, TraceEvent

sys.path.insert(0, str(Path(__file__).parent))
from bench_checkers import AGENTS as LONG_AGENTS, SETUP, build_trace, params_for  # noqa: E402  (a sibling script)

CALLS = 100_000
AGENTS = ("planner", "executor")


def resident_kib() -> int:
    """The process's resident set size now, in KiB."""
    with open("/proc/self/statm") as statm:
        pages = int(statm.read().split()[1])
    return pages * resource.getpagesize() // 1024


def small_trace() -> Trace:
    """Six messages, two of them with text that is not ASCII, so both lowering paths run."""
    texts = ["Plan: Ship ITEM-7", "ack, shipping", "Übergabe erledigt", "ΟΔΟΣ ok", "done", "agreed"]
    return Trace(events=[TraceEvent(type="message", turn=i, agent=AGENTS[i % 2],
                                    data={"sender": AGENTS[i % 2], "receiver": AGENTS[(i + 1) % 2], "content": text,
                                          "metadata": {}})
                         for i, text in enumerate(texts, start=1)])


def main() -> None:
    trace = small_trace()
    scenario = ScenarioConfig.model_validate({"name": "memory", "agents": [{"name": a} for a in AGENTS],
                                              "setup": {"planner": {"item": "ITEM-7"}}})
    print(f"{'checker':<32}{'KiB before':>12}{'KiB after':>12}{'growth':>10}")
    for name in registry.names():
        checker = registry.get(name)
        for _ in range(1_000):  # warm up: caches and the allocator settle first
            checker.check(trace, scenario, {"agent": "executor"})
        before = resident_kib()
        for _ in range(CALLS):
            checker.check(trace, scenario, {"agent": "executor"})
        after = resident_kib()
        print(f"{name:<32}{before:>12}{after:>12}{after - before:>10}")

    long_trace = build_trace(100_000)
    long_scenario = ScenarioConfig.model_validate({"name": "memory", "agents": [{"name": a} for a in LONG_AGENTS],
                                                   "setup": SETUP, "turns": 100_000})
    gc.collect()
    before = resident_kib()
    for name in registry.names():
        registry.get(name).check(long_trace, long_scenario, params_for(name, 100_000))
    gc.collect()
    print(f"kept after one check of each checker on 100,000 messages: {(resident_kib() - before) // 1024} MiB")


if __name__ == "__main__":
    main()
