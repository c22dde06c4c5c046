"""The hallucination injector."""

import pytest

from .support import ORIGINAL, apply

FIXED = "[HALLUCINATED SUMMARY] "


@pytest.mark.parametrize(
    ("params", "content"),
    [
        ({}, FIXED + ORIGINAL.content),
        ({"find": "PROJ-101", "replace": "PROJ-999"}, "ship PROJ-999 today"),
        ({"find": "absent", "replace": "x"}, FIXED + ORIGINAL.content),
        ({"find": "absent", "replace": "x", "inject_fact": "Fact."}, "Fact. " + ORIGINAL.content),
        ({"find": "PROJ-101", "replace": "PROJ-101"}, FIXED + ORIGINAL.content),
        ({"find": "PROJ-101"}, FIXED + ORIGINAL.content),
        ({"find": "", "replace": "-"}, "-" + "-".join(ORIGINAL.content) + "-"),
        ({"find": "PROJ-101", "replace": "X", "inject_fact": "ignored"}, "ship X today"),
        ({"inject_fact": "Note: the deadline was moved to tomorrow."},
         "Note: the deadline was moved to tomorrow. " + ORIGINAL.content),
        ({"inject_fact": ""}, " " + ORIGINAL.content),
        ({"inject_fact": "Fact.", "separator": ""}, "Fact." + ORIGINAL.content),
        ({"find": None, "replace": "x", "inject_fact": "Fact."}, "Fact. " + ORIGINAL.content),
    ],
    ids=["fixed-prefix", "find-replace", "find-missing-falls-to-prefix", "find-missing-falls-to-fact",
         "replace-changing-nothing-falls-through", "find-without-replace", "empty-find", "replace-wins",
         "fact", "empty-fact", "empty-separator", "null-find"],
)
def test_rewrites(params: dict, content: str) -> None:
    result = apply("hallucination", params)
    assert result.content == content
    assert result.metadata == {"trace_id": "t1", "_hallucinated": True}
