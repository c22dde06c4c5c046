"""The scanner records: keyword-built value types with fresh defaults, and the abstract scanner."""

from __future__ import annotations

import pytest

from vantrel.scanner.base import AgentInfo, EdgeInfo, FrameworkScanner, ScanResult


def test_defaults_are_fresh() -> None:
    first = AgentInfo(name="a", framework="x", source_file="f.py", variable_name="a")
    second = AgentInfo(name="b", framework="x", source_file="f.py", variable_name="b")
    assert first.role == "" and first.extra == {} and first.extra is not second.extra
    one = ScanResult(framework="x", agents=[], entry_file="", raw_imports=[])
    other = ScanResult(framework="x", agents=[], entry_file="", raw_imports=[])
    assert one.edges == [] and one.edges is not other.edges


@pytest.mark.parametrize(
    ("build", "message"),
    [
        (lambda: EdgeInfo("a", "b"), "EdgeInfo.__init__() takes 1 positional argument but 3 were given"),
        (lambda: AgentInfo(name="a"), "AgentInfo.__init__() missing 3 required keyword-only arguments"),
    ],
)
def test_records_are_built_by_keyword(build, message: str) -> None:
    with pytest.raises(TypeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        build()


def test_scanner_base_is_abstract() -> None:
    with pytest.raises(TypeError, match="Can't instantiate abstract class FrameworkScanner"):
        FrameworkScanner()  # type: ignore[abstract]
