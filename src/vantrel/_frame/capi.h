// capi.h: raw C-API results turned into owned references or raised errors (private to the frame).
//
// Every raw call in the library is wrapped the moment it returns: a new reference becomes an
// `nb::object` that owns it, and NULL raises the pending Python error at once.
#pragma once
#include <nanobind/nanobind.h>

/// 1 when building for the interpreter version whose internals the frame's fast paths were
/// checked against (CPython 3.13); each such path has a portable form compiled for any other.
/// Defining it as 0 builds the portable forms on this version too.
#ifndef VANTREL_CHECKED_INTERPRETER
#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000
#define VANTREL_CHECKED_INTERPRETER 1
#else
#define VANTREL_CHECKED_INTERPRETER 0
#endif
#endif

namespace capi {
/// A new reference, or the pending Python error raised.
inline PyObject* checked(PyObject* result) {
    if (!result) nanobind::raise_python_error();
    return result;
}

/// A new reference owned by the returned object, or the pending Python error raised.
inline nanobind::object own(PyObject* result) { return nanobind::steal(checked(result)); }
}  // namespace capi
