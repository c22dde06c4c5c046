"""Name-keyed registries."""

import pytest

from vantrel.registry import Registry


class _Named:
    def __init__(self, name: str) -> None:
        self.name = name


def test_register_get_and_replace() -> None:
    registry: Registry[_Named] = Registry("name", "thing")
    first, second, again = _Named("b"), _Named("a"), _Named("b")
    assert registry.register(first) is first
    registry.register(second)
    assert registry.get("b") is first and registry.names() == ["b", "a"]
    registry.register(again)
    assert registry.get("b") is again and registry.names() == ["b", "a"]
    with pytest.raises(KeyError, match=r"no thing registered as 'c'; registered: \['a', 'b'\]"):
        registry.get("c")

