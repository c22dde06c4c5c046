// params.cpp: reading an assertion's or fault's parameter mapping.
#include "vantrel/_frame/params.h"

#include "vantrel/_frame/capi.h"
#include "vantrel/_frame/text.h"

namespace params {
nb::object find(nb::handle mapping, nb::handle key) {
    PyObject* found = nullptr;
    if (PyDict_Check(mapping.ptr())) {  // a dict subclass is read as the dict it is
        if (PyDict_GetItemRef(mapping.ptr(), key.ptr(), &found) < 0) nb::raise_python_error();
    } else if (!(found = PyObject_GetItem(mapping.ptr(), key.ptr()))) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) nb::raise_python_error();
        PyErr_Clear();
    }
    return found ? nb::steal(found) : nb::object();
}

nb::object find(nb::handle params, const char* key) {
    if (!params.ptr() || params.is_none()) return {};
    return find(params, nb::str(key));
}

bool has(nb::handle params, const char* key) { return find(params, key).is_valid(); }

nb::object get(nb::handle params, const char* key, nb::handle fallback) {
    nb::object found = find(params, key);
    return found.is_valid() ? found : nb::borrow(fallback);
}

nb::object get(nb::handle params, const char* key) { return get(params, key, nb::none()); }

nb::object get(nb::handle params, const char* key, std::string_view fallback) {
    nb::object found = find(params, key);
    return found.is_valid() ? found : text::from(fallback);
}

nb::object get(nb::handle params, const char* key, std::span<const std::string_view> table) {
    nb::object found = find(params, key);
    return found.is_valid() ? found : list_of(table);
}

double as_float(nb::handle value) { return static_cast<double>(nb::float_(value)); }

nb::list items(nb::handle mapping) {
    if (PyDict_Check(mapping.ptr())) return nb::borrow<nb::list>(capi::own_list(PyDict_Items(mapping.ptr())));
    // A mapping's `items()` may hand out a list of its own: the pairs are copied.
    nb::object pairs = capi::own(PyMapping_Items(mapping.ptr()));
    return nb::borrow<nb::list>(capi::own_list(PySequence_List(pairs.ptr())));
}

nb::list list_of(std::span<const std::string_view> table) {
    nb::list out;
    for (std::string_view item : table) out.append(text::from(item));
    return out;
}

nb::tuple tuple_of(std::span<const std::string_view> table) { return nb::tuple(list_of(table)); }

nb::set set_of(std::span<const std::string_view> table) { return nb::set(list_of(table)); }
}  // namespace params
