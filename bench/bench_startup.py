"""Start-up: `vantrel --help` against `python -c pass`, and `vantrel run` of a 10-turn scenario
against the plain-Python driver doing the same work (plain_driver.py beside this file).

Each pair runs in fresh interpreters, in interleaved rounds; the figure is the median of the ratio
of their wall times. Targets: `--help` within 3 times an interpreter that does nothing, `run` no
slower than the driver. Last, whether `vantrel run` imports a test framework: it must not.
"""

from __future__ import annotations

import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
from bench_whole_run import DRIVER, VANTREL, measure, write_scenario  # noqa: E402  (a sibling script)

ROUNDS = 21
HELP_TARGET = 3.0
RUN_TARGET = 1.0
#: Modules that belong to a test framework, by their top-level name.
TEST_FRAMEWORKS = ("pytest", "_pytest", "pluggy", "xdist", "unittest")

#: Runs `vantrel run` in this interpreter and prints the test-framework modules it loaded.
_IMPORTS = f"""
import contextlib, io, sys
from vantrel.cli import main
with contextlib.redirect_stdout(io.StringIO()):
    main(["run", sys.argv[1]])
print(sorted({{name.partition(".")[0] for name in sys.modules}} & set({TEST_FRAMEWORKS!r})))
"""


def ratio(first: list[str], second: list[str], cwd: Path) -> tuple[float, float, float]:
    """Median wall seconds of each command and median ratio of the first's over the second's."""
    firsts, seconds, ratios = [], [], []
    for round_ in range(ROUNDS):
        pair = (first, second) if round_ % 2 == 0 else (second, first)
        taken = {id(command): measure(command, cwd)[0] for command in pair}
        firsts.append(taken[id(first)])
        seconds.append(taken[id(second)])
        ratios.append(firsts[-1] / seconds[-1])
    return statistics.median(firsts), statistics.median(seconds), statistics.median(ratios)


def main() -> int:
    status = 0
    with tempfile.TemporaryDirectory() as folder:
        here = Path(folder)
        path = write_scenario(here, turns=10, runs=1)
        checks = (
            ("vantrel --help", [str(VANTREL), "--help"], "python -c pass", [sys.executable, "-c", "pass"], HELP_TARGET),
            ("vantrel run, 10 turns", [str(VANTREL), "run", str(path)], "plain driver",
             [sys.executable, str(DRIVER), str(path)], RUN_TARGET),
        )
        for label, command, other, floor, target in checks:
            ours, theirs, times = ratio(command, floor, here)
            ok = times <= target
            status = status or (0 if ok else 1)
            print(f"{label}: {ours * 1000:.0f} ms, {other} {theirs * 1000:.0f} ms, x{times:.2f} "
                  f"{'ok' if ok else f'ABOVE TARGET {target}'}")
        loaded = subprocess.run([sys.executable, "-c", _IMPORTS, str(path)], cwd=here, capture_output=True,
                                text=True, check=True).stdout.strip()
    clean = loaded == "[]"
    status = status or (0 if clean else 1)
    print(f"vantrel run imports a test framework: {'no, ok' if clean else f'YES {loaded}'}")
    return status


if __name__ == "__main__":
    sys.exit(main())
