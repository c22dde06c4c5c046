// fingerprints.cpp: a mapping's (key, value text) pairs as a set, compared as the interpreter compares set members.
#include "vantrel/_frame/fingerprints.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "vantrel/_frame/capi.h"
#include "vantrel/_frame/measure.h"
#include "vantrel/_frame/params.h"
#include "vantrel/_frame/text.h"

namespace fingerprints {
namespace {
using Pair = Fingerprint::Pair;

using capi::own;

Py_hash_t hash_of(nb::handle value) {
    Py_hash_t h = PyObject_Hash(value.ptr());
    if (h == -1 && PyErr_Occurred()) nb::raise_python_error();
    return h;
}

/// `a == b` as a set lookup decides it: the same object, or equal by the interpreter's `==`.
bool same(PyObject* x, PyObject* y) {
    if (x == y) return true;
    if (PyUnicode_CheckExact(x) && PyUnicode_CheckExact(y)) {
        // Plain texts are equal exactly when they hold the same code points in the same (narrowest) kind.
        const Py_ssize_t n = PyUnicode_GET_LENGTH(x);
        return n == PyUnicode_GET_LENGTH(y) && PyUnicode_KIND(x) == PyUnicode_KIND(y) &&
               std::memcmp(PyUnicode_DATA(x), PyUnicode_DATA(y), static_cast<size_t>(n) * PyUnicode_KIND(x)) == 0;
    }
    int result = PyObject_RichCompareBool(x, y, Py_EQ);
    if (result < 0) nb::raise_python_error();
    return result == 1;
}

/// An exact int too long for 64 bits has its text made when it is read, not when first compared:
/// one of more digits than the interpreter will write then fails the read of its own snapshot.
bool beyond_64_bits(PyObject* value) {
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(value, &overflow);
    return overflow != 0;
}

/// A value whose text is left unmade because it would pass `longest_text`.
bool too_long(const Pair& p) { return !p.text.is_valid() && !PyLong_CheckExact(p.value.ptr()); }

/// True for a container whose text would pass `longest_text`.
bool passes_longest(nb::handle value) {
    return measure::measured_part_by_part(value) && measure::text_length(value, longest_text) == longest_text + 1;
}

/// The text of a value, made now unless it would pass `longest_text` (then ValueError).
nb::object text_of_value(nb::handle value) {
    if (passes_longest(value)) {
        PyErr_Format(PyExc_ValueError, "a value's text passes %zd characters (its shared parts repeat in it)",
                     longest_text);
        nb::raise_python_error();
    }
    return own(PyObject_Str(value.ptr()));
}

/// The pair's value text, made now if it was left for later.
PyObject* text_of(const Pair& p) {
    if (!p.text.is_valid()) p.text = text_of_value(p.value);
    return p.text.ptr();
}

/// Dicts, lists and tuples whose `repr` is theirs alone, walked part by part.
bool walked(PyObject* v) { return PyDict_CheckExact(v) || PyList_CheckExact(v) || PyTuple_CheckExact(v); }

/// True when `container`, walked, writes exactly `text` (a value's whole text): only as much of the
/// container's text is made as the other text is long.
bool writes(nb::handle container, nb::handle text) {
    text::Head head = text::repr_head(container, PyUnicode_GET_LENGTH(text.ptr()));
    return !head.cut && same(head.text.ptr(), text.ptr());
}

/// `repr(a) == repr(b)` for parts of two values, walked pair by pair: each distinct pair of
/// containers is compared once, so parts shared in many places cost what the distinct parts cost.
/// Containers of one kind match when their parts do, in order; other parts by their `repr`.
bool same_text(nb::handle a, nb::handle b) {
    std::vector<std::pair<nb::object, nb::object>> todo{{nb::borrow(a), nb::borrow(b)}};
    std::set<std::pair<PyObject*, PyObject*>> met;
    nb::list held;  // every part compared stays alive, so no address in `met` is reused meanwhile
    while (!todo.empty()) {
        auto [x, y] = std::move(todo.back());
        todo.pop_back();
        PyObject *px = x.ptr(), *py = y.ptr();
        if (px == py) continue;
        const bool wx = walked(px), wy = walked(py);
        if (wx && wy && Py_TYPE(px) == Py_TYPE(py)) {
            if (!met.insert({px, py}).second) continue;
            held.append(x);
            held.append(y);
            const Py_ssize_t n = PyObject_Length(px);
            if (n < 0) nb::raise_python_error();
            if (n != PyObject_Length(py)) return false;
            if (PyDict_CheckExact(px)) {
                Py_ssize_t i = 0, j = 0;
                PyObject *kx, *vx, *ky, *vy;
                while (PyDict_Next(px, &i, &kx, &vx) && PyDict_Next(py, &j, &ky, &vy)) {
                    todo.push_back({nb::borrow(kx), nb::borrow(ky)});
                    todo.push_back({nb::borrow(vx), nb::borrow(vy)});
                }
            } else {
                nb::object ix = own(PySequence_List(px)), iy = own(PySequence_List(py));
                for (Py_ssize_t k = 0; k < n; ++k)
                    todo.push_back({nb::borrow(PyList_GET_ITEM(ix.ptr(), k)), nb::borrow(PyList_GET_ITEM(iy.ptr(), k))});
            }
            continue;
        }
        if (PyUnicode_CheckExact(px) && PyUnicode_CheckExact(py)) {
            if (!same(px, py)) return false;
            continue;
        }
        if (PyLong_CheckExact(px) && PyLong_CheckExact(py)) {
            if (!same(px, py)) return false;
            continue;
        }
        if (wx && wy) return false;  // two kinds of brackets
        if (wx || wy) {
            nb::object leaf = own(PyObject_Repr(wx ? py : px));
            if (!writes(wx ? x : y, leaf)) return false;
            continue;
        }
        if (!same(own(PyObject_Repr(px)).ptr(), own(PyObject_Repr(py)).ptr())) return false;
    }
    return true;
}

/// Two pairs are one set member when their keys and their value texts are equal.
bool same_pair(const Pair& a, const Pair& b) {
    if (!same(a.key.ptr(), b.key.ptr())) return false;
    const bool long_a = too_long(a), long_b = too_long(b);
    if (long_a && long_b) return same_text(a.value, b.value);
    if (long_a || long_b) {
        const Pair& other = long_a ? b : a;
        return writes(long_a ? a.value : b.value, nb::handle(text_of(other)));
    }
    if (!a.text.is_valid() && !b.text.is_valid()) return same(a.value.ptr(), b.value.ptr());  // two plain ints
    return same(text_of(a), text_of(b));
}

/// The run of pairs from `begin` whose keys share its hash.
size_t run_end(const std::vector<Pair>& pairs, size_t begin) {
    size_t end = begin + 1;
    while (end < pairs.size() && pairs[end].key_hash == pairs[begin].key_hash) ++end;
    return end;
}

/// Appends a snapshot of the mapping's (key, value) items, each held strongly: turning a value into
/// text may run code that changes the mapping. A plain dict is copied without running any code.
void append_items(nb::handle mapping, std::vector<Pair>& out) {
    if (PyDict_CheckExact(mapping.ptr())) {
        out.reserve(static_cast<size_t>(PyDict_GET_SIZE(mapping.ptr())));
        Py_ssize_t at = 0;
        PyObject *key = nullptr, *value = nullptr;
        while (PyDict_Next(mapping.ptr(), &at, &key, &value)) out.push_back({nb::borrow(key), nb::borrow(value), {}, 0});
        return;
    }
    if (!PyDict_Check(mapping.ptr())) {
        int has_items = PyObject_HasAttrStringWithError(mapping.ptr(), "items");
        if (has_items < 0) nb::raise_python_error();
        if (!has_items) {
            PyErr_Format(PyExc_TypeError, "a state must be a mapping, got '%s'", Py_TYPE(mapping.ptr())->tp_name);
            nb::raise_python_error();
        }
    }
    nb::list items = params::items(mapping);
    out.reserve(items.size());
    for (nb::handle item : items) {
        if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2) {
            PyErr_SetString(PyExc_TypeError, "a state's items() must give (key, value) pairs");
            nb::raise_python_error();
        }
        out.push_back({nb::borrow(PyTuple_GET_ITEM(item.ptr(), 0)), nb::borrow(PyTuple_GET_ITEM(item.ptr(), 1)), {}, 0});
    }
}
}  // namespace

void Fingerprint::read(nb::handle mapping) {
    pairs_.clear();
    append_items(mapping, pairs_);
    for (Pair& p : pairs_) {
        if (PyUnicode_Check(p.value.ptr())) p.text = p.value;
        else if (passes_longest(p.value)) {
            // Left without a text: compared part by part.
        } else if (!PyLong_CheckExact(p.value.ptr()) || beyond_64_bits(p.value.ptr())) {
            p.text = own(PyObject_Str(p.value.ptr()));
        }
        p.key_hash = hash_of(p.key);
    }
    std::sort(pairs_.begin(), pairs_.end(), [](const Pair& a, const Pair& b) { return a.key_hash < b.key_hash; });
    // A dict's keys are distinct already; a mapping of another kind may repeat a pair, which a set keeps once.
    size_t kept = 0;
    for (size_t begin = 0; begin < pairs_.size();) {
        const size_t end = run_end(pairs_, begin), run = kept;
        for (size_t i = begin; i < end; ++i) {
            bool seen = false;
            for (size_t j = run; j < kept && !seen; ++j) seen = same_pair(pairs_[j], pairs_[i]);
            if (seen) continue;
            if (kept != i) pairs_[kept] = std::move(pairs_[i]);  // never onto itself: that would drop the reference
            ++kept;
        }
        begin = end;
    }
    pairs_.resize(kept);
}

nb::object Fingerprint::frozen() const {
    nb::object tuples = own(PyList_New(0));
    for (const Pair& p : pairs_) {
        nb::object pair = own(PyTuple_Pack(2, p.key.ptr(), text_of(p)));
        if (PyList_Append(tuples.ptr(), pair.ptr()) < 0) nb::raise_python_error();
    }
    return own(PyFrozenSet_New(tuples.ptr()));
}

size_t common(const Fingerprint& a, const Fingerprint& b) {
    const auto& x = a.pairs_;
    const auto& y = b.pairs_;
    size_t shared = 0, i = 0, j = 0;
    while (i < x.size() && j < y.size()) {
        if (x[i].key_hash < y[j].key_hash) {
            ++i;
        } else if (y[j].key_hash < x[i].key_hash) {
            ++j;
        } else {
            // Keys of equal hash: count the pairs of `a` that some pair of `b` in the same run equals.
            const size_t x_end = run_end(x, i), y_end = run_end(y, j);
            for (; i < x_end; ++i) {
                bool found = false;
                for (size_t k = j; k < y_end && !found; ++k) found = same_pair(x[i], y[k]);
                shared += found;
            }
            j = y_end;
        }
    }
    return shared;
}

double jaccard(const Fingerprint& a, const Fingerprint& b) {
    if (a.size() == 0 && b.size() == 0) return 1.0;
    const size_t shared = common(a, b);
    return static_cast<double>(shared) / static_cast<double>(a.size() + b.size() - shared);
}

double jaccard(nb::handle a, nb::handle b) {
    auto size = [](nb::handle s) {
        Py_ssize_t n = PyObject_Size(s.ptr());
        if (n < 0) nb::raise_python_error();
        return n;
    };
    if (size(a) == 0 && size(b) == 0) return 1.0;
    nb::object both = own(PyNumber_And(a.ptr(), b.ptr()));
    nb::object either = own(PyNumber_Or(a.ptr(), b.ptr()));
    return static_cast<double>(size(both)) / static_cast<double>(size(either));
}
}  // namespace fingerprints
