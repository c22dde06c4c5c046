// text.h: the plain text rules every module shares: tests, cuts, composition (the fast search is `search.h`).
// The tests checks make once per message are defined here, so they are inlined into the checks' loops.
#pragma once
#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

namespace nb = nanobind;

namespace text {
/// True for a Python str (subclasses included).
inline bool is_text(nb::handle value) { return value.ptr() && PyUnicode_Check(value.ptr()); }
/// True for None and the empty text: how optional text parameters count as absent.
bool absent(nb::handle value);
/// Full Unicode lower-casing, exactly as `str.lower`.
nb::str lower(nb::handle s);
/// Plain substring test; an empty needle is in every text.
bool contains(nb::handle haystack, nb::handle needle);
/// Exact, case-sensitive equality of two texts.
inline bool equal(nb::handle a, nb::handle b) {
    if (!is_text(a) || !is_text(b)) return false;
    if (a.ptr() == b.ptr()) return true;
    PyObject *x = a.ptr(), *y = b.ptr();
    // Texts are stored in the narrowest kind that holds them, so equal texts share kind and length.
    const Py_ssize_t n = PyUnicode_GET_LENGTH(x);
    if (n != PyUnicode_GET_LENGTH(y) || PyUnicode_KIND(x) != PyUnicode_KIND(y)) return false;
    return std::memcmp(PyUnicode_DATA(x), PyUnicode_DATA(y), static_cast<size_t>(n) * PyUnicode_KIND(x)) == 0;
}
/// Equality with a literal; false for anything that is not a text.
bool equal(nb::handle a, std::string_view literal);
/// True when the text `s` starts with the text `prefix`, as `str.startswith` does.
bool starts_with(nb::handle s, nb::handle prefix);
/// White space removed at both ends, as `str.strip()` does.
nb::str strip(nb::handle s);
/// Length in code points.
Py_ssize_t length(nb::handle s);
/// The first `count` code points (the whole text when shorter), as `s[:count]`.
nb::str head(nb::handle s, Py_ssize_t count);
/// Every occurrence of `old` replaced by `new_`, as `str.replace` does.
nb::str replace(nb::handle s, std::string_view old, std::string_view new_);
/// The plain text form of a value, as `str()` gives it.
nb::str plain(nb::handle value);

/// The start of a value's `repr()`, and whether the whole text is longer.
struct Head {
    nb::str text;
    bool cut = false;
};
/// The first `limit` code points of `repr(value)`. Dicts, lists and tuples are written item by item
/// and only as far as the limit, so a structure that aliases repeat or that holds itself costs what
/// the written text costs, however long its whole text; anything else is the interpreter's own
/// `repr()` (a long text only as far as needed). Errors of a `repr()` pass through.
Head repr_head(nb::handle value, Py_ssize_t limit);
/// `plain(value)` with every character that `str.isprintable` refuses (controls, ESC, the
/// direction marks and overrides, line separators, lone surrogates) written as `repr` writes it
/// (`\t`, `\x1b`, `\u202e`), so that printing it can neither move the cursor nor reorder text.
nb::str printable(nb::handle value);
/// A text from UTF-8 bytes.
nb::str from(std::string_view utf8);
/// The texts of `items` joined by `separator`, as `separator.join(items)` does.
nb::str join(std::string_view separator, nb::handle items);
/// `pieces` concatenated.
nb::str concat(std::initializer_list<nb::handle> pieces);
/// `pattern` with each "{}" replaced by the plain text form of the next value.
nb::str compose(std::string_view pattern, std::initializer_list<nb::handle> values);
/// The fewest edits that turn the bytes `a` into `b`: insertions, deletions, substitutions, and
/// with `swaps` also the swap of two neighbours (each byte edited once at most), for telling a
/// slip of the finger from another word.
size_t edits(std::string_view a, std::string_view b, bool swaps = false);
/// `s` with its ASCII capitals lowered; every other byte as it is.
std::string ascii_lower(std::string_view s);
/// Appends the code point `c` to `out` as UTF-8.
void append_utf8(std::string& out, char32_t c);

/// A stretch of a text, borrowed: code points `begin` up to `end` of `s`.
struct Span {
    PyObject* s = nullptr;
    Py_ssize_t begin = 0, end = 0;
    Py_ssize_t length() const { return end - begin; }
};
/// `s` without white space at either end, as `str.strip()` cuts it; raises TypeError for non-text.
Span trim(nb::handle s);
/// Two stretches with the same code points.
inline bool equal(const Span& a, const Span& b) {
    const Py_ssize_t n = a.length();
    if (n != b.length()) return false;
    const int ka = PyUnicode_KIND(a.s), kb = PyUnicode_KIND(b.s);
    const char* da = static_cast<const char*>(PyUnicode_DATA(a.s));
    const char* db = static_cast<const char*>(PyUnicode_DATA(b.s));
    // A stretch can be narrower than its text (the wide character may lie in the cut white
    // space), so equal stretches of texts of different kinds are compared code point by code point.
    if (ka == kb) return std::memcmp(da + a.begin * ka, db + b.begin * kb, static_cast<size_t>(n) * ka) == 0;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyUnicode_READ(ka, da, a.begin + i) != PyUnicode_READ(kb, db, b.begin + i)) return false;
    return true;
}
/// The stretch as a new text.
nb::str cut(const Span& span);
}  // namespace text
