"""Reading one scenario file of 2.8 KB with sixteen assertions: parse and validate, as collection does.

Vantrel's reading (the plug-in's judgement of the file, then the validation of what it read) is set
beside plain PyYAML's C safe loader with the same validation of the same document. Target: the
whole reading under 1 ms. Each figure is the median of interleaved rounds, with its spread.
"""

from __future__ import annotations

import statistics
import sys
import tempfile
import time
from pathlib import Path

import yaml

sys.path.insert(0, str(Path(__file__).parent))
from bench_whole_run import write_scenario  # noqa: E402  (a sibling script)

from vantrel.runbridge import pytest_collect_file  # noqa: E402
from vantrel.scenario import ScenarioConfig  # noqa: E402
from vantrel.validation import load_checked  # noqa: E402

#: Readings per round, and interleaved rounds.
READS = 200
ROUNDS = 9
#: Seconds the whole reading may take.
TARGET = 0.001


class _Collector:
    """Stands for the pytest collector that the plug-in hands the file's reading to."""

    @classmethod
    def from_parent(cls, parent: object, path: Path) -> _Collector:
        return cls()


def vantrel_read(path: Path) -> ScenarioConfig:
    """The plug-in's reading: its judgement of the file, then the validation of what it read."""
    collector = pytest_collect_file(None, path)
    return load_checked(path, collector._parsed)


def plain_read(path: Path) -> ScenarioConfig:
    """PyYAML's C safe loader and the model's own validation."""
    document = yaml.load(path.read_text(encoding="utf-8"), Loader=yaml.CSafeLoader)
    return ScenarioConfig.model_validate(document)


def per_read(read, path: Path) -> float:
    start = time.perf_counter()
    for _ in range(READS):
        read(path)
    return (time.perf_counter() - start) / READS


def main() -> None:
    import vantrel.runbridge as bridge

    bridge.ScenarioFile = _Collector  # the plug-in builds its collector through this name
    with tempfile.TemporaryDirectory() as folder:
        path = write_scenario(Path(folder), 20)
        size = path.stat().st_size
        vantrel_read(path), plain_read(path)
        rounds = [(per_read(vantrel_read, path), per_read(plain_read, path)) for _ in range(ROUNDS)]
    ours = [r[0] for r in rounds]
    plain = [r[1] for r in rounds]
    ratio = [a / b for a, b in rounds]
    print(f"reading a {size / 1000:.1f} KB scenario of 16 assertions (median of {ROUNDS} rounds, spread):")
    print(f"  vantrel (judge + validate)  {statistics.median(ours) * 1000:6.3f} ms  "
          f"({min(ours) * 1000:.3f}-{max(ours) * 1000:.3f})   target < {TARGET * 1000:.0f} ms: "
          f"{'met' if statistics.median(ours) < TARGET else 'MISSED'}")
    print(f"  plain PyYAML C + model      {statistics.median(plain) * 1000:6.3f} ms  "
          f"({min(plain) * 1000:.3f}-{max(plain) * 1000:.3f})")
    print(f"  ratio                       {statistics.median(ratio):6.2f}     "
          f"({min(ratio):.2f}-{max(ratio):.2f})")


if __name__ == "__main__":
    main()
