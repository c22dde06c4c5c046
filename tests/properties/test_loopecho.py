"""loopecho: an agent that sends one structural fingerprint more than max_repeats times is looping."""

from __future__ import annotations

import random
import re
from typing import Any

import pytest
from .support import UnreadTrace, checker, counted, message, scenario, trace

import vantrel.properties.loopecho as loopecho

SKIP = "No agent specified; check skipped."
PASS = "'bot' showed no structural message repetition."
STEP = "I will now run step 1 of 5"


def reference(text: str) -> str:
    """The fingerprint as the interpreter's own text rules and patterns give it."""
    return re.sub(r"\s+", " ", re.sub(r"\d+", "<N>", text.lower().strip()))


def repetition(count: int, max_repeats: Any, first_turn: int, excerpt: str) -> str:
    return (f"Step repetition detected: 'bot' sent structurally identical messages {count} times "
            f"(max allowed: {max_repeats}). First occurrence at turn {first_turn}. Pattern: \"{excerpt}\"")


def says(content: Any, turn: int = 1, sender: Any = "bot", **kw: Any) -> Any:
    return message(content, sender=sender, turn=turn, **kw)


def run(*events: Any, **params: Any) -> Any:
    return checker("loopecho").check(trace(*events), scenario(), {"agent": "bot", **params})


@pytest.mark.parametrize(
    ("text", "fingerprint"),
    [
        ("  Step 12 of 5:\tRunning   the parser \n", "step <N> of <N>: running the parser"),
        ("step 1234567890 done", "step <N> done"),
        ("Rück\u00a0\u2003Schritt \u0661\u0662 und \uff13", "rück schritt <N> und <N>"),  # non-ASCII digits and blanks
        ("KELVIN \u212a", "kelvin k"),
        ("\u0130stanbul", "i\u0307stanbul"),
        ("a\x1cb\x1f \x0bc", "a b c"),
        ("", ""),
        (" \t\n ", ""),
        ("x1y22z", "x<N>y<N>z"),
    ],
)
def test_fingerprint(text: str, fingerprint: str) -> None:
    assert loopecho._fingerprint(text) == reference(text) == fingerprint


def test_fingerprint_agrees_with_the_interpreter_on_random_texts() -> None:
    alphabet = "aB3 \t\n\x1c\x85\u00a0\u2028\u3000\u0663\u0966Z\u212a\u0130\u03a3.,x9"
    rnd = random.Random(7)
    for _ in range(2000):
        text = "".join(rnd.choice(alphabet) for _ in range(rnd.randint(0, 12)))
        assert loopecho._fingerprint(text) == reference(text), repr(text)


def test_fingerprint_refuses_what_is_not_text() -> None:
    with pytest.raises(TypeError, match="^descriptor 'lower' for 'str' objects doesn't apply to a 'int' object$"):
        loopecho._fingerprint(5)


def test_fourth_repetition_fails_with_defaults() -> None:
    texts = ["I will now run step 1 of 5", "i will now run STEP 12 of 5", "  I  will now run step 3 of 5 ",
             "I will now run step 4 of 5 and more than sixty characters follow here, as promised."]
    events = [says(texts[0], 2), says(texts[1], 3), says(texts[2], 4), says("unrelated but long enough text", 5),
              says(texts[3], 6), says(texts[3].split(" and")[0], 7)]
    result = run(*events)
    assert (result.property_name, result.passed) == ("loopecho", False)
    assert result.details == repetition(4, 3, 2, "I will now run step 4 of 5")
    assert result.evidence == [events[0], events[1], events[2], events[5]] and result.turn == 2


@pytest.mark.parametrize(
    ("content", "excerpt"),
    [("A" * 55 + " 1234", "A" * 55 + " 1234"), ("B" * 61, "B" * 60 + "..."), ("Step 7:  " + "c" * 60, "Step 7:  " + "c" * 51 + "...")],
    ids=["sixty-whole", "sixty-one-cut", "raw-content-kept"],
)
def test_excerpt_is_the_triggering_raw_content(content: str, excerpt: str) -> None:
    result = run(says(content.lower(), 1), says(content, 2), max_repeats=1)
    assert result.details == repetition(2, 1, 1, excerpt) and result.turn == 1


@pytest.mark.parametrize(
    ("events", "params"),
    [
        pytest.param([], {}, id="no-messages"),
        pytest.param([says("ok")] * 10, {}, id="short-messages"),
        pytest.param([says("x" * 19)] * 10, {}, id="nineteen-characters"),
        pytest.param([says("a" + " " * 30 + "b" + "1" * 30)] * 10, {}, id="length-of-fingerprint-not-content"),
        pytest.param([says(STEP)] * 3, {}, id="three-repeats-allowed"),
        pytest.param([says(STEP, sender="other")] * 5 + [says(STEP)], {}, id="other-agents-never-count"),
        pytest.param([says(STEP), says(STEP + "!"), says(STEP.replace("run", "walk")), says(STEP)], {"max_repeats": 2},
                     id="punctuation-and-words-differ"),
        pytest.param([says(""), says(None), says("   ")] * 2, {"min_length": 1, "max_repeats": 0}, id="empty-never-counted"),
        pytest.param([says(STEP, sender="", agent="bot")] * 5, {}, id="empty-sender-key-decides"),
        pytest.param([says(STEP)] * 5, {"max_repeats": 10**30}, id="huge-limit"),
    ],
)
def test_passes(events: list[Any], params: dict[str, Any]) -> None:
    result = run(*events, **params)
    assert (result.passed, result.details, result.evidence, result.turn) == (True, PASS, [], None)


def test_boundaries_and_limits() -> None:
    twenty = "x" * 20
    result = run(*(says(twenty, t) for t in range(1, 6)))
    assert (result.passed, result.details) == (False, repetition(4, 3, 1, twenty))
    result = run(says("", 3), says("  ", 4), min_length=0, max_repeats=1)
    assert (result.passed, result.details, result.turn) == (False, repetition(2, 1, 3, "  "), 3)
    result = run(says("short", 5), says(STEP, 6), max_repeats=0)
    assert (result.passed, result.details, result.turn) == (False, repetition(1, 0, 6, STEP), 6)
    assert len(result.evidence) == 1
    assert run(says("ok", 2), max_repeats=-4, min_length=-1).details == repetition(1, -4, 2, "ok")


def test_first_fingerprint_over_the_limit_is_reported_and_counts_never_add_up() -> None:
    a, b = "first repeated announcement", "second repeated announcement"
    events = [says(a, 1), says(b, 2), says("noise from someone", 3, sender="other"), says(b, 4), says(a, 5), says(b, 6)]
    result = run(*events, max_repeats=2)
    assert (result.details, result.evidence, result.turn) == (repetition(3, 2, 2, b), [events[1], events[3], events[5]], 2)


def test_agent_stands_in_for_missing_sender() -> None:
    events = [says(STEP, t, sender=None, agent="bot") for t in range(4)]
    assert run(*events).evidence == events


@pytest.mark.parametrize("params", [{}, {"agent": None}, {"agent": ""}, {"agent": "", "max_repeats": 0, "min_length": 0}])
def test_skip_without_reading_the_trace(params: dict[str, Any]) -> None:
    result = checker("loopecho").check(UnreadTrace(), scenario(), params)
    assert (result.passed, result.details, result.evidence, result.turn) == (True, SKIP, [], None)


def test_each_content_read_once() -> None:
    events = [counted(STEP, sender="bot"), counted(STEP, sender="other"), counted("Step 2 of 9 running now!", sender="bot")]
    assert run(*events).passed
    assert [e.data.content_reads for e in events] == [1, 0, 1]


def test_module_shape() -> None:
    assert loopecho.re is re and loopecho.TraceEvent.__name__ == "TraceEvent"
    assert loopecho.LoopechoChecker.__doc__.startswith("Detect an agent stuck in a loop")
    assert str(__import__("inspect").signature(loopecho._fingerprint)) == "(text)"


def test_non_text_content_of_the_agent_is_refused_and_others_are_never_read() -> None:
    assert run(says(42, sender="other"), says(STEP)).passed
    with pytest.raises(TypeError, match="descriptor 'lower' for 'str' objects doesn't apply to a 'int' object"):
        run(says(42))


def test_texts_counted_apart_when_they_alternate() -> None:
    # Each fingerprint is counted by its own text, whatever was read between its repeats.
    first, second = "Please review the shipment plan now", "please REVIEW the shipment plan now, carefully"
    events = [says(text, turn) for turn, text in enumerate([first, second, first, second, second.upper()], 1)]
    result = run(*events, max_repeats=2)
    assert result.details == repetition(3, 2, 2, second.upper()) and result.evidence == [events[1], events[3], events[4]]
