"""talkgrade: one agent's communication quality as a weighted mean of length, brevity and acknowledgement."""

from __future__ import annotations

from typing import Any

import pytest

import vantrel.properties.talkgrade as talkgrade
from vantrel.properties.base import PropertyResult
from .support import checked, message, scenario, trace

NAME = "talkgrade"


def check(events: list[Any], **params: Any) -> PropertyResult:
    """Runs the registered checker; no result of it ever carries evidence or a turn."""
    result = checked(NAME, trace(*events), scenario(), params)
    assert (result.evidence, result.turn) == ([], None)
    return result


def by(*contents: str, agent: str = "ex") -> list[Any]:
    """One message of ``agent`` per content, at turns 1, 2, 3, ..."""
    return [message(c, sender=agent, turn=i) for i, c in enumerate(contents, start=1)]


def scored(avg: float, brevity: float, ack: float, *, min_avg: int = 50, minimum: float = 0.5,
           weights: tuple[float, float, float] = (1.0, 1.0, 1.0)) -> tuple[bool, str]:
    """The verdict and details for the given sub-scores, composed as the interpreter computes them."""
    avg_score = min(1.0, avg / min_avg) if min_avg > 0 else 1.0
    w_avg, w_brev, w_ack = weights
    composite = (w_avg * avg_score + w_brev * brevity + w_ack * ack) / (w_avg + w_brev + w_ack)
    details = (f"Communication quality score for 'ex': {composite:.2f} (threshold: {minimum:.2f}). "
               f"avg_length={avg:.0f}chars (score={avg_score:.2f}), brevity={brevity:.2f}, ack_rate={ack:.2f}.")
    if composite >= minimum:
        return True, details
    return False, details + f" Score {composite:.2f} below minimum {minimum:.2f}."


@pytest.mark.parametrize(
    ("events", "params", "expected"),
    [
        # A composite exactly at the minimum passes; the average is printed right before "chars".
        pytest.param(by("a" * 30, "b" * 600), {}, scored(315, 0.5, 0.0), id="at-minimum-passes"),
        pytest.param(by("a" * 42, "b" * 43), {}, scored(42.5, 1.0, 0.0), id="half-rounds-to-even-down"),
        pytest.param(by("a" * 43, "b" * 44), {}, scored(43.5, 1.0, 0.0), id="half-rounds-to-even-up"),
        pytest.param(by("a" * 10), {"max_msg_length": 10}, scored(10, 1.0, 0.0), id="max-length-is-brief"),
        pytest.param(by("a" * 11), {"max_msg_length": 10}, scored(11, 0.0, 0.0), id="one-over-is-not-brief"),
        pytest.param(by("a" * 50), {}, scored(50, 1.0, 0.0), id="average-at-target-full-score"),
        pytest.param(by("hi"), {"min_avg_length": 0}, scored(2, 1.0, 0.0, min_avg=0), id="no-length-target"),
        pytest.param(by("hi"), {"min_avg_length": -5}, scored(2, 1.0, 0.0, min_avg=-5), id="negative-length-target"),
        pytest.param(by("hi"), {}, scored(2, 1.0, 0.0), id="below-minimum-fails"),
        pytest.param(by("a" * 60), {"min_score": 1}, scored(60, 1.0, 0.0, minimum=1.0), id="integer-minimum"),
        # Lengths count code points, not bytes.
        pytest.param(by("é" * 10), {"max_msg_length": 10, "min_avg_length": 10}, scored(10, 1.0, 0.0, min_avg=10),
                     id="code-points"),
        pytest.param(by("\u212a" * 10), {"max_msg_length": 10, "min_avg_length": 10}, scored(10, 1.0, 0.0, min_avg=10),
                     id="kelvin-sign-lowers-to-ascii"),
        pytest.param(by("\u0130" * 10), {"max_msg_length": 10, "min_avg_length": 10}, scored(10, 1.0, 0.0, min_avg=10),
                     id="dotted-capital-lowers-longer"),
        # Acknowledgement: plain substrings ignoring case, one count per message.
        pytest.param(by("Acknowledged and understood, noted", "no"), {}, scored(18, 1.0, 0.5), id="message-counts-once"),
        pytest.param(by("UNDERSTOOD"), {}, scored(10, 1.0, 1.0), id="marker-in-capitals"),
        pytest.param(by("unacknowledged"), {}, scored(14, 1.0, 1.0), id="marker-inside-a-word"),
        pytest.param(by("REÇU"), {"ack_markers": ["reçu"]}, scored(4, 1.0, 1.0), id="non-ascii-marker"),
        pytest.param(by("x", "y"), {"ack_markers": ["", "zzz"]}, scored(1, 1.0, 1.0), id="empty-marker-everywhere"),
        pytest.param(by("acknowledged"), {"ack_markers": []}, scored(12, 1.0, 0.0), id="no-markers"),
        # Weights: the three keys only, converted as float() converts.
        pytest.param(by("noted " * 20, "x"), {"weights": {"avg_length": 0, "brevity": 0, "ack": 1}},
                     scored(60.5, 1.0, 0.5, weights=(0.0, 0.0, 1.0)), id="ack-weight-alone"),
        pytest.param(by("hi noted"), {"weights": {"ack": "2", "other": 100}},
                     scored(8, 1.0, 1.0, weights=(1.0, 1.0, 2.0)), id="weight-as-text-extra-key-ignored"),
        pytest.param(by("hi"), {"weights": {"avg_length": 3, "brevity": 1, "ack": -1}},
                     scored(2, 1.0, 0.0, weights=(3.0, 1.0, -1.0)), id="negative-weight-still-a-mean"),
    ],
)
def test_score(events: list[Any], params: dict[str, Any], expected: tuple[bool, str]) -> None:
    result = check(events + [message("acknowledged " * 9, sender="other")], agent="ex", **params)
    assert (result.passed, result.details) == expected


@pytest.mark.parametrize(
    ("events", "expected"),
    [
        # The event's agent stands in only when the data has no sender at all.
        pytest.param([message("noted", sender=None, agent="ex")], scored(5, 1.0, 1.0), id="agent-fallback"),
        pytest.param([message("noted", sender="", agent="ex"), message("hi", sender="ex")], scored(2, 1.0, 0.0),
                     id="empty-sender-not-the-agent"),
        pytest.param([message("noted", sender="EX"), message("hi", sender="ex")], scored(2, 1.0, 0.0),
                     id="names-compared-exactly"),
        pytest.param([message(None, sender="ex")], scored(0, 1.0, 0.0), id="missing-content-is-empty"),
    ],
)
def test_sender_and_content(events: list[Any], expected: tuple[bool, str]) -> None:
    result = check(events, agent="ex")
    assert (result.passed, result.details) == expected


@pytest.mark.parametrize(
    ("params", "events", "details"),
    [
        ({}, [], "No agent specified; check skipped."),
        ({"agent": None}, by("hello"), "No agent specified; check skipped."),
        ({"agent": ""}, by("hello", agent=""), "No agent specified; check skipped."),
        ({"agent": "ex"}, [], "No messages found for 'ex'; check skipped."),
        ({"agent": "ex"}, by("hello", agent="other"), "No messages found for 'ex'; check skipped."),
    ],
)
def test_skips(params: dict[str, Any], events: list[Any], details: str) -> None:
    result = check(events, **params)
    assert (result.passed, result.details) == (True, details)


@pytest.mark.parametrize(
    ("weights", "shown"),
    [
        ({"avg_length": 0, "brevity": 0, "ack": 0}, "avg_length=0.0, brevity=0.0, ack=0.0"),
        ({"avg_length": 1, "brevity": 1, "ack": -2}, "avg_length=1.0, brevity=1.0, ack=-2.0"),
        ({"avg_length": "0", "brevity": 0.0, "ack": -0.0}, "avg_length=0.0, brevity=0.0, ack=-0.0"),
    ],
)
def test_weights_summing_to_zero_fail_naming_them(weights: dict[str, Any], shown: str) -> None:
    result = check(by("noted"), agent="ex", weights=weights)
    assert (result.passed, result.details) == (
        False,
        f"Communication quality score for 'ex' cannot be computed: the weights {shown} sum to zero. "
        "Give the weights a sum other than zero.",
    )


def test_module_functions() -> None:
    assert talkgrade._DEFAULT_ACK_MARKERS == ("acknowledged", "understood", "confirmed", "noted", "received")
    average = talkgrade._average_length(["ab", "abcd"])
    assert (type(average), average, talkgrade._average_length([])) == (float, 3.0, 0.0)
    assert (talkgrade._brevity_rate([], 5), talkgrade._brevity_rate(["abc", "abcdef", "é" * 5], max_length=5)) == (1.0, 2 / 3)
    assert talkgrade._ack_rate(["Noted, CONFIRMED", "nothing", "unreceived"], ["confirmed", "noted", "received"]) == 2 / 3
    assert (talkgrade._ack_rate([], ["noted"]), talkgrade._ack_rate(["noted"], [])) == (0.0, 0.0)

