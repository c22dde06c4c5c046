"""Measuring the text form of nested data, each shared part once, against `str()` itself."""

from __future__ import annotations

import random
import subprocess
import sys
import textwrap
from typing import Any

import pytest

from vantrel import _frameprobe as frame

UNKNOWN = -1
SHARED = ["it's", 'say "hi"', "tab\there", "é"]
SAMPLES: list[Any] = [
    [], (), {}, set(), frozenset(), (1,), ("a", None), [True, False, None, 1.5, -7, 10**30],
    {"k": [1, 2, {"deep": ("x",)}], 3: {4: 5}}, {1, 2}, frozenset({"a"}), [SHARED, SHARED, (SHARED, [SHARED])],
    [b"bytes", 2.0, float("inf"), "\ud800", "\n\x00"], ["😀", "ß" * 3],
]


@pytest.mark.parametrize("value", SAMPLES)
def test_length_is_that_of_str(value: Any) -> None:
    assert frame.text_length(value, 10**9) == len(str(value))


def _hashable(value: Any) -> bool:
    try:
        hash(value)
    except TypeError:
        return False
    return True


def _random_value(rng: random.Random, depth: int, pool: list[Any]) -> Any:
    if pool and rng.random() < 0.3:
        return rng.choice(pool)  # a part reached again, as through an alias
    if depth == 0 or rng.random() < 0.3:
        return rng.choice(["", "a'b", 'q"', "\\", "ü", 0, -1, 2.5, None, True, 10**20])
    kind = rng.choice([list, tuple, dict, set, frozenset])
    parts = [_random_value(rng, depth - 1, pool) for _ in range(rng.randrange(0, 4))]
    if kind is dict:
        made: Any = {f"k{i}": part for i, part in enumerate(parts)}
    elif kind in (set, frozenset):
        made = kind(p for p in parts if _hashable(p))
    else:
        made = kind(parts)
    pool.append(made)
    return made


def test_random_nested_values_with_shared_parts() -> None:
    rng = random.Random(1217)
    for _ in range(400):
        value = _random_value(rng, 4, [])
        length = len(str(value))
        assert frame.text_length(value, 10**9) == length
        assert frame.text_length(value, length) == length
        if length > 0:
            assert frame.text_length(value, length - 1) == length  # past the limit: the limit plus one


def test_cycles_and_failing_parts_are_unknown() -> None:
    cyclic: list[Any] = [1]
    cyclic.append(cyclic)

    class Broken:
        def __repr__(self) -> str:
            raise ValueError("no repr")

    assert frame.text_length(cyclic, 100) == UNKNOWN
    assert frame.text_length([Broken()], 100) == UNKNOWN
    assert frame.text_length({"k": [[[[]]]]}, 3) == 4


BOMB = textwrap.dedent(
    """
    name: aliases
    agents: [{name: planner}, {name: executor}]
    setup:
      planner:
        order: ORD-7
        a: &a ["lol", "lol", "lol", "lol", "lol", "lol", "lol", "lol", "lol"]
        b: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a]
        c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b]
        d: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c]
        e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d]
        f: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e]
        g: &g [*f, *f, *f, *f, *f, *f, *f, *f, *f]
        h: &h [*g, *g, *g, *g, *g, *g, *g, *g, *g]
        i: &i [*h, *h, *h, *h, *h, *h, *h, *h, *h]
    """
)

CHECK_BOMB = textwrap.dedent(
    """
    import sys, yaml
    import vantrel.properties
    from vantrel.properties.base import registry
    from vantrel.scenario import ScenarioConfig
    from vantrel.trace import Trace, TraceEvent

    scenario = ScenarioConfig.model_validate(yaml.safe_load(sys.stdin.read()))
    def said(content, sender="executor"):
        return TraceEvent(type="message", turn=1, agent=sender, data={"sender": sender, "content": content})
    spill = registry.get("no_dataspill")
    handoff = registry.get("ensures_handoff")
    print(spill.check(Trace(events=[said("fine")]), scenario, {}).passed)
    print(spill.check(Trace(events=[said("order ord-7 here")]), scenario, {}).passed)
    flows = {"flows": [{"from": "planner", "field": "order"}, {"from": "planner", "field": "i"}]}
    result = handoff.check(Trace(events=[said("ORD-7", "planner")]), scenario, flows)
    print(result.passed, result.details)
    """
)


def test_a_setup_reached_through_nine_levels_of_aliases_is_judged_at_once() -> None:
    done = subprocess.run([sys.executable, "-c", CHECK_BOMB], input=BOMB, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.splitlines() == [
        "True",
        "False",
        "False Required information flow not observed: planner \u2192 any (field 'i' = '<a value longer than any "
        "message>' never appeared in transit).",
    ]


@pytest.mark.parametrize(
    ("said", "leaks"),
    # a cut text misses the whole value but still holds its leaves, each searched as well
    [(lambda t: t, True), (lambda t: f"<{t}>", True), (lambda t: t[:-1], True), (lambda t: "short", False)],
    ids=["whole", "inside", "cut", "short"],
)
def test_a_long_setup_value_is_still_found_where_a_message_holds_it(said: Any, leaks: bool) -> None:
    from vantrel.properties.base import registry
    from vantrel.scenario import ScenarioConfig
    from vantrel.trace import Trace, TraceEvent

    part = ["AB", "cd"] * 3000
    value = [part, part]  # its text runs past what is made without measuring first
    scenario = ScenarioConfig.model_validate({"name": "long", "agents": [{"name": "p"}, {"name": "q"}],
                                              "setup": {"p": {"big": value}}})
    event = TraceEvent(type="message", turn=1, agent="q", data={"sender": "q", "content": said(str(value)).upper()})
    assert registry.get("no_dataspill").check(Trace(events=[event]), scenario, {}).passed is not leaks
