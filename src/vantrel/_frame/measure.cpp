// measure.cpp: how long the text form of nested caller data is, each distinct part measured once.
#include "vantrel/_frame/measure.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "vantrel/_frame/recursion.h"

namespace measure {
namespace {
enum class Kind { list, tuple, dict, set, frozenset };

/// One container being measured: its parts in a list of its own (a dict's as key, value, key,
/// value, ...), the next part to measure and the length so far.
struct Level {
    PyObject* container;
    Kind kind;
    nb::object parts;
    Py_ssize_t count, next = 0, length = 0;
};

bool kind_of(PyObject* p, Kind& kind) {
    if (PyList_CheckExact(p)) kind = Kind::list;
    else if (PyTuple_CheckExact(p)) kind = Kind::tuple;
    else if (PyDict_CheckExact(p)) kind = Kind::dict;
    else if (PySet_CheckExact(p)) kind = Kind::set;
    else if (PyFrozenSet_CheckExact(p)) kind = Kind::frozenset;
    else return false;
    return true;
}

/// The container's parts as a new list: the walk reads its own copy, whatever a part's `repr` does.
PyObject* parts_of(PyObject* p, Kind kind) {
    if (kind != Kind::dict) return PySequence_List(p);
    PyObject* flat = PyList_New(0);
    if (!flat) return nullptr;
    Py_ssize_t at = 0;
    PyObject *key, *value;
    while (PyDict_Next(p, &at, &key, &value))  // no interpreter code runs while the pairs are copied
        if (PyList_Append(flat, key) < 0 || PyList_Append(flat, value) < 0) {
            Py_DECREF(flat);
            return nullptr;
        }
    return flat;
}

/// What a container's `repr` writes around and between its parts.
Py_ssize_t frame_length(Kind kind, Py_ssize_t count) {
    const Py_ssize_t items = kind == Kind::dict ? count / 2 : count;
    const Py_ssize_t commas = items > 1 ? 2 * (items - 1) : 0;
    switch (kind) {
        case Kind::list: return 2 + commas;
        case Kind::dict: return 2 + commas + 2 * items;  // ": " in each pair
        case Kind::tuple: return items == 1 ? 3 : 2 + commas;  // "(x,)"
        case Kind::set: return items == 0 ? 5 : 2 + commas;    // "set()"
        case Kind::frozenset: return items == 0 ? 11 : 13 + commas;  // "frozenset({...})"
    }
    return 0;
}

Py_ssize_t capped(Py_ssize_t a, Py_ssize_t b, Py_ssize_t limit) {
    return a > limit - b ? limit + 1 : a + b;
}

class Walk {
  public:
    explicit Walk(Py_ssize_t limit) : limit_(limit), depth_(" while measuring a value's text") {}

    Py_ssize_t run(PyObject* value) {
        Py_ssize_t got = 0;
        if (!begin(value, got)) return got;
        while (!stack_.empty()) {
            Level& level = stack_.back();
            if (level.next == level.count) {
                const Py_ssize_t length = level.length;
                finish();
                if (stack_.empty()) return length;
                if (!add(length)) return limit_ + 1;
                continue;
            }
            PyObject* part = PyList_GET_ITEM(level.parts.ptr(), level.next++);
            if (!begin(part, got)) {
                if (got == unknown) return unknown;
                if (!add(got)) return limit_ + 1;
            }
        }
        return unknown;
    }

  private:
    /// Starts on `value`: false with its length in `got` when it is known at once (a leaf, or a
    /// container measured before), or `unknown` when it cannot be told; true when a level was pushed.
    bool begin(PyObject* value, Py_ssize_t& got) {
        if (auto known = lengths_.find(value); known != lengths_.end()) {
            if (known->second == unknown) return got = unknown, false;  // still open: a cycle
            return got = known->second, false;
        }
        Kind kind;
        if (!kind_of(value, kind)) {
            PyObject* text = PyObject_Repr(value);
            if (!text) return PyErr_Clear(), got = unknown, false;
            got = PyUnicode_GET_LENGTH(text);
            Py_DECREF(text);
            remember(value, got);
            return false;
        }
        try {
            depth_.enter();
        } catch (nb::python_error&) {
            return got = unknown, false;
        }
        PyObject* parts = parts_of(value, kind);
        if (!parts) {
            depth_.leave();
            return PyErr_Clear(), got = unknown, false;
        }
        nb::object held = nb::steal(parts);
        const Py_ssize_t count = PyList_GET_SIZE(parts);
        remember(value, unknown);  // open until finished
        stack_.push_back({value, kind, std::move(held), count, 0, std::min(frame_length(kind, count), limit_ + 1)});
        return true;
    }

    /// Adds a part's length to the innermost level; false once it is past the limit.
    bool add(Py_ssize_t length) {
        Level& level = stack_.back();
        level.length = capped(level.length, length, limit_);
        return level.length <= limit_;
    }

    void finish() {
        lengths_[stack_.back().container] = stack_.back().length;
        stack_.pop_back();
        depth_.leave();
    }

    void remember(PyObject* value, Py_ssize_t length) {
        // Held for the walk, so an address measured never names another object later.
        if (lengths_.emplace(value, length).second) kept_.push_back(nb::borrow(value));
    }

    Py_ssize_t limit_;
    recursion::Depth depth_;
    std::vector<Level> stack_;
    std::unordered_map<PyObject*, Py_ssize_t> lengths_;
    std::vector<nb::object> kept_;
};
}  // namespace

bool measured_part_by_part(nb::handle value) {
    Kind kind;
    return kind_of(value.ptr(), kind);
}

Py_ssize_t text_length(nb::handle value, Py_ssize_t limit) {
    if (PyUnicode_CheckExact(value.ptr())) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(value.ptr());
        return n > limit ? limit + 1 : n;
    }
    if (!measured_part_by_part(value)) {  // str() of anything else is its own affair
        PyObject* text = PyObject_Str(value.ptr());
        if (!text) return PyErr_Clear(), unknown;
        const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
        Py_DECREF(text);
        return n > limit ? limit + 1 : n;
    }
    return Walk(limit).run(value.ptr());
}
}  // namespace measure
