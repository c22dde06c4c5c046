"""no_wipeback: an agent's state must not fall back to its first snapshot."""

from __future__ import annotations

import random
import subprocess
import sys
from collections.abc import Iterator, Mapping
from typing import Any

import pytest

import vantrel.properties.wipeback as wipeback
from .support import checked, checker, message, trace
from vantrel.properties.base import PropertyResult
from vantrel.trace import Trace, TraceEvent

NAME = "no_wipeback"
MISSING = object()  # a state_change event whose data has no `state` key


def state(value: Any = MISSING, turn: int = 1, agent: str | None = "x") -> TraceEvent:
    """One state snapshot of `agent`."""
    return TraceEvent(type="state_change", turn=turn, agent=agent, data={} if value is MISSING else {"state": value})


def snapshots(*states: Any, agent: str = "x") -> list[TraceEvent]:
    """One snapshot per state, at turns 1, 2, 3, ..."""
    return [state(s, turn=i, agent=agent) for i, s in enumerate(states, start=1)]


def check(given: Trace, **params: Any) -> PropertyResult:
    """Runs the registered checker and checks what every result promises."""
    return checked(NAME, given, None, params)


def reset(turn: int, to_initial: str, to_previous: str, agent: str = "x") -> str:
    return (f"Conversation reset detected for '{agent}' at turn {turn}: "
            f"state similarity to initial = {to_initial}, to previous = {to_previous}.")


SKIPS = [
    pytest.param({}, snapshots({"a": 1}, {"a": 2}, {"a": 1}), "No agent specified; check skipped.", id="no-agent"),
    pytest.param({"agent": ""}, snapshots({"a": 1}, {"a": 2}, {"a": 1}), "No agent specified; check skipped.",
                 id="empty-agent"),
    pytest.param({"agent": None}, [], "No agent specified; check skipped.", id="none-agent"),
    pytest.param({"agent": "x"}, snapshots({"a": 1}, {"a": 1}),
                 "Fewer than 3 state snapshots for 'x'; reset check skipped.", id="two-snapshots"),
    pytest.param({"agent": "x"}, [*snapshots({"a": 1}, {"a": 2}), state({"a": 1}, agent="y")],
                 "Fewer than 3 state snapshots for 'x'; reset check skipped.", id="third-of-another-agent"),
    # The agent is matched on the event's own `agent`, never on data, and exactly.
    pytest.param({"agent": "x"},
                 [state({"a": 1}, agent="X"), state({"a": 2}, agent=None), message("hi", sender="x", agent="x"),
                  TraceEvent(type="state_change", turn=1, agent="y", data={"agent": "x", "state": {"a": 1}})],
                 "Fewer than 3 state snapshots for 'x'; reset check skipped.", id="agent-by-event-exactly"),
    # A bad threshold is never read when there is nothing to judge.
    pytest.param({"agent": "x", "reset_threshold": 0.5}, [],
                 "Fewer than 3 state snapshots for 'x'; reset check skipped.", id="empty-trace"),
]


@pytest.mark.parametrize(("params", "events", "details"), SKIPS)
def test_skips(params: dict[str, Any], events: list[TraceEvent], details: str) -> None:
    result = check(trace(*events), **params)
    assert (result.passed, result.details) == (True, details)


RESETS = [
    pytest.param({}, [{"a": 1, "b": 2}, {"a": 1, "b": 2, "c": 3, "d": 4}, {"a": 1, "b": 2}], 2, "1.00", "0.50",
                 id="back-to-start"),
    # Four shared pairs of five reach the default threshold exactly.
    pytest.param({}, [{"a": 1, "b": 2, "c": 3, "d": 4}, {"z": 0}, {"a": 1, "b": 2, "c": 3, "d": 4, "e": 5}],
                 2, "0.80", "0.00", id="threshold-reached-exactly"),
    # Only the margin decides at threshold 0; an int threshold is its float value.
    pytest.param({"reset_threshold": 0}, [{"a": 1, "b": 2, "c": 3}, {"a": 9, "b": 9, "c": 9}, {"a": 1, "z": 0}],
                 2, "0.25", "0.00", id="threshold-zero"),
    # Missing state is the empty state, and two empty states are identical.
    pytest.param({}, [MISSING, {"a": 1}, MISSING], 2, "1.00", "0.00", id="empty-states"),
    pytest.param({}, [None, {"a": 1}, {}], 2, "1.00", "0.00", id="none-state-is-empty"),
    # Values compare by their text: 1 and "1" are one value, so the third is back at the start.
    pytest.param({}, [{"a": 1, "b": "x"}, {"a": 1.0, "b": "y"}, {"a": "1", "b": "x"}], 2, "1.00", "0.00",
                 id="value-texts"),
    # Keys compare as the interpreter's values: 1, 1.0 and True are one key.
    pytest.param({}, [{1: "a", 2: "b"}, {1: "z", 2: "z"}, {True: "a", 2.0: "b"}], 2, "1.00", "0.00",
                 id="keys-1-1.0-True"),
    # The first reset ends the walk, later snapshots are not read.
    pytest.param({}, [{"a": 1}, {"a": 2}, {"a": 3}, {"a": 1}, {"a": 2}, {"a": 1}], 3, "1.00", "0.00",
                 id="first-reset-wins"),
]


@pytest.mark.parametrize(("params", "states", "at", "to_initial", "to_previous"), RESETS)
def test_reset_fails_at_the_snapshot(params: dict[str, Any], states: list[Any], at: int,
                                     to_initial: str, to_previous: str) -> None:
    events = snapshots(*states)
    result = check(trace(*events), agent="x", **params)
    assert (result.passed, result.details) == (False, reset(at + 1, to_initial, to_previous))
    assert result.evidence == [events[at]] and result.evidence[0] is events[at] and result.turn == at + 1


def test_other_events_between_snapshots_are_ignored() -> None:
    mine = snapshots({"a": 1, "b": 2}, {"a": 1, "b": 2, "c": 3, "d": 4}, {"a": 1, "b": 2})
    noise = [message("x", sender="x", agent="x"), state({"a": 7}, agent="y"),
             TraceEvent(type="note", turn=2, agent="x", data={"state": {"a": 7}})]
    events = [noise[0], mine[0], noise[1], mine[1], noise[2], mine[2], noise[1]]
    result = check(trace(*events), agent="x")
    assert (result.passed, result.details, result.evidence) == (False, reset(3, "1.00", "0.50"), [mine[2]])


class _Snapshot(TraceEvent):
    __slots__ = ()


class _Foreign:
    """A snapshot of a class of the user's own, whose fields are worked out when read."""

    def __init__(self, event: TraceEvent) -> None:
        self._event = event

    def __getattr__(self, name: str) -> Any:
        return getattr(self._event, name)


@pytest.mark.parametrize("kind", [_Snapshot, _Foreign])
def test_snapshots_of_any_event_class_are_judged(kind: Any) -> None:
    mine = snapshots({"a": 1, "b": 2}, {"a": 1, "b": 2, "c": 3, "d": 4}, {"a": 1, "b": 2})
    middle = kind(mine[1]) if kind is _Foreign else kind(*mine[1]._fields())
    events = [mine[0], state({"a": 7}, agent="y"), middle, mine[2]]
    result = check(trace(*events), agent="x")
    assert (result.passed, result.details, result.evidence) == (False, reset(3, "1.00", "0.50"), [mine[2]])


PASSES = [
    pytest.param({}, [{"a": 1}, {"a": 1, "b": 2}, {"a": 1, "b": 2, "c": 3}, {"a": 1, "b": 2, "c": 3, "d": 4}],
                 id="steady-growth"),
    pytest.param({}, [{"a": 1}, {"a": 1}, {"a": 1}], id="second-equals-first"),
    pytest.param({}, [{"a": 1}, {"a": 2}, {"a": 1.0}], id="1-and-1.0-differ"),
    pytest.param({"reset_threshold": 1.01}, [{"a": 1}, {"a": 2}, {"a": 1}], id="threshold-above-one"),
    # 0.8 alone is not enough: the snapshot must also be clearly closer to the first than to the previous.
    pytest.param({}, [{"a": 1, "b": 2, "c": 3, "d": 4}, {"a": 1, "b": 2, "c": 3, "d": 4, "e": 5},
                      {"a": 1, "b": 2, "c": 3, "d": 4, "f": 6}], id="within-margin"),
]


@pytest.mark.parametrize(("params", "states"), PASSES)
def test_no_reset_passes(params: dict[str, Any], states: list[Any]) -> None:
    result = check(trace(*snapshots(*states)), agent="x", **params)
    assert (result.passed, result.details) == (True, "No conversation reset detected for 'x'.")


def reference(events: list[TraceEvent], agent: str, threshold: float = 0.8) -> tuple[bool, str]:
    """The check as the interpreter's own frozensets compute it."""
    def fingerprint(s: dict) -> frozenset:
        return frozenset((k, v if isinstance(v, str) else str(v)) for k, v in s.items())

    def ratio(a: frozenset, b: frozenset) -> float:
        return 1.0 if not a and not b else len(a & b) / len(a | b)

    mine = [e for e in events if e.type == "state_change" and e.agent == agent]
    first = fingerprint(mine[0].data.get("state", {}))
    for i in range(2, len(mine)):
        prev, curr = fingerprint(mine[i - 1].data.get("state", {})), fingerprint(mine[i].data.get("state", {}))
        to_first, to_prev = ratio(curr, first), ratio(curr, prev)
        if to_first >= threshold and to_first > to_prev + 0.2:
            return False, reset(mine[i].turn, f"{to_first:.2f}", f"{to_prev:.2f}", agent)
    return True, f"No conversation reset detected for '{agent}'."


def test_agrees_with_the_interpreters_sets_on_random_states() -> None:
    rnd = random.Random(7)
    keys = [1, 1.0, True, 0, False, "1", "a", "b", (1, 2), 2.5]
    values = [1, "1", 1.0, True, "True", None, "None", 0, "", "x", 2.5, (1,)]
    for _ in range(300):
        states = [{rnd.choice(keys): rnd.choice(values) for _ in range(rnd.randint(0, 5))} for _ in range(5)]
        events = snapshots(*states)
        threshold = rnd.choice([0.0, 0.3, 0.5, 0.8])
        result = check(trace(*events), agent="x", reset_threshold=threshold)
        assert (result.passed, result.details) == reference(events, "x", threshold), states


class PairsOnly(Mapping[Any, Any]):
    """A mapping that is not a dict: read through items()."""

    def __init__(self, **fields: Any) -> None:
        self._fields = fields

    def __getitem__(self, key: Any) -> Any:
        return self._fields[key]

    def __iter__(self) -> Iterator[Any]:
        return iter(self._fields)

    def __len__(self) -> int:
        return len(self._fields)


def test_state_mappings_of_any_kind() -> None:
    events = snapshots(PairsOnly(a=1, b=2), {"a": 1, "b": 2, "c": 3, "d": 4}, PairsOnly(b=2, a=1))
    assert check(trace(*events), agent="x").details == reset(3, "1.00", "0.50")


def test_value_whose_text_changes_its_own_state_is_read_from_a_snapshot() -> None:
    second: dict[str, Any] = {}

    class Meddler:
        def __str__(self) -> str:
            second.clear()
            second.update({f"k{i}": i for i in range(50)})
            return "m"

    second.update({"a": 1, "m": Meddler(), "b": 2})
    events = snapshots({"a": 1, "b": 2}, second, {"a": 1, "b": 2})
    # The pairs are those the state held when it was read: a, m and b, so the third is back at the start.
    assert check(trace(*events), agent="x").details == reset(3, "1.00", "0.67")


@pytest.mark.parametrize(
    ("states", "params", "error", "match"),
    [
        ([{"a": 1}, {"a": 2}, {"a": 1}], {"reset_threshold": "high"}, TypeError,
         "no_wipeback: parameter 'reset_threshold' must be a number, got str 'high'"),
        ([{"a": 1}, {"a": 2}, {"a": 1}], {"reset_threshold": None}, TypeError,
         "no_wipeback: parameter 'reset_threshold' must be a number, got None"),
    ],
)
def test_unusable_input_raises_a_clear_error(states: list[Any], params: dict[str, Any], error: type, match: str) -> None:
    with pytest.raises(error, match=f"^{match}$"):
        checker(NAME).check(trace(*snapshots(*states)), None, {"agent": "x", **params})


class Detached:
    """A value whose every text raises, as a detached ORM object's does."""

    def __repr__(self) -> str:
        raise RuntimeError("instance is not bound to a session")

    __str__ = __repr__


@pytest.mark.parametrize(("states", "turn", "reason"), [
    ([{"a": 1}, {"a": 2}, ["a", 1]], 3, "TypeError: a state must be a mapping, got 'list'"),
    ([{"a": 1}, {"a": 2}, {"row": Detached()}], 3, "RuntimeError: instance is not bound to a session"),
    ([{"n": 10 ** 5000}, {"a": 2}, {"a": 1}], 1, "ValueError: Exceeds the limit (4300 digits)"),
    ([{"a": 1}, "a", {"a": 1}], 2, "TypeError: a state must be a mapping, got 'str'"),
])
def test_a_state_that_cannot_be_read_fails_there_with_the_reason(states: list[Any], turn: int, reason: str) -> None:
    events = snapshots(*states)
    result = check(trace(*events), agent="x")
    assert not result.passed and (result.evidence, result.turn) == ([events[turn - 1]], turn)
    assert result.details.startswith(f"State of 'x' at turn {turn} cannot be judged: {reason}")


def test_private_functions() -> None:
    fp = wipeback._state_fingerprint({"a": 1, "b": "two", 3: None, True: 1.0})
    assert fp == frozenset({("a", "1"), ("b", "two"), (3, "None"), (True, "1.0")}) and type(fp) is frozenset
    assert wipeback._state_fingerprint({}) == frozenset()
    assert wipeback._state_fingerprint({1: "x"}) == wipeback._state_fingerprint({1.0: "x"})
    assert wipeback._state_fingerprint({"a": 1}) == wipeback._state_fingerprint({"a": "1"})
    ratio = wipeback._overlap_ratio
    assert ratio(frozenset(), frozenset()) == 1.0 and type(ratio(frozenset(), frozenset())) is float
    assert ratio(frozenset({1, 2}), frozenset({2, 3})) == 1 / 3
    assert ratio(frozenset({1}), frozenset()) == 0.0
    assert ratio(a=frozenset({(1, "x")}), b=frozenset({(True, "x")})) == 1.0


def test_events_list_emptied_during_the_check_is_read_from_a_snapshot() -> None:
    given = Trace()

    class Emptier:
        def __str__(self) -> str:
            given.events.clear()  # the trace drops every event, the checker's own copy keeps them alive
            return "e"

    given.events.extend(snapshots({"a": 1, "b": 2}, {"a": 1, "b": 2, "c": 3, "d": 4}, {"a": 1, "b": 2, "e": Emptier()},
                                  {"a": 1, "b": 2}))
    kept = list(given.events)
    result = check(given, agent="x")
    assert (result.details, result.evidence) == (reset(4, "1.00", "0.67"), [kept[3]])


#: States holding a tree whose two branches are one node, 26 levels deep: a few objects whose text
#: runs to gigabytes, judged in a child so that a walk of the whole text ends in its timeout.
SHARED_TREES = """
import vantrel.properties.wipeback as wipeback
from vantrel.properties.base import registry
from vantrel.trace import Trace, TraceEvent

def tree(leaf):
    node = [leaf]
    for _ in range(26):
        node = {"left": node, "right": node}
    return node

def judged(*states):
    events = [TraceEvent("state_change", turn, "x", {"state": s}) for turn, s in enumerate(states, 1)]
    return registry.get("no_wipeback").check(Trace(events), None, {"agent": "x"})

back = judged({"tree": tree("a"), "n": 1}, {"tree": tree("a"), "n": 2, "more": 1, "less": 0}, {"tree": tree("a"), "n": 1})
print(back.passed, back.details)
apart = judged({"tree": tree("a"), "n": 1}, {"tree": tree("a"), "n": 2, "more": 1, "less": 0}, {"tree": tree("b"), "n": 1})
print(apart.passed, apart.details)
try:
    wipeback._state_fingerprint({"tree": tree("a")})
except ValueError as error:
    print(error)
"""


def test_states_of_shared_parts_are_compared_at_what_the_parts_cost() -> None:
    done = subprocess.run([sys.executable, "-c", SHARED_TREES], capture_output=True, text=True, timeout=60)
    assert done.stderr == ""
    assert done.stdout.splitlines() == [
        "False " + reset(3, "1.00", "0.20"),
        "True No conversation reset detected for 'x'.",
        "a value's text passes 1048576 characters (its shared parts repeat in it)"]
