"""The convergence checker: a done or agreed state within a number of turns."""

from __future__ import annotations

from typing import Any

import pytest

import vantrel.properties.convergence as convergence
from .support import checked, checker, contents, message, scenario, trace
from vantrel.properties.base import PropertyResult
from vantrel.trace import Trace

NAME = "converges_within"


def check(given: Trace, turns: int = 20, **params: Any) -> PropertyResult:
    """Runs the registered checker; no result of it carries evidence, and a pass names its turn."""
    result = checked(NAME, given, scenario(turns=turns), params, turn_on_pass=True)
    assert result.evidence == []
    return result


def at(content: str, turn: int, **metadata: Any) -> Any:
    """A message at ``turn``, with metadata only when given."""
    return message(content, turn=turn, **({"metadata": metadata} if metadata else {}))


def test_markers_table_and_keyword_call() -> None:
    assert convergence._CONVERGENCE_MARKERS == ("agreed", "deal", "done", "accepted", "settled")
    result = checker(NAME).check(trace=contents("agreed"), scenario=None, params={"max_turns": 3})
    assert result.details == "Converged at turn 1 (marker 'agreed' found)."


def converged(turn: int, marker: str) -> str:
    return f"Converged at turn {turn} (marker '{marker}' found)."


@pytest.mark.parametrize(
    ("events", "params", "details", "turn"),
    [
        ([at("ideal", 1)], {}, converged(1, "deal"), 1),
        ([at("undone", 2)], {}, converged(2, "done"), 2),
        ([at("disagreed", 3)], {}, converged(3, "agreed"), 3),
        ([at("AGREED", 1)], {}, converged(1, "agreed"), 1),
        ([at("Deal done", 1)], {}, converged(1, "deal"), 1),
        ([at("we have a deal", 4)], {"markers": ["Deal"]}, converged(4, "Deal"), 4),
        ([at("hi", 1), at("settled", 5)], {"max_turns": 5}, converged(5, "settled"), 5),
        ([at("hi", 1), at("anything", 2)], {"markers": [""]}, converged(1, ""), 1),
        ([at("agreed", 2, done=True)], {}, "Converged at turn 2 (metadata done=true).", 2),
        ([at("", 1, done="true"), at("", 3, done=True)], {"markers": []}, "Converged at turn 3 (metadata done=true).", 3),
        ([at("İ agreed", 1)], {"markers": ["i̇"]}, converged(1, "i̇"), 1),
    ],
)
def test_converges(events: list[Any], params: dict[str, Any], details: str, turn: int) -> None:
    result = check(trace(*events), **params)
    assert (result.passed, result.details, result.turn) == (True, details, turn)


def failed(max_turns: int, last_turn: int) -> str:
    return f"No convergence detected within {max_turns} turns (ran to turn {last_turn})."


@pytest.mark.parametrize(
    ("events", "turns", "params", "details"),
    [
        ([], 20, {}, failed(20, 0)),
        ([at("agreed", 21)], 20, {}, failed(20, 21)),
        ([at("hi", 1), at("hi", 2), at("hi", 9), at("agreed", 3)], 20, {"max_turns": 5}, failed(5, 9)),
        ([at("hi", 4), at("hi", 2)], 20, {"max_turns": 5}, failed(5, 4)),
        ([at("agreed", 1)], 20, {"markers": []}, failed(20, 1)),
        ([at("", 1, done=1), at("", 2, done="true"), at("", 3, done="yes")], 20, {}, failed(20, 3)),
        ([at("agreed", 1)], 20, {"max_turns": 0}, failed(0, 1)),
        ([at("agreed", 1)], 0, {}, failed(0, 1)),
        # Turns that are no small int, among small ones: compared as the interpreter compares them.
        ([at("hi", 1.5), at("hi", 1), at("agreed", 9)], 20, {"max_turns": 5}, failed(5, 9)),
        ([at("hi", 1), at("hi", 2**40), at("agreed", 3)], 20, {"max_turns": 5}, failed(5, 2**40)),
        ([at("hi", 3), at("hi", 2**40), at("hi", 7)], 20, {"max_turns": 2**41}, failed(2**41, 2**40)),
        ([at("hi", 2**40), at("hi", 7)], 20, {"max_turns": 6}, failed(6, 2**40)),
    ],
)
def test_does_not_converge(events: list[Any], turns: int, params: dict[str, Any], details: str) -> None:
    result = check(trace(*events), turns, **params)
    assert (result.passed, result.details, result.turn) == (False, details, None)


def test_a_trace_whose_message_list_is_kept_elsewhere_is_left_as_it_was() -> None:
    # The check lets go of each message as it passes it, in its own copy of the list only.
    events = [at("hello", 1), at("still talking", 2), at("nothing yet", 3)]

    class Kept(Trace):
        def get_messages(self) -> list[Any]:
            return kept

    kept = list(events)
    result = check(Kept(events=events), max_turns=5)
    assert result.passed is False and result.details == "No convergence detected within 5 turns (ran to turn 3)."
    assert kept == events and all(e is k for e, k in zip(events, kept))
    assert check(trace(*events), max_turns=5).details == result.details
