"""What installing Vantrel costs a test suite that holds no scenarios.

A project with one unit test, a CI file whose top-level `agents` is a mapping and a YAML data
fixture of a few megabytes is run under pytest as installed and with `-p no:vantrel`; the figure
is the extra wall time of the whole run (start-up and collection included). Target: well under a
second; the plug-in reads the YAML files' text only, never parses them.

A second figure: collecting a folder of scenario files, each read and parsed once.
"""

from __future__ import annotations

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
#: Scenario files in the folder that is collected for the second figure.
SCENARIOS = 200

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
    (root / "ci.yaml").write_text("steps:\n  - command: make test\n    agents: {queue: default}\n"
                                  "agents:\n  queue: default\n  os: linux\n")
    row = "  - {id: %d, name: customer %d, tags: [a, b, c], note: 'agents: [x]'}\n"
    lines, size, n = ["rows:\n"], 6, 0
    while size < FIXTURE_BYTES:
        line = row % (n, n)
        lines.append(line)
        size += len(line)
        n += 1
    (root / "fixture.yaml").write_text("".join(lines))


def timed(root: Path, *plugin: str) -> float:
    start = time.perf_counter()
    done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *plugin], cwd=root,
                          capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    if done.returncode != 0 or "1 passed" not in done.stdout:
        raise SystemExit(f"the unit test did not pass alone:\n{done.stdout}{done.stderr}")
    return elapsed


def collect_scenarios(root: Path) -> tuple[float, float]:
    """Median times of collecting the folder with the plug-in and with it left out."""
    for n in range(SCENARIOS):
        (root / f"scenario_{n:03d}.yaml").write_text(SCENARIO.format(n=n))
    (root / "test_unit.py").write_text("def test_unit():\n    pass\n")

    def once(*plugin: str) -> float:
        start = time.perf_counter()
        done = subprocess.run([sys.executable, "-m", "pytest", "-q", "--collect-only", "-p", "no:cacheprovider",
                               *plugin], cwd=root, capture_output=True, text=True)
        elapsed = time.perf_counter() - start
        expected = 1 if plugin else SCENARIOS + 1
        if f"{expected} test{'s' if expected > 1 else ''} collected" not in done.stdout:
            raise SystemExit(f"the scenarios were not collected as expected:\n{done.stdout}{done.stderr}")
        return elapsed

    pairs = [(once("-p", "no:vantrel"), once()) for _ in range(3)]
    return statistics.median(on for _, on in pairs), statistics.median(off for off, _ in pairs)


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
        pairs = [(timed(root, "-p", "no:vantrel"), timed(root)) for _ in range(REPEAT)]
        without = statistics.median(off for off, _ in pairs)
        with_plugin = statistics.median(on for _, on in pairs)
        deciding = statistics.median(decide(root / "fixture.yaml") for _ in range(REPEAT))
    extra = with_plugin - without
    print(f"pytest, one unit test beside a CI file and a {fixture_mb:.1f} MB YAML fixture "
          f"(median of {REPEAT}):")
    print(f"  without the plug-in  {without * 1000:8.1f} ms")
    print(f"  with the plug-in     {with_plugin * 1000:8.1f} ms")
    print(f"  extra                {extra * 1000:8.1f} ms   target < {TARGET * 1000:.0f} ms: "
          f"{'met' if extra < TARGET else 'MISSED'}")
    print(f"  the plug-in turning the fixture down: {deciding * 1000:.1f} ms")
    with tempfile.TemporaryDirectory() as folder:
        collecting, bare_run = collect_scenarios(Path(folder))
    print(f"pytest --collect-only over {SCENARIOS} scenario files: {collecting * 1000:.0f} ms, "
          f"{bare_run * 1000:.0f} ms with the plug-in left out: "
          f"{(collecting - bare_run) / SCENARIOS * 1000:.1f} ms a file")


if __name__ == "__main__":
    main()
