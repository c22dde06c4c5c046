"""Reading JSON of any depth, held against the interpreter's own reader."""

import json

import pytest

from vantrel import _frameprobe as frame

# Past the native reader's bound, so the interpreter's Python reader takes these.
DEEP = 150
TRICKY = '"a[{\\"]}\\\\"'  # a string holding brackets, an escaped quote and a final backslash


@pytest.mark.parametrize(
    "text",
    [
        '{"a": [1, 2.5, true, null, "x"]}',
        "  42 ",
        "NaN",
        '{"a": 1, "a": 2}',
        "[" * DEEP + "]" * DEEP,
        "[" * DEEP + TRICKY + "]" * DEEP,
        '{"k": ' * DEEP + "-Infinity" + "}" * DEEP,
        "[" * DEEP + '"\\ud800", 1e3, 10000000000000000000000' + "]" * DEEP,
        b'{"bytes": [1]}',
        '\ufeff{"bom": 1}'.encode("utf-8"),
        bytearray(b"[" * DEEP + b"]" * DEEP),
        # one-byte texts, which the frame reads itself unless they hold something it leaves to the
        # interpreter (a \u escape, NaN, a number too long for a machine word, deep nesting)
        ' {"n": [-0, -0.0, 0e0, 1E+2, 2.5e-3, 123456789012345678, 1234567890123456789]}\r\n',
        '{"caf\xe9": "\xff\x7f", "esc": "a\\n\\t\\"\\/\\\\b", "u": "\\u00e9"}',
        '{"a": {"a": 1}, "a": [true, false, null], "": ""}',
        "[" * 100 + "]" * 100,
        "[" * 101 + "]" * 101,
        "[1e400, -1e400, 1.7976931348623157e308, 5e-324, 0.1, " + "9" * 60 + ".5]",
    ],
)
def test_values_are_the_readers(text: str | bytes) -> None:
    value, expected = frame.json_loads(text), json.loads(text)
    assert repr(value) == repr(expected)
    assert type(value) is type(expected)


@pytest.mark.parametrize(
    "text",
    ["", "{'a': 1}", "[1,]", "[" * DEEP, "[" * DEEP + "}" * DEEP, '\ufeff{"a": 1}', "[" * DEEP + '"\x01"' + "]" * DEEP,
     "01", "1.", ".5", "-", "1e", "1e+", '{"a" 1}', '{"a": 1,}', '"\\x"', '"a\x00b"', '"open', "[1] 2", "\x0b1"],
)
def test_errors_are_value_errors(text: str) -> None:
    with pytest.raises(ValueError):
        json.loads(text)
    with pytest.raises(ValueError):
        frame.json_loads(text)


def test_text_nested_past_the_recursion_limit_raises_recursion_error() -> None:
    with pytest.raises(RecursionError):
        frame.json_loads("[" * 100_000 + "]" * 100_000)


@pytest.mark.parametrize(
    ("text", "depth"),
    [("", 0), ("[]", 1), ('[{"a": [1]}, []]', 3), ('["[[[", "\\"[["]', 1), ('"\\\\"[', 1), ("]]][", 1)],
)
def test_nesting_ignores_brackets_inside_strings(text: str, depth: int) -> None:
    assert frame.json_nesting(text) == depth


def test_non_text_is_refused() -> None:
    with pytest.raises(TypeError, match="the JSON object must be str, bytes or bytearray, not int"):
        frame.json_loads(5)
    with pytest.raises(TypeError, match="expected a str, got 'bytes'"):
        frame.json_nesting(b"[]")
