// params.cpp: reading an assertion's or fault's parameter mapping.
#include "vantrel/_frame/params.h"

#include "vantrel/_frame/text.h"

namespace params {
namespace {
/// Looks `key` up: a new reference, or null with no error when absent.
PyObject* lookup(nb::handle params, const char* key) {
    if (!params.ptr() || params.is_none()) return nullptr;
    nb::str name(key);
    if (PyDict_Check(params.ptr())) {
        PyObject* found = nullptr;
        if (PyDict_GetItemRef(params.ptr(), name.ptr(), &found) < 0) nb::raise_python_error();
        return found;
    }
    PyObject* found = PyObject_GetItem(params.ptr(), name.ptr());
    if (!found) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) nb::raise_python_error();
        PyErr_Clear();
    }
    return found;
}
}  // namespace

bool has(nb::handle params, const char* key) {
    PyObject* found = lookup(params, key);
    Py_XDECREF(found);
    return found != nullptr;
}

nb::object get(nb::handle params, const char* key, nb::handle fallback) {
    if (PyObject* found = lookup(params, key)) return nb::steal(found);
    return nb::borrow(fallback);
}

nb::object get(nb::handle params, const char* key) { return get(params, key, nb::none()); }

nb::object get(nb::handle params, const char* key, std::string_view fallback) {
    if (PyObject* found = lookup(params, key)) return nb::steal(found);
    return text::from(fallback);
}

nb::object get(nb::handle params, const char* key, std::span<const std::string_view> table) {
    if (PyObject* found = lookup(params, key)) return nb::steal(found);
    return list_of(table);
}

nb::list list_of(std::span<const std::string_view> table) {
    nb::list out;
    for (std::string_view item : table) out.append(text::from(item));
    return out;
}

nb::tuple tuple_of(std::span<const std::string_view> table) { return nb::tuple(list_of(table)); }

nb::set set_of(std::span<const std::string_view> table) { return nb::set(list_of(table)); }
}  // namespace params
