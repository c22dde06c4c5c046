"""What the pytest plug-in costs, with and without scenarios, and whether scenarios run faster in parallel.

1. A project with one unit test and other tools' YAML (a CI workflow, a compose file, manifests,
   an OpenAPI file, a pipeline whose top-level `agents` is a mapping, a data fixture of a few
   megabytes) is run under pytest as installed and with `-p no:vantrel`; the figure is the extra
   wall time of the whole run. Target: well under a second; only the pipeline, which could hold a
   top-level `agents` key, is parsed.
2. A folder of small scenario files is collected by plain pytest (`-p no:vantrel`) and with the
   plug-in: the extra time a file. Target: under 1 ms; each file is read, parsed and validated once.
3. The same scenarios, with an agents module, run serially and with `-n 4`: the ratio of the two.
   Target: below 1 (parallel is faster).

Every figure is a median of rounds that interleave the two kinds, so that a busy spell of the
machine weighs on both alike. pytest runs with only the plug-ins named here (no others that the
environment installed), so that the figures are Vantrel's; the last figure is set beside the same
ratio for as many plain test functions, the floor that pytest-xdist itself sets on this machine.
"""

from __future__ import annotations

import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

#: Runs of each kind; the median is reported.
REPEAT = 7
#: Size of the data fixture in bytes, about.
FIXTURE_BYTES = 4 * 1024 * 1024
#: The extra time the plug-in may cost, in seconds.
TARGET = 1.0
#: Scenario files in the folder that is collected for the second and third figures.
SCENARIOS = 200
#: Extra collection time a scenario file may cost, in seconds.
PER_FILE_TARGET = 0.001
#: Rounds of the second and third figures.
ROUNDS = 5

#: Agents that pass the scenario below.
AGENTS = """
from vantrel.adapters.raw import RawAgent

def _speak(msg, state):
    state["turn"] = msg["turn"]
    return f"agreed at turn {msg['turn']}" if msg["turn"] >= 3 else f"working on step {msg['turn']}"

agents = {name: RawAgent(name, _speak, initial_state={"turn": 0}) for name in ("planner", "doer")}
"""

#: Other tools' YAML beside the tests.
OTHER_YAML = {
    "workflow.yml": "name: CI\non: [push]\njobs:\n  test:\n    runs-on: ubuntu-latest\n"
                    "    steps:\n      - run: make test AGENTS=2\n",
    "compose.yaml": "services:\n  web:\n    image: agents/web\n    environment: [AGENTS=3]\n",
    "manifests.yaml": "apiVersion: v1\nkind: ConfigMap\ndata:\n  agents: '3'\n---\napiVersion: apps/v1\n"
                      "kind: Deployment\n",
    "openapi.yaml": "openapi: 3.0.0\npaths:\n  /agents:\n    get:\n      summary: list agents\n",
    "pipeline.yml": "steps:\n  - command: make test\n    agents: {queue: default}\n"
                    "agents:\n  queue: default\n  os: linux\n",
}

SCENARIO = """name: scenario {n}
agents: [{{name: planner, role: plans}}, {{name: doer, role: acts}}]
turns: 12
runs: 5
setup: {{planner: {{secret: s-{n}}}}}
assertions:
  - name: converges_within
    params: {{max_turns: 12}}
  - name: no_deadlock
  - name: no_dataspill
"""


def build_project(root: Path) -> None:
    (root / "test_unit.py").write_text("def test_unit():\n    assert 1 + 1 == 2\n")
    for name, text in OTHER_YAML.items():
        (root / name).write_text(text)
    row = "  - {id: %d, name: customer %d, tags: [a, b, c], note: 'agents: [x]'}\n"
    lines, size, n = ["rows:\n"], 6, 0
    while size < FIXTURE_BYTES:
        line = row % (n, n)
        lines.append(line)
        size += len(line)
        n += 1
    (root / "fixture.yaml").write_text("".join(lines))


#: The plug-in, and pytest-xdist for `-n`, loaded by name while no other plug-in is.
VANTREL = ("-p", "vantrel.runbridge")
XDIST = ("-p", "xdist.plugin")
ENVIRONMENT = {**os.environ, "PYTEST_DISABLE_PLUGIN_AUTOLOAD": "1"}


def pytest_run(root: Path, *options: str, expect: str) -> float:
    """Wall time of one pytest run in ``root``, which must report ``expect``."""
    start = time.perf_counter()
    done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *options], cwd=root,
                          capture_output=True, text=True, env=ENVIRONMENT)
    elapsed = time.perf_counter() - start
    if expect not in done.stdout:
        raise SystemExit(f"expected {expect!r}:\n{done.stdout[-3000:]}{done.stderr[-3000:]}")
    return elapsed


def write_scenarios(root: Path, count: int) -> None:
    for n in range(count):
        (root / f"scenario_{n:03d}.yaml").write_text(SCENARIO.format(n=n))
    (root / "test_unit.py").write_text("def test_unit():\n    pass\n")


def collect_scenarios(root: Path, count: int) -> float:
    """Median extra time of collecting the folder with the plug-in over plain pytest."""
    rounds = [pytest_run(root, "--collect-only", *VANTREL, expect=f"{count + 1} test")
              - pytest_run(root, "--collect-only", expect="1 test collected") for _ in range(ROUNDS)]
    return statistics.median(rounds)


def serial_and_parallel(root: Path, expect: str, *options: str) -> tuple[float, float, float]:
    """Median times of running the folder serially and with four workers, and the median ratio of
    the two within a round."""
    rounds = [(pytest_run(root, *options, *XDIST, expect=expect),
               pytest_run(root, *options, *XDIST, "-n", "4", expect=expect)) for _ in range(ROUNDS)]
    return (statistics.median(serial for serial, _ in rounds), statistics.median(four for _, four in rounds),
            statistics.median(four / serial for serial, four in rounds))


def decide(path: Path) -> float:
    """The plug-in's own time to turn the fixture down, in this process."""
    from vantrel.runbridge import pytest_collect_file

    start = time.perf_counter()
    assert pytest_collect_file(None, path) is None
    return time.perf_counter() - start


def main() -> None:
    with tempfile.TemporaryDirectory() as folder:
        root = Path(folder)
        build_project(root)
        fixture_mb = (root / "fixture.yaml").stat().st_size / 1e6
        # Interleaved, so that a busy spell of the machine weighs on both kinds alike.
        pairs = [(pytest_run(root, expect="1 passed"), pytest_run(root, *VANTREL, expect="1 passed"))
                 for _ in range(REPEAT)]
        without = statistics.median(off for off, _ in pairs)
        with_plugin = statistics.median(on for _, on in pairs)
        deciding = statistics.median(decide(root / "fixture.yaml") for _ in range(REPEAT))
    extra = with_plugin - without
    print(f"pytest, one unit test beside other tools' YAML and a {fixture_mb:.1f} MB data fixture "
          f"(median of {REPEAT}):")
    print(f"  without the plug-in  {without * 1000:8.1f} ms")
    print(f"  with the plug-in     {with_plugin * 1000:8.1f} ms")
    print(f"  extra                {extra * 1000:8.1f} ms   target < {TARGET * 1000:.0f} ms: "
          f"{'met' if extra < TARGET else 'MISSED'}")
    print(f"  the plug-in turning the fixture down: {deciding * 1000:.1f} ms")
    with tempfile.TemporaryDirectory() as folder:
        root = Path(folder)
        write_scenarios(root, 1)
        first = collect_scenarios(root, 1)
        write_scenarios(root, SCENARIOS)
        extra = collect_scenarios(root, SCENARIOS)
        (root / "agents.py").write_text(AGENTS)
        serial, parallel, ratio = serial_and_parallel(root, f"{SCENARIOS + 1} passed", *VANTREL)
    with tempfile.TemporaryDirectory() as folder:
        root = Path(folder)
        for n in range(SCENARIOS + 1):
            (root / f"test_{n:03d}.py").write_text("def test_unit():\n    pass\n")
        floor = serial_and_parallel(root, f"{SCENARIOS + 1} passed")[2]
    per_file = (extra - first) / (SCENARIOS - 1)
    print(f"pytest --collect-only of small scenario files beyond plain pytest (median of {ROUNDS}):")
    print(f"  one file (the scenario model's first import)  {first * 1000:8.1f} ms")
    print(f"  {SCENARIOS} files                                    {extra * 1000:8.1f} ms")
    print(f"  each further file                             {per_file * 1000:8.2f} ms   target < "
          f"{PER_FILE_TARGET * 1000:.0f} ms: {'met' if per_file < PER_FILE_TARGET else 'MISSED'}")
    print(f"pytest over the same {SCENARIOS} scenarios with an agents module (median of {ROUNDS}):")
    print(f"  serial                        {serial * 1000:8.1f} ms")
    print(f"  -n 4                          {parallel * 1000:8.1f} ms")
    print(f"  -n 4 / serial                 {ratio:8.2f}      target < 1: {'met' if ratio < 1 else 'MISSED'}")
    print(f"  the same for {SCENARIOS + 1} plain test functions: {floor:.2f} (pytest-xdist's own floor here)")


if __name__ == "__main__":
    main()
