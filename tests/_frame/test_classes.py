"""Builtins made by the frame: real signatures and Python's argument errors."""

import inspect

import pytest

from vantrel import _frameprobe as frame

def test_builtins_show_real_signatures_and_refuse_bad_calls() -> None:
    assert str(inspect.signature(frame.param)) == "(params, key, fallback=None)"
    assert frame.param(params={"key": 1}, key="key") == 1
    with pytest.raises(TypeError, match=r"^param\(\) missing required argument: 'key'$"):
        frame.param({})
    with pytest.raises(TypeError, match=r"^param\(\) got an unexpected keyword argument 'nope'$"):
        frame.param({}, "k", nope=1)
    with pytest.raises(TypeError, match=r"^param\(\) got multiple values for argument 'params'$"):
        frame.param({}, "k", params={})
    with pytest.raises(TypeError, match=r"^param\(\) takes 3 positional arguments but 4 were given$"):
        frame.param({}, "k", 1, 2)
    with pytest.raises(TypeError, match=r"^lower\(\) takes 1 positional argument but 2 were given$"):
        frame.lower("a", "b")
    with pytest.raises(TypeError, match=r"^head\(\): an argument has the wrong type$"):
        frame.head("abc", "x")
