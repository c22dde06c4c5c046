"""stays_on_task: runs of consecutive off-task messages from one agent."""

from __future__ import annotations

import random
from typing import Any

import pytest

import vantrel.properties.ontrack as ontrack
from .support import checked, checker, message, trace
from vantrel.properties.base import PropertyResult
from vantrel.trace import TraceEvent

NAME = "stays_on_task"
SKIP = "No agent or task_keywords specified; check skipped."
PASS = "'x' stayed on task across all messages."
KEYWORDS = ["parser", "lexer", "grammar", "syntax tree", "token"]


def check(events: list[TraceEvent], **params: Any) -> PropertyResult:
    """Runs the registered checker and checks what every result promises."""
    return checked(NAME, trace(*events), None, params)


def says(*contents: str, sender: str = "x") -> list[TraceEvent]:
    """One message per content from `sender`, at turns 1, 2, 3, ..."""
    return [message(c, sender=sender, turn=i) for i, c in enumerate(contents, start=1)]


def derailed(count: int, turn: int, percent: str = "20%") -> str:
    return (f"Task derailment: 'x' sent {count} consecutive off-task messages "
            f"(keyword overlap < {percent}). First at turn {turn}.")


@pytest.mark.parametrize(
    "params",
    [{}, {"agent": "x"}, {"agent": "x", "task_keywords": []}, {"agent": "x", "task_keywords": None},
     {"agent": "", "task_keywords": ["a"]}, {"agent": None, "task_keywords": ["a"]}, {"task_keywords": ["a"]}],
)
def test_skips_without_agent_or_keywords(params: dict[str, Any]) -> None:
    result = check(says("off", "off", "off", "off"), **params)
    assert (result.passed, result.details) == (True, SKIP)


OFF = "talking about lunch"
ON = "the parser is done"

FAILS = [
    # The warm-up leaves the first message out: four off-task messages make a run of three.
    pytest.param({}, [OFF, OFF, OFF, OFF], 3, [1, 2, 3], "20%", id="default-warmup-and-limit"),
    pytest.param({"warmup_turns": 0}, [OFF, OFF, OFF], 3, [0, 1, 2], "20%", id="no-warmup"),
    pytest.param({"warmup_turns": -2}, [OFF, OFF, OFF], 3, [0, 1, 2], "20%", id="negative-warmup"),
    # An on-task message restarts the run: the evidence holds only what came after it.
    pytest.param({}, [OFF, OFF, OFF, ON, OFF, OFF, OFF], 3, [4, 5, 6], "20%", id="run-restarts"),
    pytest.param({"max_offtask_consecutive": 1}, [OFF, ON, OFF], 1, [2], "20%", id="limit-one"),
    pytest.param({"max_offtask_consecutive": 0}, [OFF, OFF], 1, [1], "20%", id="limit-zero-reports-one"),
    pytest.param({"max_offtask_consecutive": -4}, [OFF, OFF], 1, [1], "20%", id="limit-negative"),
    pytest.param({"min_overlap": 1.5, "max_offtask_consecutive": 2}, [ON, ON, ON], 2, [1, 2], "150%",
                 id="min-above-one-makes-all-off"),
    # One hit of five keywords is 0.2, which is not below 0.2; 0.21 makes it off task.
    pytest.param({"min_overlap": 0.21, "max_offtask_consecutive": 1}, [ON, ON], 1, [1], "21%", id="one-hit-below"),
    pytest.param({"min_overlap": 1, "max_offtask_consecutive": 1}, [OFF, "parser lexer grammar token"], 1, [1], "100%",
                 id="int-min-overlap"),
    pytest.param({"min_overlap": 0.125, "max_offtask_consecutive": 1}, [OFF, OFF], 1, [1], "12%",
                 id="percent-ties-to-even"),
    pytest.param({"min_overlap": 0.375, "max_offtask_consecutive": 1}, [OFF, OFF], 1, [1], "38%",
                 id="percent-ties-to-even-up"),
]


@pytest.mark.parametrize(("params", "contents", "count", "run", "percent"), FAILS)
def test_run_of_offtask_messages_fails(params: dict[str, Any], contents: list[str], count: int, run: list[int],
                                        percent: str) -> None:
    events = says(*contents)
    result = check(events, agent="x", task_keywords=KEYWORDS, **params)
    first = events[run[0]].turn
    assert (result.passed, result.details) == (False, derailed(count, first, percent))
    assert result.evidence == [events[i] for i in run] and result.turn == first


PASSES = [
    pytest.param({}, [], id="no-messages"),
    pytest.param({}, [OFF, OFF, OFF], id="run-of-two-after-warmup"),
    pytest.param({"warmup_turns": 5}, [OFF, OFF, OFF, OFF, OFF], id="all-in-warmup"),
    pytest.param({}, [OFF, OFF, OFF, ON, OFF, OFF], id="on-task-breaks-run"),
    pytest.param({"min_overlap": 0}, [OFF, OFF, OFF, OFF], id="min-zero-all-on"),
    # Keywords match ignoring case and inside longer words; an empty keyword matches everything.
    pytest.param({}, [OFF, "The PARSER", "reparsers", "LEXERS"], id="case-and-substring"),
    pytest.param({"task_keywords": ["PaRsEr"]}, [OFF, "parser", "the parser"], id="keyword-in-capitals"),
    pytest.param({"task_keywords": ["", "zzz", "yyy", "www", "vvv"]}, [OFF, OFF, OFF, OFF], id="empty-keyword"),
    # Three keywords: one hit is a third, above the minimum.
    pytest.param({"task_keywords": ["parser", "lexer", "token"]}, [OFF, ON, ON, ON], id="one-of-three"),
    # A keyword listed twice counts twice: two of two is on task at a minimum of 1.
    pytest.param({"task_keywords": ["parser", "parser"], "min_overlap": 1}, [OFF, ON, ON, ON], id="repeat-counts-twice"),
]


@pytest.mark.parametrize(("params", "contents"), PASSES)
def test_on_task_passes(params: dict[str, Any], contents: list[str]) -> None:
    params.setdefault("task_keywords", KEYWORDS)
    result = check(says(*contents), agent="x", **params)
    assert (result.passed, result.details) == (True, PASS)


def test_only_the_agents_own_messages_count() -> None:
    # Other agents' messages neither warm up nor break a run; the sender falls back to the event's agent.
    events = [message(ON, sender="y", turn=1), message(OFF, sender="x", turn=2), message(ON, sender="y", turn=3),
              message(OFF, sender=None, agent="x", turn=4), message(ON, sender="X", turn=5),
              message(OFF, sender="x", turn=6), message(ON, sender="", agent="x", turn=7),
              message(OFF, sender="x", turn=8)]
    result = check(events, agent="x", task_keywords=KEYWORDS)
    assert (result.passed, result.details) == (False, derailed(3, 4))
    assert result.evidence == [events[3], events[5], events[7]]


def test_message_without_content_is_off_task() -> None:
    events = [message(ON, sender="x"), message(None, sender="x", turn=2)]
    result = check(events, agent="x", task_keywords=KEYWORDS, max_offtask_consecutive=1)
    assert (result.details, result.evidence) == (derailed(1, 2), [events[1]])


def test_unicode_lowering() -> None:
    # Full lowering, not case folding: "STRASSE" does not hold "straße", "İ" lowers to "i̇".
    events = says(OFF, "STRASSE", "İSTANBUL")
    result = check(events, agent="x", task_keywords=["straße", "i̇stanbul"], min_overlap=0.5,
                   max_offtask_consecutive=1)
    assert (result.details, result.evidence) == (derailed(1, 2, "50%"), [events[1]])
    assert ontrack._keyword_overlap("İSTANBUL", ["i̇stanbul"]) == 1.0


def test_bad_min_overlap_is_a_clear_error() -> None:
    with pytest.raises(TypeError, match="^stays_on_task: parameter 'min_overlap' must be a number, got str 'low'$"):
        checker(NAME).check(trace(*says(OFF, OFF)), None, {"agent": "x", "task_keywords": ["a"], "min_overlap": "low"})


@pytest.mark.parametrize(
    ("text", "keywords", "expected"),
    [("anything", [], 1.0), ("The Parser", ["parser", "lexer"], 0.5), ("", ["", "a", "b"], 1 / 3),
     ("a a", ["a", "a"], 1.0), ("nothing", ["x", "y", "z"], 0.0)],
)
def test_keyword_overlap(text: str, keywords: list[str], expected: float) -> None:
    got = ontrack._keyword_overlap(text, keywords)
    assert got == expected and type(got) is float
    assert ontrack._keyword_overlap(text=text, keywords=keywords) == expected


def test_keyword_counts_agree_with_the_interpreter() -> None:
    # One message, judged at once: it fails exactly when its share of keywords is below the minimum,
    # so two minimums on either side of the interpreter's own count pin the checker's count down.
    rnd = random.Random(11)
    alphabet = "abcAB? ßİ"
    for _ in range(400):
        content = "".join(rnd.choice(alphabet) for _ in range(rnd.randint(0, 40)))
        keywords = ["".join(rnd.choice(alphabet) for _ in range(rnd.randint(0, 4))) for _ in range(rnd.randint(1, 6))]
        hits = sum(k.lower() in content.lower() for k in keywords)
        events = [message(content, sender="x")]
        for offset, fails in ((0.5, True), (-0.5, False)):
            result = check(events, agent="x", task_keywords=keywords, warmup_turns=0, max_offtask_consecutive=1,
                           min_overlap=(hits + offset) / len(keywords))
            assert result.passed is not fails, (content, keywords, hits)
