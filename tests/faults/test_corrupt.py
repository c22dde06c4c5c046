"""The corruption injector."""

import pytest

from .support import ORIGINAL, apply


@pytest.mark.parametrize(
    ("params", "content"),
    [
        ({}, "[CORRUPTED MESSAGE]"),
        ({"replacement": "#$%"}, "#$%"),
        ({"append": ""}, ORIGINAL.content + " "),
        ({"append": "zz", "separator": "|", "replacement": "r"}, ORIGINAL.content + " zz"),
    ],
    ids=["default", "replacement", "empty-append", "append-ignores-separator"],
)
def test_rewrites(params: dict, content: str) -> None:
    result = apply("corrupt", params)
    assert result.content == content
    assert result.metadata == {"trace_id": "t1", "_corrupted": True}
