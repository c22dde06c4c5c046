"""The drop injector, and the metadata rules every injector shares."""

import pytest

from .support import apply
from vantrel.agent import Message


@pytest.mark.parametrize(
    ("params", "content"), [({}, "[MESSAGE DROPPED]"), ({"fallback": ""}, ""), ({"fallback": "(lost)"}, "(lost)")]
)
def test_replaces_content(params: dict, content: str) -> None:
    assert apply("drop", params).content == content


def test_existing_flag_keeps_its_place() -> None:
    message = Message(content="x", metadata={"a": 1, "_dropped": False, "z": 2})
    result = apply("drop", {}, message)
    assert list(result.metadata.items()) == [("a", 1), ("_dropped", True), ("z", 2)]
    assert message.metadata["_dropped"] is False
