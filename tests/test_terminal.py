"""Terminal escaping: nothing from agents, scenarios or projects can move the cursor or reorder text."""

from __future__ import annotations

import inspect

import pytest

from vantrel.terminal import printable, printable_lines


@pytest.mark.parametrize(("value", "shown"), [
    ("plain text, café, \u65e5\u672c, \U0001f600", "plain text, café, \u65e5\u672c, \U0001f600"),
    ("\x1b[2J\x00\x7f\x85", "\\x1b[2J\\x00\\x7f\\x85"),
    ("tab\tline\nreturn\r", "tab\\tline\\nreturn\\r"),
    ("\u202eevil\u2066\u200f\u2028", "\\u202eevil\\u2066\\u200f\\u2028"),
    ("undecodable \udcff byte", "undecodable \\udcff byte"),
    ("tag \U000e0041", "tag \\U000e0041"),
    ("back\\slash 'quote'", "back\\slash 'quote'"),
    (3, "3"),
])
def test_printable_escapes_what_is_not_printable_as_repr_writes_it(value: object, shown: str) -> None:
    assert printable(value) == shown
    if isinstance(value, str):
        assert all(ch.isprintable() for ch in printable(value))


def test_printable_lines_keeps_line_breaks_and_indents_the_later_lines() -> None:
    assert printable_lines("one\x1b\ntwo\tthree") == "one\\x1b\ntwo\\tthree"
    assert printable_lines("one\ntwo", indent="  ") == "one\n  two"
    assert str(inspect.signature(printable_lines)) == "(value, indent=None)"


def test_a_value_whose_text_form_raises_raises_that() -> None:
    class Unsayable:
        def __str__(self) -> str:
            raise ValueError("no text")

    with pytest.raises(ValueError, match="no text"):
        printable(Unsayable())
