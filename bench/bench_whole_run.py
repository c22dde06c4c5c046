"""`vantrel run` against a plain-Python driver of the same scenario, at growing lengths.

Each runs, in a fresh interpreter, a scenario file of three agents whose state changes every turn,
one fault and all sixteen checkers with parameters that make them walk the whole trace, for 5 runs
of 10, 1,000, 20,000 and 100,000 turns. Two plain drivers (plain_driver.py beside this file) do the
same work: one that imports nothing of Vantrel, for memory (so the figure shows what Vantrel's
modules cost), and one judged by Vantrel's own checkers, for time (so the figure weighs the run
loops). The agents module is plain Python and the same for all three. In interleaved rounds, in
turn order, each figure is the median of its rounds with their spread (lowest to highest): the
ratio of the wall times, and the ratio of the peak resident memories. Targets: no slower than the
driver; at 10 and 20,000 turns, peak memory within 1.05 of the plain driver's.
"""

from __future__ import annotations

import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import yaml

sys.path.insert(0, str(Path(__file__).parent))
from bench_checkers import SETUP, params_for  # noqa: E402  (a sibling script)

from vantrel.properties.base import registry  # noqa: E402

#: Turns per run, and the interleaved rounds at each length.
LENGTHS = ((10, 15), (1_000, 7), (20_000, 5), (100_000, 3))
RUNS = 5
#: The lengths at which peak memory is held to the plain driver's, and how close.
MEMORY_LENGTHS = (10, 20_000)
MEMORY_TARGET = 1.05
TIME_TARGET = 1.0
DRIVER = Path(__file__).with_name("plain_driver.py")
VANTREL = Path(sys.executable).with_name("vantrel")

#: The user's agents: plain classes with what the run loop reads (a name, a state, reset, respond),
#: so that loading them costs every side the same and imports nothing of Vantrel.
AGENTS_MODULE = '''
NAMES = ("coordinator", "executor", "reviewer")


class Speaker:
    def __init__(self, name):
        self.name = name
        self.receiver = NAMES[(NAMES.index(name) + 1) % len(NAMES)]
        self.reset()

    def reset(self):
        self.state = {"step": 0, "heard_from": ""}

    def respond(self, msg):
        turn = msg["turn"]
        self.state["step"] = turn
        self.state["heard_from"] = msg["sender"]
        return (f"Turn {turn}: {self.name} asks {self.receiver} to check inventory batch {turn} "
                f"against the shipment plan; status pending review.")


agents = {name: Speaker(name) for name in NAMES}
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


#: Runs the command given after it, its output to /dev/null, and prints its exit status, wall
#: seconds and peak resident memory in KiB. A process's peak counts the memory of the process it
#: was forked from, so the commands are started from this small interpreter, never from the bench.
LAUNCHER = """
import os, sys, time
start = time.perf_counter()
pid = os.posix_spawn(sys.argv[1], sys.argv[1:], os.environ,
                     file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)])
_, status, usage = os.wait4(pid, 0)
print(os.waitstatus_to_exitcode(status), time.perf_counter() - start, usage.ru_maxrss)
"""


def measure(command: list[str], cwd: Path) -> tuple[float, int]:
    """Wall seconds and peak resident memory in KiB of one run of ``command``."""
    done = subprocess.run([sys.executable, "-I", "-S", "-c", LAUNCHER, *command], cwd=cwd, capture_output=True,
                          text=True, check=True)
    status, taken, peak = done.stdout.split()
    if int(status) not in (0, 1):
        raise SystemExit(f"{' '.join(command)} failed ({status}):\n{done.stderr}")
    return float(taken), int(peak)


class Figure:
    """The median of a figure's rounds, and their spread."""

    def __init__(self, values: list[float]) -> None:
        self.values = values
        self.median = statistics.median(values)

    def __str__(self) -> str:
        return f"{self.median:.2f} ({min(self.values):.2f}-{max(self.values):.2f})"


def rounds(commands: dict[str, list[str]], cwd: Path, count: int) -> dict[str, tuple[list[float], list[int]]]:
    """Each command's wall times and peaks over ``count`` rounds, the order turned each round."""
    figures: dict[str, tuple[list[float], list[int]]] = {label: ([], []) for label in commands}
    labels = list(commands)
    for round_ in range(count):
        shift = round_ % len(labels)
        for label in labels[shift:] + labels[:shift]:
            taken, peak = measure(commands[label], cwd)
            figures[label][0].append(taken)
            figures[label][1].append(peak)
    return figures


def compare(ours: tuple[list[float], list[int]], theirs: tuple[list[float], list[int]],
            memory: bool) -> Figure:
    """Per-round ratios of our figure over theirs: peaks when ``memory``, else wall times."""
    index = 1 if memory else 0
    return Figure([a / b for a, b in zip(ours[index], theirs[index])])


def main() -> int:
    status = 0
    print(f"{'turns x runs':>16}{'time ratio':>20}{'memory ratio':>20}{'vantrel MiB':>13}{'plain MiB':>11}")
    for turns, count in LENGTHS:
        with tempfile.TemporaryDirectory() as folder:
            path = write_scenario(Path(folder), turns)
            figures = rounds({"vantrel": [str(VANTREL), "run", str(path)],
                              "plain": [sys.executable, str(DRIVER), str(path)],
                              "plain, Vantrel's judges": [sys.executable, str(DRIVER), str(path), "--vantrel-judges"]},
                             Path(folder), count)
        times = compare(figures["vantrel"], figures["plain, Vantrel's judges"], memory=False)
        peaks = compare(figures["vantrel"], figures["plain"], memory=True)
        marks = []
        if times.median > TIME_TARGET:
            marks.append("SLOWER THAN PLAIN")
        if turns in MEMORY_LENGTHS and peaks.median > MEMORY_TARGET:
            marks.append(f"MEMORY ABOVE {MEMORY_TARGET} OF PLAIN")
        status = status or (1 if marks else 0)
        ours, plain = (statistics.median(figures[label][1]) / 1024 for label in ("vantrel", "plain"))
        print(f"{f'{turns:,} x {RUNS}':>16}{str(times):>20}{str(peaks):>20}{ours:>13.1f}{plain:>11.1f}"
              f"  {', '.join(marks) or 'ok'}")
    return status


if __name__ == "__main__":
    sys.exit(main())
