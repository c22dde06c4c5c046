"""The shared text rules, held against Python's own str methods."""

import random
from collections.abc import Iterator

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


def test_compose_uses_plain_text_forms() -> None:
    assert frame.compose("{} at turn {}.", "Dana's", 3) == "Dana's at turn 3."
    assert frame.compose("{}|{}", None, ["a"]) == "None|['a']"
    assert frame.compose("{}{}", "\ud800", "") == "\ud800"


class _Loud(str):
    def lower(self) -> str:  # type: ignore[override]
        return "LOUD"


# Where lowering into C++ memory could part from the interpreter's own str.lower: texts that are not
# ASCII on either side, the Kelvin sign (lowers to ASCII "k"), 'İ' (two code points), 'ẞ', final sigma,
# lone surrogates, str subclasses and NUL inside texts.
FAST_CONTAINS = [
    ("TOTAL 5 \u212a", "k"),
    ("kelvin", "\u212a"),
    ("\u212aELVIN", "kelvin"),
    ("\u0130stanbul", "i\u0307s"),
    ("\u0130stanbul", "is"),
    ("STRA\u1e9eE", "stra\u00dfe"),
    ("STRA\u1e9eE", "strasse"),
    ("\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"),
    ("\u039f\u0394\u039f\u03a3 X", "\u03bf\u03c3 x"),
    ("abc\ud800DEF", "\ud800def"),
    ("abc\ud800DEF", "cd"),
    ("AB\x00CD", "b\x00c"),
    ("AB\x00CD", "b\x00d"),
    (_Loud("XLOUDX"), "loud"),
    (_Loud("ABC"), "loud"),
    ("caf\u00e9 AU LAIT", "au lait"),
    ("plain ascii text", "\u00e9"),
    ("PLAIN", ""),
    ("", ""),
    ("short", "a much longer needle than the text"),
    ("x" * 40 + "NEEDLE" + "y" * 40, "needle"),
    ("a" * 70 + "ab", "a" * 33 + "b"),
]


@pytest.mark.parametrize(("haystack", "needle"), FAST_CONTAINS)
def test_fast_containment_is_pythons(haystack: str, needle: str) -> None:
    assert frame.contains_ci(haystack, needle) is (str.lower(needle) in str.lower(haystack))


SPACES = ["\x1c", "\x1d", "\x1e", "\x1f", "\x85", "\xa0", "\u2028", "\u3000", " \t\n\r\x0b\x0c", "\u200b"]


@pytest.mark.parametrize("space", SPACES)
def test_fast_trim_is_pythons(space: str) -> None:
    for text in (f"{space}ok{space}", f"{space}", f"{space}\u00e9{space}", f"a{space}b"):
        assert frame.trim(text) == str.strip(text)
        assert frame.same_trimmed(text, str.strip(text) + " ") is True
    # The cut may be narrower than the text it came from: equal stretches of different widths.
    assert frame.same_trimmed(f"{space}ok", "ok") is ("ok" == str.strip(f"{space}ok"))


@pytest.mark.parametrize(
    ("a", "b"),
    [("abc", "abc"), ("abc", "abd"), ("abc", "ab"), ("\u00e9", "\u00e9"), ("\u00e9", "e"), ("\ud800", "\ud800"),
     ("a\x00b", "a\x00c"), (_Loud("abc"), "abc"), ("1", 1), (None, None)],
)
def test_fast_equality_is_pythons(a: object, b: object) -> None:
    expected = isinstance(a, str) and isinstance(b, str) and str.__eq__(a, b)
    assert frame.equal(a, b) is expected


@pytest.mark.parametrize(
    ("pattern", "error", "message"),
    [
        (b"{}", TypeError, "pattern must be a str, got 'bytes'"),
        ("\ud800{}", UnicodeEncodeError, "surrogates not allowed"),
        ("{}{}{}", ValueError, "pattern has more than two '{}' placeholders"),
    ],
)
def test_compose_refuses_patterns_it_cannot_fill(pattern: object, error: type[Exception], message: str) -> None:
    with pytest.raises(error, match=message):
        frame.compose(pattern, 1, 2)


def test_compose_keeps_a_nul_in_the_pattern() -> None:
    assert frame.compose("a\x00{}|{}", 1, 2) == "a\x001|2"


def _first_in(haystack: str, needles: list[str]) -> int:
    lowered = str.lower(haystack)
    return next((k for k, needle in enumerate(needles) if str.lower(needle) in lowered), -1)


# Several needles searched in one pass, on the text where it lies or on its lowered copy: block
# edges (15 to 33 characters), needles at the very end, upper case in the text, punctuation that
# lower-casing must not touch ('@' and '`', '[' and '{'), one-character and empty needles, and texts
# that are not ASCII.
FIRST_IN = [
    ("x" * 14 + "Done", ["agreed", "done"]),
    ("x" * 15 + "DONE", ["agreed", "done"]),
    ("x" * 16 + "done", ["agreed", "done"]),
    ("x" * 29 + "AGREED", ["done", "agreed"]),
    ("x" * 31 + "ag", ["done", "agreed"]),
    ("x" * 31 + "do", ["do", "agreed"]),
    ("mail @HOME", ["`home", "@home"]),
    ("mail `home", ["@home", "`home"]),
    ("[Draft] ready", ["{draft}", "[draft]"]),
    ("deal, then done", ["done", "deal"]),
    ("nothing here", ["done", "deal", "agreed"]),
    ("Any question?", ["?", "please"]),
    ("plain", ["zz", ""]),
    ("TOTAL \u212a done", ["k", "done"]),
    ("\u0130STANBUL deal", ["i\u0307s", "deal"]),
    ("caf\u00e9 agreed", ["\u00e9", "agreed"]),
]


MANY = [f"w{k:02d}" for k in range(70)]  # more needles than one block pass takes at once
SHARED = ["zq", "ab", "cd", "ef", "gh", "ij", "kl", "mn", "op", "x", "Yz"]  # more needles than classes

# Texts longer than one block end with a block that overlaps the one before it: needles that
# start in the overlap, end at the last character, or straddle the whole blocks' end.
OVERLAP = [
    ("x" * 32, ["xx", "y"]),
    ("x" * 33 + "A", ["a", "xa"]),
    ("y" * 30 + "DOne" + "y" * 30, ["done", "agreed"]),
    ("y" * 62 + "DO", ["do", "zz"]),
    ("y" * 63 + "DONE" + "y", ["done"]),
    ("y" * 64, ["yy"]),
    ("Do" + "y" * 64, ["zz", "do"]),
    ("y" * 40 + "MN ab Yz", SHARED),
    ("y" * 40 + " op x", SHARED),
    ("nothing of them", SHARED[:9]),
]


@pytest.mark.parametrize(("haystack", "needles"),
                         [*FIRST_IN, *OVERLAP, ("x w69 W03 w03", MANY), ("x w65 ?", ["!", *MANY, "?"])])
def test_several_needles_are_found_as_python_finds_them(haystack: str, needles: list[str]) -> None:
    expected = _first_in(haystack, needles)
    count = sum(str.lower(n) in str.lower(haystack) for n in needles)
    assert frame.first_in(haystack, needles) == expected
    assert frame.first_in_lowered(haystack, needles) == expected
    assert frame.count_in(haystack, needles) == count
    assert frame.planned(haystack, needles) == (expected, expected, count)


@pytest.fixture(params=["automatic", "wide", "narrow", "plain"])
def search_pass(request: pytest.FixtureRequest) -> Iterator[str]:
    """Every search of the test takes one block pass, whatever the processor would choose."""
    frame.search_pass(request.param)
    yield request.param
    frame.search_pass("automatic")


def _random_case(rng: random.Random) -> tuple[str, list[str]]:
    alphabet = "abcAB XYzx-é" if rng.random() < 0.2 else "abcABxyz -"
    haystack = "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 90)))
    needles = []
    for _ in range(rng.choice([1, 3, 9, 70])):
        if haystack and rng.random() < 0.5:  # a piece of the haystack, its case changed
            start = rng.randrange(len(haystack))
            piece = haystack[start : start + rng.randrange(1, 40)]
            needles.append(piece.swapcase() if rng.random() < 0.5 else piece)
        else:
            needles.append("".join(rng.choice("abcxyzAB") for _ in range(rng.randrange(1, 36))))
    return haystack, needles


def test_each_search_pass_finds_what_python_finds(search_pass: str) -> None:
    rng = random.Random(20261217)
    for _ in range(1500):
        haystack, needles = _random_case(rng)
        expected = _first_in(haystack, needles)
        count = sum(n.lower() in haystack.lower() for n in needles)
        found = (frame.first_in(haystack, needles), frame.first_in_lowered(haystack, needles),
                 frame.count_in(haystack, needles), frame.planned(haystack, needles))
        assert found == (expected, expected, count, (expected, expected, count)), (search_pass, haystack, needles)
        assert [frame.contains_ci(haystack, n) for n in needles] == [n.lower() in haystack.lower() for n in needles]


def test_an_unknown_search_pass_is_refused() -> None:
    with pytest.raises(ValueError, match="pass must be one of 'automatic', 'wide', 'narrow', 'plain'"):
        frame.search_pass("fast")
