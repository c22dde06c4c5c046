"""Reading parameter mappings."""

import pytest

from vantrel import _frameprobe as frame

@pytest.mark.parametrize(
    ("params", "fallback", "expected"),
    [({}, 4, 4), ({"key": None}, 4, None), ({"key": []}, ["d"], []), ({"key": ""}, "x", ""), ({"other": 1}, 7, 7)],
)
def test_param_default_only_when_absent(params: dict, fallback: object, expected: object) -> None:
    assert frame.param(params, "key", fallback) == expected
