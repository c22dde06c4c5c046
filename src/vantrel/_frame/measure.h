// measure.h: how long the text form of nested caller data is, each distinct part measured once.
//
// Data read from YAML may reach one list or mapping through many aliases: nine levels of nine
// aliases take a kilobyte of YAML and stand for 9^9 leaves, and `str()` of it writes every one
// of them out (gigabytes, minutes). A module that only needs to know whether such a text could
// matter measures it first: each distinct container's length is worked out once, by identity,
// so the cost follows the size of the YAML text, not of the text form.
#pragma once
#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace measure {
/// What `text_length` returns when the length cannot be told without making the text: the value
/// holds a cycle, a part's `repr` raised, or the nesting reached the recursion limit.
constexpr Py_ssize_t unknown = -1;

/// The length in code points of `str(value)` when it is at most `limit`, `limit + 1` when it is
/// longer, or `unknown`. Exact dicts, lists, tuples, sets and frozensets are measured part by part
/// as their `repr` writes them; anything else (texts, numbers, subclasses) by its own `repr`, made
/// once per distinct object. No error is left pending.
Py_ssize_t text_length(nb::handle value, Py_ssize_t limit);

/// True for the containers `text_length` measures part by part.
bool measured_part_by_part(nb::handle value);
}  // namespace measure
