// capi.h: raw C-API results turned into owned references or raised errors (private to the frame).
//
// Every raw call in the library is wrapped the moment it returns: a new reference becomes an
// `nb::object` that owns it, and NULL raises the pending Python error at once.
#pragma once
#include <nanobind/nanobind.h>

#include "vantrel/_frame/interpreter.h"

namespace capi {
/// A new reference, or the pending Python error raised.
inline PyObject* checked(PyObject* result) {
    if (!result) nanobind::raise_python_error();
    return result;
}

/// A new reference owned by the returned object, or the pending Python error raised.
inline nanobind::object own(PyObject* result) { return nanobind::steal(checked(result)); }

/// `list` (a new reference, or NULL with the error raised), a list just made that the frame alone
/// refers to, kept as the frame's own: taken out of the collector's view, no Python code can reach
/// it (`gc.get_referrers`, `gc.get_objects`) and empty it while a walk reads its items by
/// borrowed references. The collector still counts the references it holds, so what it holds
/// stays alive, and it is freed as any list when the frame lets go of it.
inline nanobind::object own_list(PyObject* list) {
    nanobind::object owned = own(list);
    PyObject_GC_UnTrack(owned.ptr());
    return owned;
}
}  // namespace capi
