"""The deadlock checker: the last messages all the same, or two messages alternating."""

from __future__ import annotations

import inspect
from typing import Any

import pytest

from .support import checked, checker, contents, message, scenario, trace
from vantrel.properties.base import PropertyResult
from vantrel.properties.deadlock import DeadlockChecker
from vantrel.trace import Trace

NAME = "no_deadlock"
PASS = "No deadlock detected."


def check(given: Trace, **params: Any) -> PropertyResult:
    """Runs the registered checker and checks what every result of it promises."""
    return checked(NAME, given, scenario(), params)


def test_signatures() -> None:
    assert list(inspect.signature(DeadlockChecker._check_ping_pong).parameters) == ["self", "messages"]
    result = checker(NAME).check(trace=contents(), scenario=None, params={})
    assert result.details == "Fewer than 4 messages; deadlock check skipped."


@pytest.mark.parametrize(
    ("texts", "params", "details"),
    [
        ([], {}, "Fewer than 4 messages; deadlock check skipped."),
        (["a", "a", "a"], {}, "Fewer than 4 messages; deadlock check skipped."),
        (["a"] * 5, {"lookback": 6}, "Fewer than 6 messages; deadlock check skipped."),
        ([], {"lookback": 0}, PASS),
        (["ok", "OK", "ok", "ok"], {}, PASS),
        (["A", "B", "A", "B", "A", "C"], {}, PASS),
        (["A", "B", "A", "B", "A"], {}, PASS),
        (["b", "b", "b"], {"lookback": -3}, PASS),
    ],
)
def test_passes_and_skips(texts: list[str], params: dict[str, Any], details: str) -> None:
    result = check(contents(*texts), **params)
    assert (result.passed, result.details) == (True, details)


@pytest.mark.parametrize(
    ("texts", "params", "details", "proof"),
    [
        (["ok", " ok", "ok\t", "ok"], {}, "Deadlock detected: last 4 messages all contain 'ok'.", range(4)),
        (["x", "a", "a", "a", "a"], {}, "Deadlock detected: last 4 messages all contain 'a'.", range(1, 5)),
        (["  ", "\n", "", " \u3000"], {}, "Deadlock detected: last 4 messages all contain ''.", range(4)),
        (["a", "b"], {"lookback": 1}, "Deadlock detected: last 1 messages all contain 'b'.", [1]),
        (["x", " x", "x "], {"lookback": 0}, "Deadlock detected: last 0 messages all contain 'x'.", range(3)),
        (["a", "b", "b"], {"lookback": -1}, "Deadlock detected: last -1 messages all contain 'b'.", [1, 2]),
        (["y" * 70] * 4, {}, f"Deadlock detected: last 4 messages all contain '{'y' * 60}'.", range(4)),
    ],
)
def test_all_same(texts: list[str], params: dict[str, Any], details: str, proof: range | list[int]) -> None:
    given = contents(*texts)
    result = check(given, **params)
    messages = given.get_messages()
    assert (result.passed, result.details) == (False, details)
    assert result.evidence == [messages[i] for i in proof]
    assert result.turn == messages[-1].turn


def test_all_same_reads_missing_content_as_empty() -> None:
    result = check(trace(*(message(content=None, turn=t) for t in range(1, 5))))
    assert result.details == "Deadlock detected: last 4 messages all contain ''."
    assert result.turn == 4


def pair(a: str, b: str, cycles: int) -> str:
    return f"Ping-pong deadlock: pair ('{a}' / '{b}') repeated {cycles} times."


@pytest.mark.parametrize(
    ("texts", "details", "proof"),
    [
        (["A", "B", "A", "B", "A", "B"], pair("A", "B", 3), range(6)),
        (["A", "B ", " A", "B", "A", "\tB"], pair("A", "B", 3), range(6)),
        (["X", "A", "B", "A", "B", "A", "B"], pair("A", "B", 3), range(1, 7)),
        (["A", "A", "A", "A", "A", "A", "B", "C"], pair("A", "A", 3), range(6)),
        (["A", "B"] * 4, pair("A", "B", 4), range(8)),
        (["A", "B", "A", "B", "A", "B", "A", "C"], pair("A", "B", 3), range(6)),
        (["p" * 50, "q" * 45] * 3, pair("p" * 40, "q" * 40, 3), range(6)),
        # The earliest window start decides, though a later one repeats longer.
        (["A", "B", "A", "B", "A", "B", "C", "D", "C", "D", "C", "D", "C", "D", "E"], pair("A", "B", 3), range(6)),
    ],
)
def test_ping_pong(texts: list[str], details: str, proof: range) -> None:
    given = contents(*texts)
    result = check(given)
    messages = given.get_messages()
    assert (result.passed, result.details) == (False, details)
    assert result.evidence == [messages[i] for i in proof]
    assert result.turn == messages[proof[-1]].turn


def test_ping_pong_method() -> None:
    found = checker(NAME)
    assert found._check_ping_pong(contents("A", "B", "A", "B", "A").get_messages()) is None
    assert found._check_ping_pong(contents("A", "B", "A", "B", "A", "C").get_messages()) is None
    result = found._check_ping_pong(contents("A", "B", "A", "B", "A", "B").get_messages())
    assert (result.property_name, result.passed, result.details, result.turn) == (NAME, False, pair("A", "B", 3), 6)
