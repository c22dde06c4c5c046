"""Type information for the report lines module."""

from typing import Any

def summary_lines(summary: Any) -> list[tuple[str, str]]: ...

PASS_THRESHOLD: float
DETAILS_SHOWN: int
PERCENT: int
