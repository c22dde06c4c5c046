"""The latency injector."""

import time

import pytest

from .support import ORIGINAL, apply


@pytest.mark.parametrize(("params", "recorded"), [({"delay_ms": 0}, 0), ({"delay_ms": 2.5}, 2), ({}, 100)])
def test_waits_and_records_delay(monkeypatch: pytest.MonkeyPatch, params: dict, recorded: int) -> None:
    slept = []
    monkeypatch.setattr(time, "sleep", slept.append)
    result = apply("latency", params)
    assert slept == [recorded / 1000.0]
    assert result.content == ORIGINAL.content
    assert result.metadata == {"trace_id": "t1", "_latency_ms": recorded}
    assert type(result.metadata["_latency_ms"]) is int


def test_really_blocks_the_caller() -> None:
    start = time.monotonic()
    apply("latency", {"delay_ms": 20})
    assert time.monotonic() - start >= 0.019


def test_negative_delay_is_refused_by_sleep() -> None:
    with pytest.raises(ValueError, match="sleep length must be non-negative"):
        apply("latency", {"delay_ms": -5})


def test_delay_too_large_for_a_float_is_refused() -> None:
    with pytest.raises(OverflowError, match="int too large to convert to float"):
        apply("latency", {"delay_ms": 10**400})
