"""Type information for the report lines module."""

from typing import Any, Iterable

def summary_lines(summary: Any) -> list[tuple[str, str]]: ...
def placeholder_line(agents: Iterable[Any], whole: bool = False) -> str | None: ...

PASS_THRESHOLD: float
DETAILS_SHOWN: int
PERCENT: int
