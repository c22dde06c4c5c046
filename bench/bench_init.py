"""`vantrel init` on a project of 1,873 Python files, against the least any such scan does.

The project is generated: a LangGraph application whose files mostly hold ordinary code, some
mentioning the framework in a docstring without importing it, one in four building a graph. The
floor is a plain walk of the folders, a read of every file and `ast.parse` of the files that name
the framework. Target: `vantrel init` within 1.3 times the floor. Each figure is the median of
interleaved rounds, with its spread.
"""

from __future__ import annotations

import ast
import contextlib
import io
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
from bench_scanners import AGENTS, PLAIN  # noqa: E402  (a sibling script)

from vantrel.onboard import init_project  # noqa: E402

FILES = 1_873
#: One file in four builds a graph; one in three of the others names the framework in a docstring.
AGENT_FILE_EVERY = 4
MENTION_EVERY = 3
ROUNDS = 7
TARGET = 1.3
WORD = "langgraph"

MENTION = '"""Adapters kept apart from the langgraph nodes of module {i}."""\n\n'


def generate(root: Path) -> None:
    for i in range(FILES):
        path = root / "app" / f"pkg{i // 100:02d}" / f"module_{i:04d}.py"
        path.parent.mkdir(parents=True, exist_ok=True)
        if i % AGENT_FILE_EVERY == AGENT_FILE_EVERY - 1:
            text = AGENTS[WORD].format(i=i)
        elif i % MENTION_EVERY == 0:
            text = MENTION.format(i=i) + PLAIN.format(i=i)
        else:
            text = PLAIN.format(i=i)
        path.write_text(text, encoding="utf-8")


def floor(root: Path) -> None:
    """A plain walk, a read of every Python file, a parse of those that name the framework."""
    for folder, _, names in os.walk(root):
        for name in names:
            if name.endswith(".py"):
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8", errors="ignore") as handle:
                    source = handle.read()
                if WORD in source:
                    ast.parse(source, filename=path)


def timed(run) -> float:
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def main() -> None:
    with tempfile.TemporaryDirectory() as folder, tempfile.TemporaryDirectory() as out:
        root = Path(folder)
        generate(root)

        def init() -> None:
            with contextlib.redirect_stdout(io.StringIO()):
                assert init_project(root, Path(out), force=True) == 0

        init(), floor(root)
        rounds = []
        for round_ in range(ROUNDS):
            pair = (timed(init), timed(lambda: floor(root))) if round_ % 2 == 0 else \
                tuple(reversed((timed(lambda: floor(root)), timed(init))))
            rounds.append(pair)
    ours = [a for a, _ in rounds]
    plain = [b for _, b in rounds]
    ratio = [a / b for a, b in rounds]
    print(f"vantrel init on {FILES} files (median of {ROUNDS} interleaved rounds, spread):")
    print(f"  vantrel init                  {statistics.median(ours) * 1000:8.1f} ms  "
          f"({min(ours) * 1000:.1f}-{max(ours) * 1000:.1f})")
    print(f"  walk + read + ast (the floor) {statistics.median(plain) * 1000:8.1f} ms  "
          f"({min(plain) * 1000:.1f}-{max(plain) * 1000:.1f})")
    print(f"  ratio                         {statistics.median(ratio):8.2f}     ({min(ratio):.2f}-{max(ratio):.2f})"
          f"   target <= {TARGET}: {'met' if statistics.median(ratio) <= TARGET else 'MISSED'}")


if __name__ == "__main__":
    main()
