// sourcetext.cpp: values written into generated source files: Python literals and names, comments, YAML scalars.
#include "vantrel/_frame/sourcetext.h"
#include "vantrel/_frame/text.h"

#include <atomic>
#include <string_view>

namespace sourcetext {
namespace {
/// Python's hard keywords, and the one name the parser refuses to bind.
constexpr std::string_view unbindable[] = {
    "False", "None",   "True",     "and",      "as",     "assert", "async",  "await",     "break",
    "class", "continue", "def",    "del",      "elif",   "else",   "except", "finally",   "for",
    "from",  "global", "if",       "import",   "in",     "is",     "lambda", "nonlocal",  "not",
    "or",    "pass",   "raise",    "return",   "try",    "while",  "with",   "yield",     "__debug__"};

/// Words that a YAML reader loads as a boolean or null, in any letter case.
constexpr std::string_view yaml_words[] = {"yes", "no", "true", "false", "on", "off", "null", "y", "n"};

/// Characters that make a plain YAML scalar mean something else: flow and comment
/// characters, quotes, and the blank (which also hides trailing white space).
constexpr std::u32string_view yaml_special = U":#{}[],\"' ";
/// Characters that may not begin a plain YAML scalar: indicators, and the starts of
/// numbers, dates, `.inf`, `.nan` and `~`.
constexpr std::u32string_view yaml_leading = U"-?!&*|>%@`+.~0123456789";

/// Calls `visit` with each code point of the text `s`.
template <typename Visit> void each(nb::handle s, Visit visit) {
    const int kind = PyUnicode_KIND(s.ptr());
    const void* data = PyUnicode_DATA(s.ptr());
    const Py_ssize_t size = PyUnicode_GET_LENGTH(s.ptr());
    for (Py_ssize_t i = 0; i < size; ++i) visit(static_cast<char32_t>(PyUnicode_READ(kind, data, i)));
}

/// False for control characters, line breaks of any kind, lone surrogates, the byte-order
/// mark and the two non-characters: what neither a comment line nor a YAML reader takes as it stands.
bool printable(char32_t c) {
    if (c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f)) return false;
    if (c == 0x2028 || c == 0x2029 || (c >= 0xd800 && c <= 0xdfff)) return false;
    return c != 0xfeff && c != 0xfffe && c != 0xffff;
}

/// Appends the escape of `c` that Python literals and YAML double-quoted scalars share.
void put_escape(std::string& out, char32_t c) {
    switch (c) {
        case U'\n': out += "\\n"; return;
        case U'\r': out += "\\r"; return;
        case U'\t': out += "\\t"; return;
        default: break;
    }
    static constexpr char hex[] = "0123456789abcdef";
    int digits = c < 0x100 ? 2 : c < 0x10000 ? 4 : 8;
    out += '\\';
    out += digits == 2 ? 'x' : digits == 4 ? 'u' : 'U';
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(c >> shift) & 0xf];
}

/// `s` escaped for the inside of double quotes; with `braces`, braces are doubled as well.
std::string escape(nb::handle value, bool braces) {
    nb::object s = text::plain(value);
    std::string out;
    each(s, [&](char32_t c) {
        if (c == U'\\' || c == U'"') {
            out += '\\';
            text::append_utf8(out, c);
        } else if (braces && (c == U'{' || c == U'}')) {
            text::append_utf8(out, c);
            text::append_utf8(out, c);
        } else if (printable(c)) {
            text::append_utf8(out, c);
        } else {
            put_escape(out, c);
        }
    });
    return out;
}

/// `unicodedata.is_normalized`, set by `initialise` and only read afterwards.
std::atomic<PyObject*> is_normalized{nullptr};

/// The Unicode normal form the parser gives identifiers; ASCII texts are always in it.
bool nfkc(nb::handle s) {
    if (PyUnicode_IS_ASCII(s.ptr())) return true;
    PyObject* fn = is_normalized.load(std::memory_order_acquire);
    if (!fn) {
        initialise();  // a module that did not call it at its own initialisation
        fn = is_normalized.load(std::memory_order_acquire);
    }
    return nb::borrow(fn)("NFKC", s).is(nb::handle(Py_True));
}
}  // namespace

void initialise() {
    if (is_normalized.load(std::memory_order_acquire)) return;
    nb::object fn = nb::module_::import_("unicodedata").attr("is_normalized");
    PyObject* expected = nullptr;
    // Two threads may both get here; the first to publish wins and the other lets its copy go.
    if (is_normalized.compare_exchange_strong(expected, fn.ptr(), std::memory_order_acq_rel)) fn.release();
}

bool identifier(nb::handle s) {
    if (!PyUnicode_Check(s.ptr())) return false;
    int ok = PyUnicode_IsIdentifier(s.ptr());
    if (ok < 0) nb::raise_python_error();
    return ok == 1 && nfkc(s);
}

bool bindable(nb::handle s) {
    if (!identifier(s)) return false;
    std::string name = utf8(s);
    for (std::string_view word : unbindable)
        if (name == word) return false;
    return true;
}

std::string escaped(nb::handle s) { return escape(s, false); }

std::string quoted(nb::handle s) { return '"' + escape(s, false) + '"'; }

std::string fstring_piece(nb::handle s) { return escape(s, true); }

std::string single_line(nb::handle value) {
    nb::object s = text::plain(value);
    std::string out;
    each(s, [&](char32_t c) { printable(c) ? text::append_utf8(out, c) : put_escape(out, c); });
    return out;
}

bool yaml_plain(nb::handle s) {
    if (!PyUnicode_Check(s.ptr()) || PyUnicode_GET_LENGTH(s.ptr()) == 0) return false;
    bool plain = yaml_leading.find(static_cast<char32_t>(PyUnicode_READ_CHAR(s.ptr(), 0))) == std::u32string_view::npos;
    each(s, [&](char32_t c) { plain = plain && printable(c) && yaml_special.find(c) == std::u32string_view::npos; });
    if (!plain) return false;
    std::string word = utf8(s);
    if (word == "<<" || word == "=") return false;  // the merge key and the value indicator
    for (char& c : word)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (std::string_view reserved : yaml_words)
        if (word == reserved) return false;
    return true;
}

std::string yaml_scalar(nb::handle s) { return yaml_plain(s) ? utf8(s) : quoted(s); }

std::string utf8(nb::handle value) {
    nb::object s = text::plain(value);
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
    if (!data) nb::raise_python_error();
    return std::string(data, static_cast<size_t>(size));
}
}  // namespace sourcetext
