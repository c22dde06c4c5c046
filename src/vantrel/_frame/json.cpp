// json.cpp: reading JSON texts of any depth without letting the depth crash the process, and
// telling the flat data that JSON writes and reads back unchanged.
#include "vantrel/_frame/json.h"

#if defined(__linux__)
#include <pthread.h>
#endif

#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vantrel/_frame/classes.h"
#include "vantrel/_frame/text.h"

namespace json {
namespace {
/// The readers: set once by `prepare`, at module initialisation under the interpreter lock, and held
/// for the life of the process.
struct Readers {
    PyObject* loads;             // json.loads
    PyObject* detect_encoding;   // json.detect_encoding, for bytes as json.loads decodes them
    PyObject* decoder;           // json.decoder.JSONDecoder
    PyObject* make_scanner;      // json.scanner.py_make_scanner: the scanner written in Python
};
Readers readers{};

/// A decoder that reads with the Python scanner, made afresh so no two threads share one.
nb::object python_decoder() {
    nb::object decoder = nb::borrow(readers.decoder)();
    decoder.attr("scan_once") = nb::borrow(readers.make_scanner)(decoder);
    return decoder;
}

/// Stack the interpreter's own reader may need at its deepest: it stops at the interpreter's
/// C recursion limit, and each level takes a few hundred bytes.
constexpr std::size_t native_need = 4u << 20;

/// Bytes of stack left on this thread below the caller, or 0 when the thread cannot tell (on
/// systems other than Linux it never can, and every deep text is measured before it is read).
std::size_t stack_room() {
#if defined(__linux__)
    thread_local char* low = nullptr;
    thread_local bool asked = false;
    if (!asked) {  // a thread's stack never moves: ask the system once per thread
        asked = true;
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            void* base = nullptr;
            std::size_t size = 0;
            if (pthread_attr_getstack(&attributes, &base, &size) == 0) low = static_cast<char*>(base);
            pthread_attr_destroy(&attributes);
        }
    }
    char here = 0;
    char* at = &here;
    return low && at > low ? static_cast<std::size_t>(at - low) : 0;
#else
    return 0;
#endif
}

/// The deepest nesting of brackets outside strings among the `n` characters at `s`; one loop
/// per character width, so the scan costs a small part of the parse it guards.
template <typename Char> std::size_t deepest(const Char* s, Py_ssize_t n) {
    std::size_t depth = 0, most = 0;
    bool in_string = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Char c = s[i];
        if (in_string) {
            if (c == '\\') ++i;  // the escaped character never ends the string
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > most) most = depth;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return most;
}

/// A reader for the common case: a text of one-byte characters, nested no deeper than
/// `native_depth`, with no number too long for a machine word or a short buffer, no `\u`
/// escape and no NaN or Infinity. It builds exactly the value `json.loads` builds (the same
/// types, the same texts, the last of repeated keys) without the substrings the interpreter's
/// reader makes for numbers. Anything else, errors included, it leaves to `json.loads`:
/// `read` returns an invalid object and the caller asks the interpreter, which answers or
/// raises as it always does.
class Reader {
  public:
    explicit Reader(nb::handle text)
        : at_(static_cast<const unsigned char*>(PyUnicode_DATA(text.ptr()))), end_(at_ + PyUnicode_GET_LENGTH(text.ptr())) {}

    nb::object read() {
        skip_space();
        nb::object value = this->value(0);
        if (!value.is_valid()) return value;
        skip_space();
        return at_ == end_ ? value : nb::object();
    }

  private:
    const unsigned char* at_;
    const unsigned char* end_;
    /// Keys read so far, by their characters: repeated keys share one text, as the interpreter's
    /// reader shares them.
    std::unordered_map<std::string_view, nb::object> keys_;

    void skip_space() {
        while (at_ < end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
    }
    bool take(char c) {
        if (at_ == end_ || *at_ != static_cast<unsigned char>(c)) return false;
        ++at_;
        return true;
    }
    bool word(std::string_view w) {
        if (static_cast<size_t>(end_ - at_) < w.size() || std::memcmp(at_, w.data(), w.size()) != 0) return false;
        at_ += w.size();
        return true;
    }

    nb::object value(size_t depth) {
        if (at_ == end_) return {};
        switch (*at_) {
            case '{': return depth < native_depth ? object(depth + 1) : nb::object();
            case '[': return depth < native_depth ? array(depth + 1) : nb::object();
            case '"': ++at_; return string(false);
            case 't': return word("true") ? nb::borrow(Py_True) : nb::object();
            case 'f': return word("false") ? nb::borrow(Py_False) : nb::object();
            case 'n': return word("null") ? nb::none() : nb::object();
            default: return number();
        }
    }

    nb::object array(size_t depth) {
        ++at_;  // '['
        nb::object list = nb::steal(PyList_New(0));
        if (!list.is_valid()) nb::raise_python_error();
        skip_space();
        if (take(']')) return list;
        for (;;) {
            nb::object item = value(depth);
            if (!item.is_valid()) return {};
            if (PyList_Append(list.ptr(), item.ptr()) < 0) nb::raise_python_error();
            skip_space();
            if (take(']')) return list;
            if (!take(',')) return {};
            skip_space();
        }
    }

    nb::object object(size_t depth) {
        ++at_;  // '{'
        nb::object dict = nb::steal(PyDict_New());
        if (!dict.is_valid()) nb::raise_python_error();
        skip_space();
        if (take('}')) return dict;
        for (;;) {
            if (!take('"')) return {};
            nb::object key = string(true);
            if (!key.is_valid()) return {};
            skip_space();
            if (!take(':')) return {};
            skip_space();
            nb::object item = value(depth);
            if (!item.is_valid()) return {};
            if (PyDict_SetItem(dict.ptr(), key.ptr(), item.ptr()) < 0) nb::raise_python_error();
            skip_space();
            if (take('}')) return dict;
            if (!take(',')) return {};
            skip_space();
        }
    }

    /// The rest of a string whose opening quote is read.
    nb::object string(bool is_key) {
        const unsigned char* start = at_;
        while (at_ < end_ && *at_ != '"' && *at_ != '\\' && *at_ >= 0x20) ++at_;
        if (at_ == end_ || *at_ < 0x20) return {};  // unterminated, or a control character
        if (*at_ == '"') {
            const std::string_view chars(reinterpret_cast<const char*>(start), static_cast<size_t>(at_ - start));
            ++at_;
            return is_key ? key(chars) : make(chars);
        }
        std::string chars(reinterpret_cast<const char*>(start), static_cast<size_t>(at_ - start));
        while (at_ < end_ && *at_ != '"') {
            unsigned char c = *at_++;
            if (c < 0x20) return {};
            if (c != '\\') {
                chars.push_back(static_cast<char>(c));
                continue;
            }
            if (at_ == end_) return {};
            switch (*at_++) {
                case '"': chars.push_back('"'); break;
                case '\\': chars.push_back('\\'); break;
                case '/': chars.push_back('/'); break;
                case 'b': chars.push_back('\b'); break;
                case 'f': chars.push_back('\f'); break;
                case 'n': chars.push_back('\n'); break;
                case 'r': chars.push_back('\r'); break;
                case 't': chars.push_back('\t'); break;
                default: return {};  // \u escapes, and what is no escape at all
            }
        }
        if (!take('"')) return {};
        return make(chars);
    }

    static nb::object make(std::string_view chars) {
        PyObject* made = PyUnicode_FromKindAndData(PyUnicode_1BYTE_KIND, chars.data(), static_cast<Py_ssize_t>(chars.size()));
        if (!made) nb::raise_python_error();
        return nb::steal(made);
    }

    nb::object key(std::string_view chars) {
        auto [slot, fresh] = keys_.try_emplace(chars);
        if (fresh) slot->second = make(chars);
        return slot->second;
    }

    /// A number as the grammar has it: an int without fraction or exponent, else a float.
    nb::object number() {
        const unsigned char* start = at_;
        auto digits = [&] {
            const unsigned char* from = at_;
            while (at_ < end_ && *at_ >= '0' && *at_ <= '9') ++at_;
            return static_cast<size_t>(at_ - from);
        };
        take('-');
        if (take('0')) {
            if (at_ < end_ && *at_ >= '0' && *at_ <= '9') return {};
        } else if (digits() == 0) {
            return {};
        }
        bool is_float = false;
        if (at_ + 1 < end_ && *at_ == '.' && at_[1] >= '0' && at_[1] <= '9') {
            ++at_;
            digits();
            is_float = true;
        }
        if (at_ < end_ && (*at_ == 'e' || *at_ == 'E')) {
            ++at_;
            if (at_ < end_ && (*at_ == '+' || *at_ == '-')) ++at_;
            if (digits() == 0) return {};  // the interpreter's reader stops before such an 'e'
            is_float = true;
        }
        const size_t length = static_cast<size_t>(at_ - start);
        if (!is_float) {
            if (length > 18) return {};
            long long v = 0;
            for (const unsigned char* p = start + (*start == '-'); p < at_; ++p) v = v * 10 + (*p - '0');
            PyObject* made = PyLong_FromLongLong(*start == '-' ? -v : v);
            if (!made) nb::raise_python_error();
            return nb::steal(made);
        }
        char buffer[64];
        if (length >= sizeof buffer) return {};
        std::memcpy(buffer, start, length);
        buffer[length] = '\0';
        char* stop = nullptr;
        const double d = PyOS_string_to_double(buffer, &stop, nullptr);
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return {};
        }
        if (stop != buffer + length) return {};
        PyObject* made = PyFloat_FromDouble(d);
        if (!made) nb::raise_python_error();
        return nb::steal(made);
    }
};
}  // namespace

void prepare() {
    nb::object loads = classes::import_name("json", "loads");
    nb::object detect = classes::import_name("json", "detect_encoding");
    nb::object decoder = classes::import_name("json.decoder", "JSONDecoder");
    nb::object make_scanner = classes::import_name("json.scanner", "py_make_scanner");
    if (readers.loads) return;  // another module of this copy of the frame prepared them
    readers = {loads.release().ptr(), detect.release().ptr(), decoder.release().ptr(), make_scanner.release().ptr()};
}

std::size_t nesting(nb::handle text) {
    // The scan reads the interpreter's text buffer directly, so it must be a text.
    if (!text::is_text(text)) {
        PyErr_Format(PyExc_TypeError, "expected a str, got '%s'", Py_TYPE(text.ptr())->tp_name);
        nb::raise_python_error();
    }
    PyObject* s = text.ptr();
    const void* data = PyUnicode_DATA(s);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    switch (PyUnicode_KIND(s)) {
        case PyUnicode_1BYTE_KIND: return deepest(static_cast<const Py_UCS1*>(data), n);
        case PyUnicode_2BYTE_KIND: return deepest(static_cast<const Py_UCS2*>(data), n);
        default: return deepest(static_cast<const Py_UCS4*>(data), n);
    }
}

PyObject* parse(nb::handle content) {
    if (!readers.loads) throw std::logic_error("json::prepare was not called when the module was initialised");
    nb::object source = nb::borrow(content);
    if (PyBytes_Check(source.ptr()) || PyByteArray_Check(source.ptr())) {
        nb::object encoding = nb::steal(PyObject_CallOneArg(readers.detect_encoding, source.ptr()));
        if (!encoding.is_valid()) return nullptr;
        PyObject* text = PyObject_CallMethod(source.ptr(), "decode", "Os", encoding.ptr(), "surrogatepass");
        if (!text) return nullptr;
        source = nb::steal(text);
    }
    // One-byte texts of ordinary shape are read here; everything else by the interpreter.
    if (text::is_text(source) && PyUnicode_KIND(source.ptr()) == PyUnicode_1BYTE_KIND)
        if (nb::object value = Reader(source).read(); value.is_valid()) return value.release().ptr();
    // With room for the reader's deepest recursion, nesting cannot hurt and needs no scan.
    if (!text::is_text(source) || stack_room() >= native_need || nesting(source) <= native_depth)
        return PyObject_CallOneArg(readers.loads, source.ptr());
    nb::str decode("decode");
    return PyObject_CallMethodOneArg(python_decoder().ptr(), decode.ptr(), source.ptr());
}

nb::object loads(nb::handle content) {
    PyObject* value = parse(content);
    if (!value) nb::raise_python_error();
    return nb::steal(value);
}

namespace {
/// A text of the str type itself with no surrogate code point: JSON reads back what it writes of
/// it. Only two- and four-byte texts can hold a surrogate.
bool plain_text(PyObject* s) {
    if (!PyUnicode_CheckExact(s)) return false;
    const int kind = PyUnicode_KIND(s);
    if (PyUnicode_IS_ASCII(s) || kind == PyUnicode_1BYTE_KIND) return true;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(s);
    if (kind == PyUnicode_2BYTE_KIND) {
        const Py_UCS2* units = PyUnicode_2BYTE_DATA(s);
        for (Py_ssize_t i = 0; i < length; ++i)
            if ((units[i] & 0xF800) == 0xD800) return false;
        return true;
    }
    const Py_UCS4* points = PyUnicode_4BYTE_DATA(s);
    for (Py_ssize_t i = 0; i < length; ++i)
        if (points[i] >= 0xD800 && points[i] <= 0xDFFF) return false;
    return true;
}
}  // namespace

bool flat_as_is(nb::handle mapping) {
    PyObject* dict = mapping.ptr();
    if (!PyDict_CheckExact(dict)) return false;
    // Nothing in the walk runs Python code or allocates, so the borrowed keys and values stay alive.
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t at = 0;
    while (PyDict_Next(dict, &at, &key, &value)) {
        if (!plain_text(key)) return false;
        if (PyUnicode_CheckExact(value)) {
            if (!plain_text(value)) return false;
        } else if (PyLong_CheckExact(value)) {
            int overflow = 0;
            if (PyLong_AsLongLongAndOverflow(value, &overflow) == -1 && !overflow && PyErr_Occurred())
                nb::raise_python_error();
            if (overflow) return false;
        } else if (!PyFloat_CheckExact(value) && !PyBool_Check(value) && value != Py_None) {
            return false;
        }
    }
    return true;
}
}  // namespace json
