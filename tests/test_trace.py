"""Recorded runs and their JSON Lines form."""

from pathlib import Path

import pytest

from vantrel.trace import Trace, TraceEvent

EVENTS = [
    TraceEvent(type="message", turn=1, agent="a", data={"sender": "a", "receiver": "b", "content": "héllo → b"}),
    TraceEvent(type="state_change", turn=1, agent="b", data={"state": {"k": [1, 2]}}),
    TraceEvent(type="message", turn=2, agent=None, data={"content": "bye", "metadata": {"done": True}}),
    TraceEvent(type="message", turn=3, agent="b", data={}),
]


def test_messages_and_snapshot() -> None:
    trace = Trace.of(EVENTS)
    assert trace.get_messages() == [EVENTS[0], EVENTS[2], EVENTS[3]]
    cut = trace.snapshot(1)
    assert cut.events == EVENTS[:2] and trace.events == EVENTS


def test_jsonl_round_trip_skips_blank_lines(tmp_path: Path) -> None:
    path = tmp_path / "run.jsonl"
    Trace.of(EVENTS).to_jsonl(path)
    path.write_text(path.read_text(encoding="utf-8") + "\n  \n", encoding="utf-8")
    assert Trace.from_jsonl(path).events == EVENTS
    assert Trace.from_jsonl(str(path)).events == EVENTS


@pytest.mark.parametrize(
    ("line", "message"),
    [('{"type": "message"}', "A trace event needs 'type' and 'turn'"), ("[1]", "A trace event needs"),
     ("{not json", "Expecting property name")],
)
def test_bad_lines_name_the_file_and_line(tmp_path: Path, line: str, message: str) -> None:
    path = tmp_path / "run.jsonl"
    path.write_text('{"type": "message", "turn": 1}\n' + line + "\n")
    with pytest.raises(ValueError, match=f"^{path}, line 2: {message}"):
        Trace.from_jsonl(path)


def test_missing_file_is_reported() -> None:
    with pytest.raises(FileNotFoundError):
        Trace.from_jsonl("/nonexistent/run.jsonl")
