// json.h: reading JSON texts of any depth without letting the depth crash the process, and
// telling the flat data that JSON writes and reads back unchanged.
//
// One checker reads JSON today (shapeproof). It stays in the frame because its reader calls the
// interpreter's C reader and builds values with raw C-API calls, which live in the library alone,
// and because the test-support module holds it against `json.loads` itself.
#pragma once
#include <nanobind/nanobind.h>

#include <cstddef>

namespace nb = nanobind;

namespace json {
/// Nesting the interpreter's C reader is given. It spends about 100 bytes of native stack a
/// level and counts its levels against a limit of its own (thousands), not against the
/// thread's stack, so deep text overflows a small thread stack (256 KiB at about 2,500
/// levels). 100 levels take about 10 KiB, a small part of even the smallest stacks. Deeper
/// texts go to the interpreter's Python reader, whose levels are interpreter frames bounded
/// by the recursion limit, like any Python code: at the default limit it follows about 490.
constexpr std::size_t native_depth = 100;

/// Imports the readers; a module that reads JSON calls this while it is initialised, so no
/// call imports anything.
void prepare();

/// How deep arrays and objects nest in the text `text`, brackets inside strings not counted;
/// never less than the depth the reader reaches before it stops at an error.
std::size_t nesting(nb::handle text);

/// `json.loads(content)` with the default settings, for content of any depth: the same value
/// or the same errors (a ValueError for text that is not JSON), except that text nested past
/// the Python reader's reach raises RecursionError instead of overflowing the stack. A text of
/// one-byte characters and ordinary shape is read here without the interpreter's reader.
nb::object loads(nb::handle content);

/// `loads` for a caller that expects text that is not JSON: a new reference to the value, or null
/// with the interpreter's error set wherever `loads` raises, so such text costs no unwinding.
PyObject* parse(nb::handle content);

/// True when `mapping` is a dict (not a subclass) of text keys whose values are texts, integers
/// that fit in 64 bits, floats, truth values or None, and no text holds a surrogate: what JSON
/// writes and reads back as it is, so a trace can hold it unchanged. False for anything else,
/// which the caller converts the slow way; nothing here runs Python code.
bool flat_as_is(nb::handle mapping);
}  // namespace json
