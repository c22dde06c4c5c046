// capi.h: raw C-API results turned into owned references or raised errors (private to the frame).
//
// Every raw call in the library is wrapped the moment it returns: a new reference becomes an
// `nb::object` that owns it, and NULL raises the pending Python error at once.
#pragma once
#include <nanobind/nanobind.h>

namespace capi {
/// A new reference, or the pending Python error raised.
inline PyObject* checked(PyObject* result) {
    if (!result) nanobind::raise_python_error();
    return result;
}

/// A new reference owned by the returned object, or the pending Python error raised.
inline nanobind::object own(PyObject* result) { return nanobind::steal(checked(result)); }
}  // namespace capi
