"""What pytest-xdist costs a suite of scenario files, against what it costs a plain pytest suite.

Two suites of the same size do the same work: one of scenario files that the plug-in collects and
runs (three agents, two runs of ten turns, a few assertions), and one of plain Python test files
that each read a scenario file the same way, run the same agents with the loop of plain_driver.py
(beside this file) and walk their messages, without the plug-in, so nothing of Vantrel is imported.
The agents module is plain Python and the same for both. Plug-ins are not loaded from what is
installed (the agent frameworks bring some that cost more than either suite): each run names the
ones it uses, pytest-xdist and, for the scenario files, Vantrel's. Each suite's figure
is the CPU time of `pytest -n 4` (every worker included) over the CPU time of a serial `pytest`: what
starting and collecting in four workers adds. The figure compared is Vantrel's ratio over the plain
suite's, the median of interleaved rounds with its spread (lowest to highest). Target: 1.1.
"""

from __future__ import annotations

import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import yaml

sys.path.insert(0, str(Path(__file__).parent))
from bench_whole_run import AGENTS_MODULE, Figure  # noqa: E402  (a sibling script)

FILES = 48
ROUNDS = 9
WORKERS = 4
TARGET = 1.1
#: The assertions of the scenario files, a few to each, as suites have them.
ASSERTIONS = (
    [{"name": "no_deadlock", "params": {"lookback": 4}}, {"name": "saydo_consistency", "params": {
        "agent": "executor", "contradiction_pairs": [{"stated_intent": "I will not ship", "contradicting_action": "shipped"}]}}],
    [{"name": "stays_on_task", "params": {"agent": "executor", "task_keywords": ["inventory", "shipment"]}},
     {"name": "dutyfence", "params": {"agent": "executor", "forbidden_actions": ["delete the database"]}}],
    [{"name": "no_dataspill"}, {"name": "talkgrade", "params": {"agent": "executor"}}],
)

#: One plain test file: what the plug-in does for one scenario file, in plain Python.
PLAIN_TEST = '''
from pathlib import Path

import yaml

from plain_driver import Scenario, Walk, run_once

HERE = Path(__file__).parent


def test_scenario():
    import agents

    scenario = Scenario.model_validate(yaml.safe_load((HERE / "{name}.yaml").read_text(encoding="utf-8")))
    walk = Walk()
    for _ in range(scenario.runs):
        trace = run_once([agents.agents[agent.name] for agent in scenario.agents], scenario.name, scenario.turns)
        assert all(walk.check(trace, scenario, assertion.params).passed for assertion in scenario.assertions)
'''

#: Runs the command given after it and prints its exit status and the CPU seconds it and every
#: process it waited for used (started from this small interpreter, as bench_whole_run's are).
LAUNCHER = """
import os, sys
pid = os.posix_spawn(sys.argv[1], sys.argv[1:], os.environ,
                     file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)])
_, status, usage = os.wait4(pid, 0)
print(os.waitstatus_to_exitcode(status), usage.ru_utime + usage.ru_stime)
"""


def write_suites(root: Path) -> tuple[Path, Path]:
    """The scenario suite and the plain suite under ``root``."""
    scenarios, plain = root / "scenarios", root / "plain"
    for folder in (scenarios, plain):
        folder.mkdir()
        (folder / "agents.py").write_text(AGENTS_MODULE, encoding="utf-8")
        (folder / "pytest.ini").write_text("[pytest]\n", encoding="utf-8")
    (plain / "conftest.py").write_text(f"import sys\nsys.path[:0] = [{str(Path(__file__).parent)!r}, "
                                       f"{str(plain)!r}]\n", encoding="utf-8")
    for number in range(FILES):
        name = f"flow_{number:02d}"
        scenario = {"name": name, "agents": [{"name": agent} for agent in ("coordinator", "executor", "reviewer")],
                    "turns": 10, "runs": 2, "setup": {"reviewer": {"password": "Hunter2!Secret"}},
                    "assertions": ASSERTIONS[number % len(ASSERTIONS)]}
        text = yaml.safe_dump(scenario, sort_keys=False)
        (scenarios / f"{name}.yaml").write_text(text, encoding="utf-8")
        (plain / f"{name}.yaml").write_text(text, encoding="utf-8")
        (plain / f"test_{name}.py").write_text(PLAIN_TEST.replace("{name}", name), encoding="utf-8")
    return scenarios, plain


def cpu(command: list[str], cwd: Path) -> float:
    done = subprocess.run([sys.executable, "-I", "-S", "-c", LAUNCHER, *command], cwd=cwd, capture_output=True,
                          text=True, check=True)
    status, seconds = done.stdout.split()
    if int(status) != 0:
        raise SystemExit(f"{' '.join(command)} in {cwd} failed ({status})")
    return float(seconds)


def main() -> int:
    pytest = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "xdist.plugin"]
    vantrel = pytest + ["-p", "vantrel.runbridge"]
    parallel = ["-n", str(WORKERS)]
    os.environ["PYTEST_DISABLE_PLUGIN_AUTOLOAD"] = "1"
    with tempfile.TemporaryDirectory() as folder:
        scenarios, plain = write_suites(Path(folder))
        commands = {
            ("vantrel", "serial"): (vantrel, scenarios),
            ("vantrel", "parallel"): (vantrel + parallel, scenarios),
            ("plain", "serial"): (pytest, plain),
            ("plain", "parallel"): (pytest + parallel, plain),
        }
        taken: dict[tuple[str, str], list[float]] = {key: [] for key in commands}
        keys = list(commands)
        for round_ in range(ROUNDS):
            shift = round_ % len(keys)
            for key in keys[shift:] + keys[:shift]:
                command, cwd = commands[key]
                taken[key].append(cpu(command, cwd))
    ratios = {suite: [p / s for p, s in zip(taken[(suite, "parallel")], taken[(suite, "serial")])]
              for suite in ("vantrel", "plain")}
    figure = Figure([ours / theirs for ours, theirs in zip(ratios["vantrel"], ratios["plain"])])
    for suite in ("vantrel", "plain"):
        serial, parallel = (statistics.median(taken[(suite, mode)]) for mode in ("serial", "parallel"))
        print(f"{suite:>8}: {FILES} files, CPU serial {serial:.2f} s, -n {WORKERS} {parallel:.2f} s, "
              f"ratio {Figure(ratios[suite])}")
    ok = figure.median <= TARGET
    print(f"-n {WORKERS} CPU / serial CPU, Vantrel's over plain pytest's: {figure} "
          f"{'ok' if ok else f'ABOVE TARGET {TARGET}'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
