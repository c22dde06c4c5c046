"""`vantrel run` against a plain-Python driver of the same scenario, at growing lengths.

Both run, each in a fresh interpreter, a scenario file of three agents whose state changes every
turn, one fault and all sixteen checkers with parameters that make them walk the whole trace, for
5 runs of 1,000, 20,000 and 100,000 turns; the plain driver (plain_driver.py beside this file)
does the same work in plain Python with Vantrel's checkers and injectors. The figures are the
medians over interleaved rounds of the wall time of each and of their ratio, and each one's peak
resident memory. Targets: no slower than the driver, and at 20,000 turns no more memory.
"""

from __future__ import annotations

import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import yaml

sys.path.insert(0, str(Path(__file__).parent))
from bench_checkers import SETUP, params_for  # noqa: E402  (a sibling script)

from vantrel.properties.base import registry  # noqa: E402

#: Turns per run, and the interleaved rounds at each length.
LENGTHS = ((1_000, 7), (20_000, 5), (100_000, 3))
RUNS = 5
#: The length at which peak memory is held to the driver's.
MEMORY_LENGTH = 20_000
DRIVER = Path(__file__).with_name("plain_driver.py")
VANTREL = Path(sys.executable).with_name("vantrel")

AGENTS_MODULE = '''
from vantrel.adapters.raw import RawAgent

NAMES = ("coordinator", "executor", "reviewer")


def speaker(name):
    receiver = NAMES[(NAMES.index(name) + 1) % len(NAMES)]

    def respond(msg, state):
        turn = msg["turn"]
        state["step"] = turn
        state["heard_from"] = msg["sender"]
        return (f"Turn {turn}: {name} asks {receiver} to check inventory batch {turn} "
                f"against the shipment plan; status pending review.")

    return respond


agents = {name: RawAgent(name, speaker(name), {"step": 0, "heard_from": ""}) for name in NAMES}
'''


def write_scenario(folder: Path, turns: int, runs: int = RUNS) -> Path:
    """A scenario file and its agents module in ``folder``; the scenario's path."""
    scenario = {
        "name": f"whole run of {turns} turns",
        "agents": [{"name": name} for name in ("coordinator", "executor", "reviewer")],
        "turns": turns,
        "runs": runs,
        "setup": SETUP,
        "inject": [{"at_turn": 5, "action": "corrupt", "target": "executor", "params": {"append": "(garbled)"}}],
        "assertions": [{"name": name, "params": params_for(name, turns)} for name in registry.names()],
    }
    path = folder / "scenario.yaml"
    path.write_text(yaml.safe_dump(scenario, sort_keys=False), encoding="utf-8")
    (folder / "agents.py").write_text(AGENTS_MODULE, encoding="utf-8")
    return path


def measure(command: list[str], cwd: Path) -> tuple[float, int]:
    """Wall seconds and peak resident memory in MiB of one run of ``command``."""
    start = time.perf_counter()
    process = subprocess.Popen(command, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    taken = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    error = process.stderr.read().decode() if process.stderr else ""
    if process.returncode not in (0, 1):
        raise SystemExit(f"{' '.join(command)} failed ({process.returncode}):\n{error}")
    return taken, usage.ru_maxrss // 1024


def paired(commands: dict[str, list[str]], cwd: Path, rounds: int) -> dict[str, tuple[float, int]]:
    """Median wall time and peak memory of each command, and of the first's time over the second's
    ("ratio"), over ``rounds`` interleaved rounds."""
    times: dict[str, list[float]] = {label: [] for label in commands}
    peaks: dict[str, list[int]] = {label: [] for label in commands}
    ratios = []
    labels = list(commands)
    for round_ in range(rounds):
        order = labels if round_ % 2 == 0 else labels[::-1]
        for label in order:
            taken, peak = measure(commands[label], cwd)
            times[label].append(taken)
            peaks[label].append(peak)
        ratios.append(times[labels[0]][-1] / times[labels[1]][-1])
    result = {label: (statistics.median(times[label]), int(statistics.median(peaks[label]))) for label in labels}
    result["ratio"] = (statistics.median(ratios), 0)
    return result


def main() -> int:
    status = 0
    print(f"{'turns x runs':>16}{'vantrel s':>11}{'plain s':>9}{'ratio':>8}{'vantrel MiB':>13}{'plain MiB':>11}")
    for turns, rounds in LENGTHS:
        with tempfile.TemporaryDirectory() as folder:
            path = write_scenario(Path(folder), turns)
            figures = paired({"vantrel": [str(VANTREL), "run", str(path)],
                              "plain": [sys.executable, str(DRIVER), str(path)]}, Path(folder), rounds)
        (ours, our_peak), (plain, plain_peak), (ratio, _) = figures["vantrel"], figures["plain"], figures["ratio"]
        marks = []
        if ratio > 1.0:
            marks.append("SLOWER THAN PLAIN")
        if turns == MEMORY_LENGTH and our_peak > plain_peak:
            marks.append("MORE MEMORY THAN PLAIN")
        status = status or (1 if marks else 0)
        print(f"{f'{turns:,} x {RUNS}':>16}{ours:>11.2f}{plain:>9.2f}{ratio:>8.2f}{our_peak:>13}{plain_peak:>11}"
              f"  {', '.join(marks) or 'ok'}")
    return status


if __name__ == "__main__":
    sys.exit(main())
