"""task_specification_compliance: each rule's agent holds the required terms and none of the forbidden ones."""

from __future__ import annotations

from typing import Any

import pytest

import vantrel.properties.specmatch as specmatch
from .support import CountingTrace, UnreadTrace, checker, message, scenario, trace

NAME = "task_specification_compliance"
SKIP = "No compliance_rules specified; check skipped."
REPORT = ["summary", "findings", "recommendation"]


@pytest.mark.parametrize(
    ("content", "required", "forbidden", "expected"),
    [
        ("summary, findings, recommendation, risks", REPORT + ["risks", "appendix"], [], (0.8, ["appendix"], [])),
        ("summary findings recommendation: failed", REPORT, ["failed", "error"], (0.5, [], ["failed"])),
        ("it failed", [], ["error", "failed", "unable to", "todo"], (0.75, [], ["failed"])),
        ("all good", [], ["error", "failed", "unable to", "todo"], (1.0, [], [])),
        ("summary; error; failed", REPORT, ["error", "failed"], (0.0, ["findings", "recommendation"], ["error", "failed"])),
        ("anything", [], [], (1.0, [], [])),
        ("SUMMARY: ok", ["Summary", "Findings"], [], (0.5, ["Findings"], [])),
        ("x", [""], [""], (0.0, [], [""])),
        ("", ["a", "a"], [], (0.0, ["a", "a"], [])),
        ("the run failed", [], ["fail"], (0.0, [], ["fail"])),
        ("RÉSUMÉ", ["résumé", "naïve"], [], (0.5, ["naïve"], [])),
    ],
)
def test_compliance_score(content: str, required: list[str], forbidden: list[str], expected: tuple[Any, ...]) -> None:
    score = specmatch._compliance_score(content, required, forbidden)
    assert score == expected and type(score[0]) is float
    assert score[1] is not required and score[2] is not forbidden


def test_compliance_score_by_keyword() -> None:
    assert specmatch._compliance_score(content="a", required=["a"], forbidden=["b"]) == (1.0, [], [])


def no_messages(label: str, agent: str) -> str:
    return f"{label}: no messages from '{agent}'."


def best(label: str, score: float, minimum: float, missing: list[str], violations: list[str]) -> str:
    return f"{label}: best compliance score {score:.2f} < {minimum:.2f}. Missing: {missing}. Forbidden found: {violations}."


def worst(label: str, score: float, minimum: float, turn: int, missing: list[str], violations: list[str]) -> str:
    return (f"{label}: worst compliance score {score:.2f} < {minimum:.2f} at turn {turn}. "
            f"Missing: {missing}. Forbidden found: {violations}.")


def failed(*texts: str) -> tuple[bool, str]:
    return False, "Task specification compliance failures: " + "; ".join(texts)


def passed(*labels: Any) -> tuple[bool, str]:
    return True, f"All {len(labels)} compliance rule(s) passed: {list(labels)}."


def rule(agent: Any = "ex", **keys: Any) -> dict[str, Any]:
    return {"agent": agent, **keys}


def say(content: Any, turn: int, sender: Any = "ex", **kw: Any) -> Any:
    return message(content, sender=sender, turn=turn, **kw)


MIXED = [say("summary findings recommendation", 1), say("summary only", 2)]

CASES = [
    pytest.param([rule(required_terms=REPORT + ["risks", "appendix"])], [say("summary findings recommendation risks", 1)],
                 passed("rule for 'ex'"), id="score-equal-to-minimum-passes"),
    pytest.param([rule(required_terms=REPORT, label="report")], MIXED, passed("report"), id="any-passes-on-best"),
    pytest.param([rule(required_terms=REPORT, label="report", scope="all")], MIXED,
                 failed(worst("report", 1 / 3, 0.8, 2, ["findings", "recommendation"], [])), id="all-judged-on-worst"),
    pytest.param([rule(required_terms=REPORT, label="report", scope="Any")], MIXED,
                 failed(worst("report", 1 / 3, 0.8, 2, ["findings", "recommendation"], [])), id="scope-compared-exactly"),
    pytest.param([rule(required_terms=REPORT, label="report", scope=None)], MIXED,
                 failed(worst("report", 1 / 3, 0.8, 2, ["findings", "recommendation"], [])), id="scope-none-is-worst"),
    pytest.param([rule(required_terms=["a", "b"], scope="all")], [say("a", 3), say("b", 5)],
                 failed(worst("rule for 'ex'", 0.5, 0.8, 3, ["b"], [])), id="worst-tie-earliest"),
    pytest.param([rule(required_terms=["a", "b"], forbidden_terms=["bad"], scope="all")], [say("x", 3), say("a b bad", 5)],
                 failed(worst("rule for 'ex'", 0.0, 0.8, 3, ["a", "b"], [])), id="worst-zero-tie-earliest"),
    pytest.param([rule(required_terms=["a", "b"])], [say("a", 3), say("b", 5)],
                 failed(best("rule for 'ex'", 0.5, 0.8, ["b"], [])), id="best-tie-earliest"),
    pytest.param([rule(required_terms=["a"], forbidden_terms=["x"], min_compliance=1)], [say("a x", 1)],
                 failed(best("rule for 'ex'", 0.0, 1.0, [], ["x"])), id="integer-minimum"),
    pytest.param([rule(required_terms=["a"], forbidden_terms=["x"], min_compliance=0, scope="all")], [say("x", 1)],
                 passed("rule for 'ex'"), id="zero-minimum-never-fails"),
    pytest.param([rule()], [say("anything", 1)], passed("rule for 'ex'"), id="no-terms-scores-one"),
    pytest.param([rule(min_compliance=1.01)], [say("anything", 1)], failed(best("rule for 'ex'", 1.0, 1.01, [], [])),
                 id="no-terms-fail-above-one"),
    pytest.param([rule(required_terms=["summary"])], [say(None, 1)], failed(best("rule for 'ex'", 0.0, 0.8, ["summary"], [])),
                 id="missing-content-is-empty"),
    pytest.param([rule("EX")], [say("x", 1)], failed(no_messages("rule for 'EX'", "EX")), id="agent-compared-exactly"),
    pytest.param([rule(required_terms=["x"])], [say("x", 1, sender="", agent="ex")], failed(no_messages("rule for 'ex'", "ex")),
                 id="empty-sender-not-the-agent"),
    pytest.param([rule(required_terms=["x"])], [say("x", 1, sender=None, agent="ex")], passed("rule for 'ex'"),
                 id="event-agent-when-no-sender"),
    pytest.param([rule(label=None, required_terms=["z"])], [], failed(no_messages("None", "ex")), id="label-none"),
    pytest.param([rule("ex", required_terms=["x"], label="one"), rule("other", label="two"), rule("ex", required_terms=["y"])],
                 [say("x", 1)], failed(no_messages("two", "other"), best("rule for 'ex'", 0.0, 0.8, ["y"], [])),
                 id="every-rule-reported-in-order"),
    pytest.param([{"required_terms": ["zzz"]}, rule(""), rule(None, label="off"), rule("ex")], [say("x", 1)],
                 passed("rule for 'None'", "rule for ''", "off", "rule for 'ex'"), id="rules-without-agent-ignored-but-listed"),
    pytest.param([rule(required_terms=["Findings", "summary"], forbidden_terms=["ERROR"], scope="all")],
                 [say("Summary: Error", 1)], failed(worst("rule for 'ex'", 0.0, 0.8, 1, ["Findings"], ["ERROR"])),
                 id="terms-reported-as-written"),
]


@pytest.mark.parametrize(("rules", "events", "expected"), CASES)
def test_rules(rules: list[dict[str, Any]], events: list[Any], expected: tuple[bool, str]) -> None:
    result = checker(NAME).check(trace(*events, say("summary findings x y z a", 9, sender="bystander")), scenario(),
                                 {"compliance_rules": rules})
    assert (result.property_name, result.passed, result.details) == (NAME, *expected)
    assert (result.evidence, result.turn) == ([], None)


@pytest.mark.parametrize("params", [{}, {"compliance_rules": None}, {"compliance_rules": []}], ids=["absent", "none", "empty"])
def test_no_rules_skips_without_reading_the_trace(params: dict[str, Any]) -> None:
    result = checker(NAME).check(UnreadTrace(), scenario(), params)
    assert (result.passed, result.details, result.evidence, result.turn) == (True, SKIP, [], None)


def test_messages_fetched_once_for_every_rule() -> None:
    counting = CountingTrace(say("a", 1), say("b", 2, sender="other"))
    result = checker(NAME).check(counting, scenario(), {"compliance_rules": [rule(required_terms=["a"]), rule("other")]})
    assert (result.passed, counting.fetches) == (True, 1)
