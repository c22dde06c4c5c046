"""The checker base: the result record."""

import pytest

from vantrel.properties.base import PropertyResult


def test_result_is_keyword_built_and_always_true() -> None:
    failed = PropertyResult(property_name="p", passed=False, details="broken")
    assert failed and (failed.evidence, failed.turn) == ([], None)
    with pytest.raises(TypeError):
        PropertyResult("p", False, "broken")  # type: ignore[misc]
