"""The shared C++ text and number rules, held against Python's own lower, repr and format."""

import inspect
import math

import pytest

from vantrel import _frameprobe as frame

TEXTS = ["", "plain", "ÀÉÎ", "İstanbul", "ΣΟΦΟΣ", "ΌΣΟΣ ΛΌΓΟΣ", "straße", "ǅ", "😀 Emoji", "a\u0300b", "\ud800"]


@pytest.mark.parametrize("text", TEXTS)
def test_lower_is_pythons(text: str) -> None:
    assert frame.lower(text) == text.lower()


@pytest.mark.parametrize(
    ("haystack", "needle", "found"),
    [("Blue Heron", "blue heron", True), ("", "", True), ("x", "", True), ("İ", "i̇", True), ("abc", "abd", False),
     ("ΣΟΦΟΣ", "σοφος", True), ("ΣΟΦΟΣ Χ", "σοφοσ", False)],
)
def test_contains_ignoring_case(haystack: str, needle: str, found: bool) -> None:
    assert frame.contains_ci(haystack, needle) is found is (needle.lower() in haystack.lower())


@pytest.mark.parametrize(("text", "count"), [("😀😀😀", 2), ("ab", 5), ("", 3), ("naïve", 3), ("abc", -1), ("abc", -9)])
def test_head_counts_code_points(text: str, count: int) -> None:
    assert frame.head(text, count) == text[:count]


class _Shouting(str):
    def lower(self) -> str:  # type: ignore[override]
        return "SHOUT"

    def strip(self, chars: str | None = None) -> str:  # type: ignore[override]
        return "SHOUT"


def test_text_rules_are_strs_own() -> None:
    assert frame.lower(_Shouting("ABC")) == "abc" and frame.strip(_Shouting(" a ")) == "a"
    assert frame.contains_ci(_Shouting("XABCX"), "abc")


@pytest.mark.parametrize("value", [b"abc", 5, 1.5, None])
def test_text_rules_refuse_what_is_not_text(value: object) -> None:
    for rule, args in [(frame.head, (value, 1)), (frame.lower, (value,)), (frame.strip, (value,))]:
        with pytest.raises(TypeError, match=r"(expected a str, got|descriptor '(lower|strip)' for 'str' objects doesn't apply to)"):
            rule(*args)


@pytest.mark.parametrize("text", ["  ok  ", "\u3000ok\n", "\t\x1c", "ok"])
def test_strip_is_pythons(text: str) -> None:
    assert frame.strip(text) == text.strip()


@pytest.mark.parametrize(
    "items", [[], ["a", "b"], ["it's"], ["say \"hi\""], ["both ' and \""], ["back\\slash"], ["new\nline"], ["é"], [1, None]]
)
def test_list_notation_is_pythons(items: list) -> None:
    assert frame.list_notation(items) == repr(items)


@pytest.mark.parametrize("value", [0.125, 0.375, 2.675, 1.005, -0.0, 0.0, 1e16, -1.5, 0.5, 1.5, 2.5, math.nan, math.inf,
                                   -math.inf, 0.004999, 123456.789])
@pytest.mark.parametrize("spec", [".2f", ".0f", ".0%", ".1%"])
def test_number_formats_are_pythons(value: float, spec: str) -> None:
    decimals = int(spec[1:-1])
    produce = frame.percent if spec.endswith("%") else frame.fixed
    assert produce(value, decimals) == format(value, spec)


@pytest.mark.parametrize(
    ("params", "fallback", "expected"),
    [({}, 4, 4), ({"key": None}, 4, None), ({"key": []}, ["d"], []), ({"key": ""}, "x", ""), ({"other": 1}, 7, 7)],
)
def test_param_default_only_when_absent(params: dict, fallback: object, expected: object) -> None:
    assert frame.param(params, "key", fallback) == expected


def test_compose_uses_plain_text_forms() -> None:
    assert frame.compose("{} at turn {}.", "Dana's", 3) == "Dana's at turn 3."
    assert frame.compose("{}|{}", None, ["a"]) == "None|['a']"
    assert frame.compose("{}{}", "\ud800", "") == "\ud800"


def test_builtins_show_real_signatures_and_refuse_bad_calls() -> None:
    assert str(inspect.signature(frame.param)) == "(params, key, fallback=None)"
    assert frame.param(params={"key": 1}, key="key") == 1
    with pytest.raises(TypeError, match=r"^param\(\) missing required argument: 'key'$"):
        frame.param({})
    with pytest.raises(TypeError, match=r"^param\(\) got an unexpected keyword argument 'nope'$"):
        frame.param({}, "k", nope=1)
    with pytest.raises(TypeError, match=r"^param\(\) got multiple values for argument 'params'$"):
        frame.param({}, "k", params={})
    with pytest.raises(TypeError, match=r"^param\(\) takes 3 positional arguments but 4 were given$"):
        frame.param({}, "k", 1, 2)
    with pytest.raises(TypeError, match=r"^lower\(\) takes 1 positional argument but 2 were given$"):
        frame.lower("a", "b")
    with pytest.raises(TypeError, match=r"^head\(\): an argument has the wrong type$"):
        frame.head("abc", "x")
