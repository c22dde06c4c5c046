// text.cpp: the plain text rules every module shares: tests, cuts, composition.
#include "vantrel/_frame/text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <stdexcept>
#include <vector>

#include "vantrel/_frame/capi.h"

namespace text {
namespace {
using capi::own;

/// Calls `str.<name>` itself on `s`, so a subclass's override or another type's method
/// never stands in; `method` caches the method for the life of the process, set once on first use
/// under the interpreter lock (the lookup runs no code that could let another thread in).
nb::str call_str_method(PyObject*& method, const char* name, nb::handle s) {
    if (!method) method = own(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyUnicode_Type), name)).release().ptr();
    return nb::steal<nb::str>(own(PyObject_CallOneArg(method, s.ptr())).release());
}

/// Refuses anything but a text before raw text calls read it as one.
void require_text(nb::handle s) {
    if (is_text(s)) return;
    PyErr_Format(PyExc_TypeError, "expected a str, got '%s'", Py_TYPE(s.ptr())->tp_name);
    throw nb::python_error();
}
}  // namespace

bool absent(nb::handle value) {
    return !value.ptr() || value.is_none() || (is_text(value) && PyUnicode_GET_LENGTH(value.ptr()) == 0);
}

nb::str lower(nb::handle s) {
    static PyObject* method = nullptr;
    return call_str_method(method, "lower", s);
}

bool contains(nb::handle haystack, nb::handle needle) {
    int found = PyUnicode_Contains(haystack.ptr(), needle.ptr());
    if (found < 0) nb::raise_python_error();
    return found == 1;
}

bool equal(nb::handle a, std::string_view literal) {
    if (!is_text(a)) return false;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(a.ptr(), &size);
    if (!utf8) {
        PyErr_Clear();  // lone surrogates never equal a literal
        return false;
    }
    return std::string_view(utf8, static_cast<size_t>(size)) == literal;
}

bool starts_with(nb::handle s, nb::handle prefix) {
    Py_ssize_t hit = PyUnicode_Tailmatch(s.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (hit < 0) nb::raise_python_error();
    return hit == 1;
}

nb::str strip(nb::handle s) {
    static PyObject* method = nullptr;
    return call_str_method(method, "strip", s);
}

Py_ssize_t length(nb::handle s) {
    require_text(s);
    return PyUnicode_GET_LENGTH(s.ptr());
}

nb::str head(nb::handle s, Py_ssize_t count) {
    require_text(s);
    if (count < 0) count = std::max<Py_ssize_t>(0, PyUnicode_GET_LENGTH(s.ptr()) + count);  // as s[:count]
    return nb::steal<nb::str>(own(PyUnicode_Substring(s.ptr(), 0, count)).release());
}

nb::str replace(nb::handle s, std::string_view old, std::string_view new_) {
    return nb::steal<nb::str>(own(PyUnicode_Replace(s.ptr(), from(old).ptr(), from(new_).ptr(), -1)).release());
}

nb::str plain(nb::handle value) { return nb::steal<nb::str>(own(PyObject_Str(value.ptr())).release()); }

namespace {
/// What `repr_head` still has to write: a value, a finished piece of text, or the end of a container.
struct Pending {
    enum class What { value, piece, leave } what;
    nb::object item;
};

/// `repr(value)` of a value that is not walked, made from as much of a long text as `room` needs.
nb::object leaf_repr(PyObject* value, Py_ssize_t room) {
    if (PyUnicode_CheckExact(value) && PyUnicode_GET_LENGTH(value) > room + 1)
        return own(PyObject_Repr(own(PyUnicode_Substring(value, 0, room + 1)).ptr()));
    return own(PyObject_Repr(value));
}

/// The first `count` items of an exact dict ((key, value) tuples), list or tuple, held strongly.
nb::object first_items(PyObject* container, Py_ssize_t count) {
    if (PyList_CheckExact(container)) return own(PyList_GetSlice(container, 0, count));
    if (PyTuple_CheckExact(container)) return own(PyTuple_GetSlice(container, 0, count));
    nb::object items = own(PyList_New(0));
    Py_ssize_t at = 0;
    PyObject *key = nullptr, *item = nullptr;
    // Nothing in this loop runs Python code, so the dict stays as it is while it is read.
    while (count-- > 0 && PyDict_Next(container, &at, &key, &item)) {
        nb::object pair = own(PyTuple_Pack(2, key, item));
        if (PyList_Append(items.ptr(), pair.ptr()) < 0) nb::raise_python_error();
    }
    return items;
}
}  // namespace

Head repr_head(nb::handle value, Py_ssize_t limit) {
    using What = Pending::What;
    nb::list pieces;
    Py_ssize_t written = 0;
    std::vector<Pending> todo{{What::value, nb::borrow(value)}};
    // The containers being written, to show one met again inside itself as the interpreter does.
    std::vector<PyObject*> open;
    auto put = [&](nb::handle piece) {
        pieces.append(piece);
        written += PyUnicode_GET_LENGTH(piece.ptr());
    };
    while (!todo.empty() && written <= limit) {
        Pending next = std::move(todo.back());
        todo.pop_back();
        PyObject* v = next.item.ptr();
        if (next.what == What::piece) {
            put(next.item);
            continue;
        }
        if (next.what == What::leave) {
            open.pop_back();
            continue;
        }
        const bool is_dict = PyDict_CheckExact(v), is_tuple = PyTuple_CheckExact(v);
        if (!is_dict && !is_tuple && !PyList_CheckExact(v)) {
            put(leaf_repr(v, limit - written));
            continue;
        }
        if (std::find(open.begin(), open.end(), v) != open.end()) {
            put(from(is_dict ? "{...}" : is_tuple ? "(...)" : "[...]"));
            continue;
        }
        // Each item writes at least one character, so more than the room left are never reached.
        nb::object items = first_items(v, limit - written + 1);
        const Py_ssize_t n = PyObject_Length(items.ptr());
        open.push_back(v);
        todo.push_back({What::leave, next.item});
        todo.push_back({What::piece, from(is_dict ? "}" : is_tuple ? (n == 1 ? ",)" : ")") : "]")});
        for (Py_ssize_t i = n - 1; i >= 0; --i) {
            PyObject* item = is_tuple ? PyTuple_GET_ITEM(items.ptr(), i) : PyList_GET_ITEM(items.ptr(), i);
            if (is_dict) {
                todo.push_back({What::value, nb::borrow(PyTuple_GET_ITEM(item, 1))});
                todo.push_back({What::piece, from(": ")});
                todo.push_back({What::value, nb::borrow(PyTuple_GET_ITEM(item, 0))});
            } else {
                todo.push_back({What::value, nb::borrow(item)});
            }
            if (i > 0) todo.push_back({What::piece, from(", ")});
        }
        todo.push_back({What::piece, from(is_dict ? "{" : is_tuple ? "(" : "[")});
    }
    nb::str whole = join("", pieces);
    if (written <= limit) return {whole, false};
    return {head(whole, limit), true};
}

nb::str printable(nb::handle value) {
    nb::str s = plain(value);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    const int kind = PyUnicode_KIND(s.ptr());
    const void* data = PyUnicode_DATA(s.ptr());
    Py_ssize_t i = 0;
    while (i < n && Py_UNICODE_ISPRINTABLE(PyUnicode_READ(kind, data, i))) ++i;
    if (i == n) return s;
    // The printable stretch so far holds no surrogate, so it always has a UTF-8 form.
    nb::str start = head(s, i);
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(start.ptr(), &size);
    if (!utf8) nb::raise_python_error();
    std::string out(utf8, static_cast<size_t>(size));
    for (; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (Py_UNICODE_ISPRINTABLE(c)) {
            char buffer[4];
            size_t width = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
            if (width == 1) buffer[0] = static_cast<char>(c);
            else {
                static constexpr unsigned char lead[] = {0, 0, 0xC0, 0xE0, 0xF0};
                for (size_t k = width - 1; k > 0; --k, c >>= 6) buffer[k] = static_cast<char>(0x80 | (c & 0x3F));
                buffer[0] = static_cast<char>(lead[width] | c);
            }
            out.append(buffer, width);
            continue;
        }
        char buffer[16];
        if (c == '\t') std::snprintf(buffer, sizeof buffer, "\\t");
        else if (c == '\n') std::snprintf(buffer, sizeof buffer, "\\n");
        else if (c == '\r') std::snprintf(buffer, sizeof buffer, "\\r");
        else if (c < 0x100) std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(c));
        else if (c < 0x10000) std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
        else std::snprintf(buffer, sizeof buffer, "\\U%08x", static_cast<unsigned>(c));
        out += buffer;
    }
    return from(out);
}

size_t edits(std::string_view a, std::string_view b, bool swaps) {
    // Three rows of the table: the one being filled and the two above, which a swap reads.
    std::vector<size_t> before(b.size() + 1), above(b.size() + 1), row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        before.swap(above);
        above.swap(row);
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            row[j] = std::min({above[j] + 1, row[j - 1] + 1, above[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            if (swaps && i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                row[j] = std::min(row[j], before[j - 2] + 1);
        }
    }
    return row[b.size()];
}

nb::str from(std::string_view utf8) {
    return nb::steal<nb::str>(own(PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size()))).release());
}

nb::str join(std::string_view separator, nb::handle items) {
    return nb::steal<nb::str>(own(PyUnicode_Join(from(separator).ptr(), items.ptr())).release());
}

nb::str concat(std::initializer_list<nb::handle> pieces) {
    nb::list parts;
    for (nb::handle piece : pieces) parts.append(piece);
    return join("", parts);
}

nb::str compose(std::string_view pattern, std::initializer_list<nb::handle> values) {
    nb::list parts;
    auto value = values.begin();
    size_t start = 0;
    for (size_t at = pattern.find("{}"); at != std::string_view::npos; at = pattern.find("{}", start)) {
        parts.append(from(pattern.substr(start, at - start)));
        if (value == values.end()) throw std::logic_error("compose: more placeholders than values");
        parts.append(plain(*value++));
        start = at + 2;
    }
    parts.append(from(pattern.substr(start)));
    return join("", parts);
}

Span trim(nb::handle s) {
    require_text(s);
    PyObject* p = s.ptr();
    const int kind = PyUnicode_KIND(p);
    const void* data = PyUnicode_DATA(p);
    Py_ssize_t begin = 0, end = PyUnicode_GET_LENGTH(p);
    while (begin < end && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, begin))) ++begin;
    while (end > begin && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, end - 1))) --end;
    return {p, begin, end};
}

nb::str cut(const Span& span) {
    return nb::steal<nb::str>(own(PyUnicode_Substring(span.s, span.begin, span.end)).release());
}
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}
}  // namespace text
