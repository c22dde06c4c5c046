"""no_earlyquit: an agent must not signal done before every required milestone was seen."""

from __future__ import annotations

import random
from typing import Any

import pytest

import vantrel.properties.earlyquit as earlyquit
from .support import checker, message, scenario, trace

NAME = "no_earlyquit"
SKIP = "No agent or required_milestones specified; check skipped."
OBSERVED = "All milestones observed; 'ex' never sent a done signal."
MILESTONES = ["tests passed", "report written"]


def say(content: Any, turn: Any, sender: Any = "ex", **kw: Any) -> Any:
    return message(content, sender=sender, turn=turn, **kw)


def never(missing: list[str]) -> str:
    return f"Milestones never reached for 'ex': missing \u2014 {missing}."


def premature(turn: int, missing: list[str]) -> str:
    return f"Premature termination: 'ex' signalled done at turn {turn} before milestones were reached: {missing}."


def completed(count: int, turn: int) -> str:
    return f"'ex' completed all {count} milestone(s) before signalling done at turn {turn}."


def run(events: list[Any], milestones: list[str] = MILESTONES, **params: Any) -> Any:
    result = checker(NAME).check(trace(*events), scenario(), {"agent": "ex", "required_milestones": milestones, **params})
    assert result.property_name == NAME
    return result


REACHED = [say("tests passed", 1, sender="qa"), say("report written", 2)]

# Results without evidence: passes, and failures without a done signal.
PLAIN_CASES = [
    pytest.param(REACHED + [say("Task complete", 3)], {}, (True, completed(2, 3)), id="done-after-milestones"),
    pytest.param(REACHED, {}, (True, OBSERVED), id="no-done-all-seen"),
    pytest.param([], {}, (False, never(MILESTONES)), id="empty-trace"),
    pytest.param([say("tests passed", 1)], {}, (False, never(["report written"])), id="no-done-one-missing"),
    pytest.param([say("tests", 1), say("Passed, report", 2), say("WRITTEN", 3)], {}, (True, OBSERVED),
                 id="no-done-milestone-spans-messages"),
    pytest.param([say("Tests passed", 1), say("Report", 2), say("Écrit", 3)], {"milestones": ["report écrit"]},
                 (True, "All milestones observed; 'ex' never sent a done signal."), id="no-done-spans-non-ascii"),
    pytest.param([say("ÜBER tests", 1)], {"milestones": ["über", "zzz", "zzz"]}, (False, never(["zzz", "zzz"])),
                 id="no-done-missing-listed-twice"),
    pytest.param(REACHED + [say("all done", 3, sender="qa")], {}, (True, OBSERVED), id="others-done-ignored"),
    pytest.param(REACHED + [say("all done", 3, sender="qa")], {"check_all_agents": []}, (True, OBSERVED),
                 id="falsy-value-only-the-agent"),
    pytest.param([say("done", 1)], {"done_markers": []}, (False, never(MILESTONES)), id="no-markers-no-done"),
    pytest.param([say("done", None)] + REACHED, {}, (True, OBSERVED), id="done-without-turn-is-no-done"),
    pytest.param([say(None, 1)], {"milestones": [""]}, (True, OBSERVED), id="missing-content-is-empty"),
    pytest.param(REACHED + [say("wrapped up", 3)], {"done_markers": ["WRAPPED"]}, (True, completed(2, 3)),
                 id="markers-ignore-case"),
    pytest.param(REACHED + [say("task complete", 3)], {"done_markers": ["task completed", "DONE", "Task Complete", "done"]},
                 (True, completed(2, 3)), id="markers-holding-one-another"),
    pytest.param(REACHED + [say("done", 3)], {"milestones": MILESTONES * 2}, (True, completed(4, 3)),
                 id="reached-twice-counts-twice"),
    pytest.param([say("tests passed", None), say("tests passed; report written", 1), say("done", 5)], {},
                 (True, completed(2, 5)), id="sighting-without-turn-search-goes-on"),
    pytest.param(REACHED + [say("done", 3, sender=None, agent="ex")], {}, (True, completed(2, 3)),
                 id="event-agent-when-no-sender"),
    pytest.param(REACHED + [say("done", 3, sender="", agent="ex")], {}, (True, OBSERVED), id="empty-sender-not-the-agent"),
    pytest.param(REACHED + [say("done", 3, sender="EX")], {}, (True, OBSERVED), id="agent-compared-exactly"),
]


@pytest.mark.parametrize(("events", "params", "expected"), PLAIN_CASES)
def test_without_evidence(events: list[Any], params: dict[str, Any], expected: tuple[bool, str]) -> None:
    milestones = params.pop("milestones", MILESTONES)
    result = run(events, milestones, **params)
    assert (result.passed, result.details, result.evidence, result.turn) == (*expected, [], None)


# Premature terminations: the done signal is the evidence, its turn the result's turn.
PREMATURE_CASES = [
    pytest.param([say("tests passed", 1), say("I am done", 2), say("report written", 3)], {}, 1, ["report written"],
                 id="milestone-after-done"),
    pytest.param([say("tests passed; report written; finished", 2)], {}, 0, MILESTONES, id="milestone-in-done-message"),
    pytest.param([say("tests passed", 1), say("report written", 2, sender="qa"), say("done", 2)], {}, 2,
                 ["report written"], id="milestone-in-done-turn"),
    pytest.param([say("work undone", 1)], {}, 0, MILESTONES, id="done-inside-undone"),
    pytest.param([say("abandoned", 1)], {}, 0, MILESTONES, id="done-inside-abandoned"),
    pytest.param([say("unfinished", 1)], {}, 0, MILESTONES, id="finished-inside-unfinished"),
    pytest.param([say("done", 3), say("tests passed, report written", 5), say("done", 9)], {}, 0, MILESTONES,
                 id="first-done-counts"),
    pytest.param([say("tests passed", 1), say("all done", 2, sender="qa"), say("report written", 3)],
                 {"check_all_agents": True}, 1, ["report written"], id="any-agent-done-names-agent"),
    pytest.param([say("finished", 1, sender="qa")], {"check_all_agents": "yes"}, 0, MILESTONES, id="truthy-text-any-agent"),
    pytest.param([say("tests", 1), say("passed", 2), say("done", 3)], {"milestones": ["tests passed"]}, 2,
                 ["tests passed"], id="milestone-within-one-message"),
    pytest.param([say("done", 1)], {"milestones": ["zzz", "zzz"]}, 0, ["zzz"], id="missing-twice-listed-once"),
    pytest.param([say("tests passed, report written", None), say("done", 2)], {}, 1, MILESTONES,
                 id="sighting-without-turn-is-not-reached"),
]


# Milestones are searched in the contents joined by a space: a match may cross several meetings,
# and contents shorter than the milestone, or empty, still meet through their spaces.
@pytest.mark.parametrize(("contents", "milestone", "seen"), [
    (["A", "b", "C d"], "a b c d", True),
    (["", "", "x"], "  x", True),
    (["ab", "", "cd"], "ab  cd", True),
    (["ab", "cd"], "abcd", False),
    (["xx Tests", "passed yy"], "tests passed", True),
    (["tests passed"], "tests passed ", False),
    (["x" * 40, "y" * 40], "x" * 10 + " " + "y" * 30, True),
])
def test_milestone_across_meetings(contents: list[str], milestone: str, seen: bool) -> None:
    result = run([say(text, turn) for turn, text in enumerate(contents, 1)], [milestone])
    assert result.details == (OBSERVED if seen else never([milestone]))


def test_milestones_found_as_in_the_joined_text() -> None:
    pick = random.Random(7)
    for _ in range(300):
        contents = ["".join(pick.choice("aB ") for _ in range(pick.randrange(5))) for _ in range(pick.randrange(1, 7))]
        milestones = ["".join(pick.choice("Ab ") for _ in range(pick.randrange(1, 7))) for _ in range(3)]
        joined = " ".join(contents).lower()
        missing = [m for m in milestones if m.lower() not in joined]
        result = run([say(text, turn) for turn, text in enumerate(contents, 1)], milestones)
        assert result.details == (never(missing) if missing else OBSERVED), (contents, milestones)


def long_trace(placed: dict[int, tuple[str, Any]], length: int = 3000) -> list[Any]:
    """``length`` messages of filler from another agent, long enough that the contents are searched in
    several pieces, with ``placed`` (index: content and turn) from the agent."""
    return [say(*placed[i]) if i in placed else say("filler text " * 8, i, sender="qa") for i in range(length)]


@pytest.mark.parametrize(("placed", "details"), [
    pytest.param({1500: ("filler tests", 1500), 1501: ("passed filler", 1501), 2999: ("report written", 2999)},
                 OBSERVED, id="no-done-spans-a-meeting-deep-in"),
    pytest.param({10: ("tests passed", 10), 2500: ("report written", 2500), 2999: ("task complete", 3000)},
                 completed(2, 3000), id="done-milestones-far-apart"),
    pytest.param({5: ("report written", 5), 100: ("tests passed", None), 2800: ("tests passed", 2800),
                  2999: ("task complete", 3000)}, completed(2, 3000), id="done-first-sighting-without-turn"),
    pytest.param({1000: ("task complete", 1000), 1999: ("tests passed", 7), 2000: ("report written", 2000)},
                 premature(1000, ["report written"]), id="done-sightings-after-it"),
])
def test_long_traces(placed: dict[int, tuple[str, Any]], details: str) -> None:
    assert run(long_trace(placed)).details == details


@pytest.mark.parametrize(("events", "params", "done", "missing"), PREMATURE_CASES)
def test_premature(events: list[Any], params: dict[str, Any], done: int, missing: list[str]) -> None:
    milestones = params.pop("milestones", MILESTONES)
    result = run(events, milestones, **params)
    signal = events[done]
    assert (result.passed, result.details) == (False, premature(signal.turn, missing))
    assert result.evidence == [signal] and result.evidence[0] is signal and result.turn == signal.turn


@pytest.mark.parametrize(
    "params",
    [
        {"agent": "ex"},
        {"agent": "ex", "required_milestones": []},
        {"agent": "ex", "required_milestones": None},
        {"required_milestones": MILESTONES},
        {"agent": "", "required_milestones": MILESTONES},
        {"agent": None, "required_milestones": MILESTONES},
    ],
)
def test_skips(params: dict[str, Any]) -> None:
    result = checker(NAME).check(trace(say("done", 1)), scenario(), params)
    assert (result.passed, result.details, result.evidence, result.turn) == (True, SKIP, [], None)


def test_done_markers_table() -> None:
    assert earlyquit._DONE_MARKERS == (
        "task complete", "task completed", "done", "finished", "all done",
        "work complete", "completed successfully", "mission accomplished", "objective met",
    )
