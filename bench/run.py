"""Runs every benchmark script in this folder (bench_*.py) and prints their figures.

A script that exits with a failure (a checker short of its target) does not stop the others;
this program then exits with the first failing status.
"""

import runpy
import sys
from pathlib import Path

status = 0
for script in sorted(Path(__file__).parent.glob("bench_*.py")):
    print(f"== {script.stem}", flush=True)
    try:
        runpy.run_path(str(script), run_name="__main__")
    except SystemExit as done:
        if done.code not in (None, 0) and status == 0:
            status = done.code if isinstance(done.code, int) else 1
sys.exit(status)
