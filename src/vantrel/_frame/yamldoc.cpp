// yamldoc.cpp: one YAML document built as PyYAML's safe loader builds it, at the C parser's speed.
//
// PyYAML's wheel carries libyaml inside its C extension. Where that extension exports libyaml's
// parser, the document is built here straight from the parser's events: no node objects, no
// resolver or constructor written in Python. Only what the safe loader builds without surprises
// is built here (plain, quoted and block scalars that resolve to null, bools, numbers and text;
// lists, mappings, anchors and aliases); anything else (a tag, a merge key, a timestamp, a
// sexagesimal number, an error of any kind, another document) is handed back to PyYAML's own
// loader over the same text, so every value and every error text stays the safe loader's own.
#include "vantrel/_frame/yamldoc.h"

#include "vantrel/_frame/recursion.h"
#include "vantrel/_frame/text.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <dlfcn.h>
#define VANTREL_YAMLDOC_NATIVE 1
#endif

namespace yamldoc {
namespace {
// ---- libyaml's parser, as its ABI lays it out ------------------------------------------------------

/// A place in the text, counted from 0.
struct Mark {
    size_t index, line, column;
};

enum EventType : int { stream_start = 1, stream_end, document_start, document_end, alias, scalar, sequence_start,
                       sequence_end, mapping_start, mapping_end };

/// One parser event; only the fields read here are named.
struct Event {
    int type;
    union {
        struct {
            unsigned char* anchor;
        } alias;
        struct {
            unsigned char* anchor;
            unsigned char* tag;
            unsigned char* value;
            size_t length;
            int plain_implicit;
            int quoted_implicit;
            int style;
        } scalar;
        struct {
            unsigned char* anchor;
            unsigned char* tag;
            int implicit;
            int style;
        } collection;
        // The largest member (a document start's version and tag directives), for the size.
        struct {
            void* version;
            void* start;
            void* end;
            int implicit;
        } document;
    } data;
    Mark start_mark, end_mark;
};

/// The parser state is opaque here: libyaml's own is well under this size on every platform.
constexpr size_t parser_bytes = 4096;
constexpr int utf8_encoding = 1;

struct Library {
    int (*initialize)(void*) = nullptr;
    void (*remove)(void*) = nullptr;
    void (*set_input)(void*, const unsigned char*, size_t) = nullptr;
    void (*set_encoding)(void*, int) = nullptr;
    int (*parse)(void*, Event*) = nullptr;
    void (*release)(Event*) = nullptr;
};

/// 0 until looked for, then 1 when libyaml was found and behaves as laid out above, 2 when not.
std::atomic<int> found{0};
Library lib;

/// One parse of a UTF-8 text, releasing the parser and the last event however it ends.
class Parser {
  public:
    explicit Parser(std::string_view utf8) : state_(new std::max_align_t[parser_bytes / sizeof(std::max_align_t)]) {
        ready_ = lib.initialize(state_.get()) == 1;
        if (!ready_) return;
        lib.set_input(state_.get(), reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size());
        lib.set_encoding(state_.get(), utf8_encoding);
    }
    ~Parser() {
        drop();
        if (ready_) lib.remove(state_.get());
    }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;
    /// The next event, or null when the parser failed.
    const Event* next() {
        drop();
        if (!ready_ || lib.parse(state_.get(), &event_) != 1) return nullptr;
        held_ = true;
        return &event_;
    }

  private:
    void drop() {
        if (held_) lib.release(&event_);
        held_ = false;
    }
    std::unique_ptr<std::max_align_t[]> state_;
    Event event_{};
    bool ready_ = false, held_ = false;
};

#ifdef VANTREL_YAMLDOC_NATIVE
/// The events of a small document, checked field by field before any real text is parsed, so a
/// libyaml laid out otherwise is never read.
bool behaves() {
    Parser parser("a: [1]\n");
    struct Expected {
        int type;
        const char* value;
        size_t index;
    };
    const Expected expected[] = {{stream_start, nullptr, 0},  {document_start, nullptr, 0}, {mapping_start, nullptr, 0},
                                 {scalar, "a", 0},            {sequence_start, nullptr, 3}, {scalar, "1", 4},
                                 {sequence_end, nullptr, 5},  {mapping_end, nullptr, 7},    {document_end, nullptr, 7},
                                 {stream_end, nullptr, 7}};
    for (const Expected& want : expected) {
        const Event* event = parser.next();
        if (!event || event->type != want.type || event->start_mark.index != want.index) return false;
        if (want.value) {
            const auto& s = event->data.scalar;
            if (s.length != 1 || !s.value || s.value[0] != want.value[0] || s.anchor || s.tag || s.plain_implicit != 1 ||
                s.quoted_implicit != 0 || s.style != 1)
                return false;
        }
    }
    return true;
}

/// The file of PyYAML's C extension, found without importing PyYAML: its Python layer is a
/// megabyte that a document built here never needs. None where there is no such extension.
nb::object extension_file() {
    PyObject* loaded = nullptr;
    if (PyDict_GetItemStringRef(PyImport_GetModuleDict(), "yaml._yaml", &loaded) < 0) PyErr_Clear();
    if (loaded) return nb::getattr(nb::steal(loaded), "__file__", nb::none());
    try {
        nb::object spec = nb::module_::import_("importlib.util").attr("find_spec")("yaml");
        nb::object folders = spec.is_none() ? nb::none() : nb::getattr(spec, "submodule_search_locations", nb::none());
        if (folders.is_none()) return nb::none();
        nb::module_ machinery = nb::module_::import_("importlib.machinery");
        nb::object found = machinery.attr("PathFinder").attr("find_spec")("_yaml", folders);
        if (found.is_none() || !nb::isinstance(nb::getattr(found, "loader", nb::none()), machinery.attr("ExtensionFileLoader")))
            return nb::none();
        return nb::getattr(found, "origin", nb::none());
    } catch (nb::python_error&) {
        return nb::none();  // a PyYAML the finders cannot place is PyYAML's to read
    }
}

#endif

/// Finds libyaml in PyYAML's C extension, once per process. The extension is opened as a library,
/// not imported: the import system opens the same file again, and gets the same library, if
/// PyYAML is imported later.
bool available() {
    int known = found.load(std::memory_order_acquire);
    if (known) return known == 1;
    bool ok = false;
#ifdef VANTREL_YAMLDOC_NATIVE
    nb::object file = extension_file();
    // Finding the file runs interpreter code, where another thread may have got here and done the
    // rest; the rest runs none, so no other thread sees the library half filled in.
    if (int settled = found.load(std::memory_order_acquire)) return settled == 1;
    const char* version = nullptr;
    if (text::is_text(file)) {
        const char* path = PyUnicode_AsUTF8AndSize(file.ptr(), nullptr);
        if (!path) PyErr_Clear();
        // Kept open for the process, as the import system keeps every extension it opens.
        void* handle = path ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
        auto symbol = [&](auto& slot, const char* name) {
            slot = handle ? reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(handle, name)) : nullptr;
            return slot != nullptr;
        };
        const char* (*version_of)() = nullptr;
        ok = symbol(lib.initialize, "yaml_parser_initialize") && symbol(lib.remove, "yaml_parser_delete") &&
             symbol(lib.set_input, "yaml_parser_set_input_string") &&
             symbol(lib.set_encoding, "yaml_parser_set_encoding") && symbol(lib.parse, "yaml_parser_parse") &&
             symbol(lib.release, "yaml_event_delete") && symbol(version_of, "yaml_get_version_string");
        if (ok) version = version_of();
    }
    // The layout above is libyaml 0.2's; another version is left to PyYAML.
    ok = ok && version && std::string_view(version).starts_with("0.2.") && behaves();
#endif
    found.store(ok ? 1 : 2, std::memory_order_release);
    return ok;
}

/// PyYAML, imported the first time a document needs it.
nb::module_ pyyaml() { return nb::module_::import_("yaml"); }

/// The safe constructor's one nan, which every `.nan` of every document is, so that documents
/// compare as PyYAML's do; null (the document is then PyYAML's to build) where it is no float.
PyObject* safe_nan() {
    static std::atomic<PyObject*> nan{nullptr};
    if (PyObject* known = nan.load(std::memory_order_acquire)) return known;
    nb::object value;
    try {
        value = pyyaml().attr("constructor").attr("SafeConstructor").attr("nan_value");
    } catch (nb::python_error&) {
        return nullptr;
    }
    if (!PyFloat_Check(value.ptr())) return nullptr;
    PyObject* expected = nullptr;
    if (nan.compare_exchange_strong(expected, value.ptr(), std::memory_order_acq_rel)) return value.release().ptr();
    return expected;
}

// ---- the safe loader's implicit types --------------------------------------------------------------

/// What a plain scalar resolves to. `other` is what is left to PyYAML.
enum class Kind : char { text = 's', null = 'n', boolean = 'b', integer = 'i', real = 'f', other = '?' };

bool digit(char c) { return c >= '0' && c <= '9'; }
bool hex(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

/// Counts the characters from `i` on that `accept` takes.
template <typename Accept> size_t run(std::string_view s, size_t i, Accept accept) {
    size_t j = i;
    while (j < s.size() && accept(s[j])) ++j;
    return j - i;
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
    for (std::string_view w : words)
        if (s == w) return true;
    return false;
}

/// The safe loader's integer forms: binary, octal, decimal, hexadecimal (sexagesimal is `other`).
bool integer_form(std::string_view s) {
    size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    std::string_view body = s.substr(i);
    auto digits_ = [](char c) { return digit(c) || c == '_'; };
    if (body.starts_with("0b")) return body.size() > 2 && run(body, 2, [](char c) { return c == '0' || c == '1' || c == '_'; }) == body.size() - 2;
    if (body.starts_with("0x")) return body.size() > 2 && run(body, 2, [](char c) { return hex(c) || c == '_'; }) == body.size() - 2;
    if (body == "0") return true;
    if (body.starts_with("0"))
        return body.size() > 1 && run(body, 1, [](char c) { return (c >= '0' && c <= '7') || c == '_'; }) == body.size() - 1;
    return !body.empty() && body[0] >= '1' && body[0] <= '9' && run(body, 1, digits_) == body.size() - 1;
}

/// An exponent with its sign, as the safe loader requires one: `e+5`, never `e5`.
size_t exponent(std::string_view s, size_t i) {
    if (i + 2 >= s.size() || (s[i] != 'e' && s[i] != 'E') || (s[i + 1] != '-' && s[i + 1] != '+')) return 0;
    size_t n = run(s, i + 2, digit);
    return n ? n + 2 : 0;
}

/// The safe loader's float forms: `1.5`, `1.`, `.5`, each with an optional signed exponent, and
/// infinities and nan (sexagesimal is `other`).
bool real_form(std::string_view s) {
    auto digits_ = [](char c) { return digit(c) || c == '_'; };
    size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    std::string_view body = s.substr(i);
    if (one_of(body, {".inf", ".Inf", ".INF"})) return true;
    if (one_of(s, {".nan", ".NaN", ".NAN"})) return true;
    size_t j = 0;
    if (!body.empty() && digit(body[0])) {
        j = 1 + run(body, 1, digits_);
        if (j >= body.size() || body[j] != '.') return false;
        j += 1 + run(body, j + 1, digits_);
    } else {
        if (i != 0 || body.size() < 2 || body[0] != '.' || !digit(body[1])) return false;
        j = 2 + run(body, 2, digits_);
    }
    j += exponent(body, j);
    return j == body.size();
}

/// Forms that the safe loader resolves to types left to PyYAML: sexagesimal numbers, timestamps,
/// merge keys and the value and yaml tags. A generous test: whatever could be one is handed over.
bool special_form(std::string_view s) {
    if (s == "<<" || s == "=" || s == "!" || s == "&" || s == "*") return true;
    if (s.empty() || !(digit(s[0]) || s[0] == '-' || s[0] == '+')) return false;
    return s.find(':') != std::string_view::npos || (s.size() >= 8 && digit(s[0]) && s[4] == '-');
}

/// The tag a plain scalar resolves to, exactly as the safe loader's resolver chooses it.
Kind resolve(std::string_view s) {
    if (!s.empty() && s.back() == '\n') return Kind::other;
    if (one_of(s, {"", "~", "null", "Null", "NULL"})) return Kind::null;
    if (one_of(s, {"yes", "Yes", "YES", "no", "No", "NO", "true", "True", "TRUE", "false", "False", "FALSE", "on", "On",
                   "ON", "off", "Off", "OFF"}))
        return Kind::boolean;
    if (special_form(s)) return Kind::other;
    if (integer_form(s)) return Kind::integer;
    if (real_form(s)) return Kind::real;
    return Kind::text;
}

/// `s` without its underscores.
std::string plain_digits(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (c != '_') out.push_back(c);
    return out;
}

/// The value of a plain scalar of kind `kind`, as the safe constructor makes it; empty where it
/// would raise, for PyYAML to raise it.
nb::object construct(Kind kind, std::string_view s) {
    switch (kind) {
    case Kind::null: return nb::none();
    case Kind::boolean: {
        char c = s[0] | 0x20;
        return nb::bool_(c == 'y' || c == 't' || (c == 'o' && (s[1] | 0x20) == 'n'));
    }
    case Kind::integer: {
        std::string digits = plain_digits(s);
        bool negative = digits[0] == '-';
        std::string_view body(digits);
        if (body[0] == '-' || body[0] == '+') body.remove_prefix(1);
        int base = 10;
        if (body.starts_with("0b")) base = 2, body.remove_prefix(2);
        else if (body.starts_with("0x")) base = 16, body.remove_prefix(2);
        else if (body.size() > 1 && body[0] == '0') base = 8;
        if (body.empty()) return {};
        if (body == "0") return nb::int_(0);
        long long small = 0;
        auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), small, base);
        if (error == std::errc() && end == body.data() + body.size()) return nb::int_(negative ? -small : small);
        std::string whole(body);
        PyObject* value = PyLong_FromString(whole.c_str(), nullptr, base);
        if (!value) return PyErr_Clear(), nb::object();
        nb::object number = nb::steal(value);
        if (!negative) return number;
        PyObject* opposite = PyNumber_Negative(number.ptr());
        if (!opposite) return PyErr_Clear(), nb::object();
        return nb::steal(opposite);
    }
    case Kind::real: {
        std::string digits = plain_digits(s);
        for (char& c : digits) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        double sign = digits[0] == '-' ? -1.0 : 1.0;
        std::string_view body(digits);
        if (body[0] == '-' || body[0] == '+') body.remove_prefix(1);
        if (body == ".inf") return nb::float_(sign * HUGE_VAL);
        if (body == ".nan") {
            PyObject* nan = safe_nan();
            return nan ? nb::borrow(nan) : nb::object();
        }
        std::string whole(body);
        char* end = nullptr;
        double value = PyOS_string_to_double(whole.c_str(), &end, nullptr);
        if (value == -1.0 && PyErr_Occurred()) return PyErr_Clear(), nb::object();
        if (end != whole.c_str() + whole.size()) return {};
        return nb::float_(sign * value);
    }
    default: return {};
    }
}

// ---- the document ----------------------------------------------------------------------------------

/// Beyond this nesting the text is handed to PyYAML, whose own limits then decide.
constexpr size_t deepest = 100;

/// What a key needs for the repeated-key notes: its resolved kind, its text and its line.
struct KeyNote {
    Kind kind = Kind::other;
    std::string_view text;
    size_t line = 0;
};

struct Anchored {
    nb::object value;
    bool scalar = false;
    std::string text;
    Kind kind = Kind::other;
    size_t line = 0;
};

struct Level {
    nb::object container;
    bool mapping = false;
    nb::object key;
    size_t group = 0;
    std::unordered_map<std::string, size_t> first;
};

struct Repeat {
    std::string key;
    size_t line, first;
};

/// Builds the document from the events of `utf8`; empty when it is left to PyYAML.
std::optional<nb::object> build(std::string_view utf8, bool noting, std::vector<std::vector<Repeat>>& groups) {
    Parser parser(utf8);
    const Event* event = parser.next();
    if (!event || event->type != stream_start) return std::nullopt;
    event = parser.next();
    if (!event) return std::nullopt;
    if (event->type == stream_end) return nb::object(nb::none());
    if (event->type != document_start) return std::nullopt;

    std::vector<Level> stack;
    std::unordered_map<std::string, Anchored> anchors;
    nb::object root;
    // Puts `value` where the open collection expects it: an item, a key or a key's value.
    auto place = [&](nb::object value, const KeyNote* note) -> bool {
        if (stack.empty()) {
            root = std::move(value);
            return true;
        }
        Level& top = stack.back();
        if (!top.mapping) return PyList_Append(top.container.ptr(), value.ptr()) == 0 || (PyErr_Clear(), false);
        if (!top.key.is_valid()) {
            // A list or mapping as a key is the safe loader's "found unhashable key".
            if (PyList_Check(value.ptr()) || PyDict_Check(value.ptr())) return false;
            top.key = std::move(value);
            if (noting && note) {
                std::string ident(1, static_cast<char>(note->kind));
                ident.append(note->text);
                auto [at, fresh] = top.first.try_emplace(std::move(ident), note->line + 1);
                if (!fresh) groups[top.group].push_back({std::string(note->text), note->line + 1, at->second});
            }
            return true;
        }
        bool ok = PyDict_SetItem(top.container.ptr(), top.key.ptr(), value.ptr()) == 0;
        top.key = nb::object();
        return ok || (PyErr_Clear(), false);
    };
    // Records an anchor; a second anchor of the same name is left to PyYAML.
    auto anchor = [&](const unsigned char* name, const nb::object& value, const KeyNote* note) -> bool {
        if (!name) return true;
        Anchored entry;
        entry.value = value;
        if (note) entry.scalar = true, entry.text = std::string(note->text), entry.kind = note->kind, entry.line = note->line;
        return anchors.try_emplace(reinterpret_cast<const char*>(name), std::move(entry)).second;
    };

    for (;;) {
        event = parser.next();
        if (!event) return std::nullopt;
        switch (event->type) {
        case scalar: {
            const auto& s = event->data.scalar;
            if (s.tag) return std::nullopt;
            std::string_view raw(reinterpret_cast<const char*>(s.value), s.length);
            Kind kind = s.plain_implicit == 1 ? resolve(raw) : Kind::text;
            if (kind == Kind::other) return std::nullopt;
            nb::object value;
            if (kind == Kind::text) {
                PyObject* made = PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "strict");
                if (!made) return PyErr_Clear(), std::nullopt;
                value = nb::steal(made);
            } else {
                value = construct(kind, raw);
                if (!value.is_valid()) return std::nullopt;
            }
            KeyNote note{kind, raw, event->start_mark.line};
            if (!anchor(s.anchor, value, &note) || !place(std::move(value), &note)) return std::nullopt;
            break;
        }
        case sequence_start:
        case mapping_start: {
            const auto& c = event->data.collection;
            if (c.tag || stack.size() >= deepest) return std::nullopt;
            bool mapping = event->type == mapping_start;
            nb::object container = mapping ? nb::object(nb::dict()) : nb::object(nb::list());
            if (!anchor(c.anchor, container, nullptr) || !place(container, nullptr)) return std::nullopt;
            Level level;
            level.container = container;
            level.mapping = mapping;
            if (mapping && noting) {
                level.group = groups.size();
                groups.emplace_back();
            }
            stack.push_back(std::move(level));
            break;
        }
        case sequence_end:
        case mapping_end:
            if (stack.empty()) return std::nullopt;
            stack.pop_back();
            break;
        case alias: {
            auto at = anchors.find(reinterpret_cast<const char*>(event->data.alias.anchor));
            if (at == anchors.end()) return std::nullopt;
            const Anchored& entry = at->second;
            KeyNote note{entry.kind, entry.text, entry.line};
            if (!place(entry.value, entry.scalar ? &note : nullptr)) return std::nullopt;
            break;
        }
        case document_end: {
            if (!stack.empty() || !root.is_valid()) return std::nullopt;
            event = parser.next();
            if (!event || event->type != stream_end) return std::nullopt;
            return root;
        }
        default: return std::nullopt;
        }
    }
}

/// The UTF-8 bytes that PyYAML's C parser reads for `source`: a str's own encoding, never bytes
/// (which it decodes by their mark).
std::optional<std::string_view> utf8_of(nb::handle source) {
    if (!PyUnicode_Check(source.ptr())) return std::nullopt;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(source.ptr(), &size);
    if (!data) return PyErr_Clear(), std::nullopt;
    return std::string_view(data, static_cast<size_t>(size));
}

/// The safe loader's own reading, through PyYAML: the C one when PyYAML was built with it.
nb::object load_by_pyyaml(nb::handle source, nb::handle repeated) {
    nb::module_ yaml = pyyaml();
    nb::object loader = nb::getattr(yaml, "CSafeLoader", yaml.attr("SafeLoader"))(source);
    nb::object document;
    try {
        nb::object node = loader.attr("get_single_node")();
        if (!repeated.is_none() && !node.is_none()) note_repeats(node, nb::borrow<nb::list>(repeated));
        document = node.is_none() ? nb::none() : loader.attr("construct_document")(node);
    } catch (...) {
        loader.attr("dispose")();
        throw;
    }
    loader.attr("dispose")();
    return document;
}

/// The tag of YAML's merge key (`<<`), which joins mappings rather than repeating a key.
constexpr std::string_view merge_tag = "tag:yaml.org,2002:merge";
}  // namespace

nb::object load(nb::handle source, nb::handle repeated) {
    bool noting = !repeated.is_none();
    if (noting && !nb::isinstance<nb::list>(repeated)) throw nb::type_error("'repeated' must be a list");
    std::optional<std::string_view> utf8 = utf8_of(source);
    if (utf8 && available()) {
        std::vector<std::vector<Repeat>> groups;
        if (std::optional<nb::object> document = build(*utf8, noting, groups)) {
            nb::list out = nb::borrow<nb::list>(repeated);
            for (const auto& group : groups)
                for (const Repeat& r : group) out.append(nb::make_tuple(text::from(r.key), r.line, r.first));
            return *document;
        }
    }
    return load_by_pyyaml(source, repeated);
}

/// Adds to `repeated` a (key, line, first line) triple for every key that a mapping of the composed
/// document gives twice: YAML keeps only the last, so whatever stands under the first would be lost
/// without a word. Nodes are visited in document order, each once however often aliases repeat it.
void note_repeats(nb::handle root, nb::list repeated) {
    nb::module_ yaml = pyyaml();
    nb::object mapping_node = yaml.attr("MappingNode"), sequence_node = yaml.attr("SequenceNode");
    nb::object scalar_node = yaml.attr("ScalarNode");
    std::vector<nb::object> pending{nb::borrow(root)};
    recursion::Seen seen;
    while (!pending.empty()) {
        nb::object node = std::move(pending.back());
        pending.pop_back();
        if (!seen.first(node)) continue;
        const bool mapping = nb::isinstance(node, mapping_node);
        if (!mapping && !nb::isinstance(node, sequence_node)) continue;
        nb::list children(node.attr("value"));
        if (mapping) {
            nb::dict first;
            for (nb::handle pair : children) {
                nb::object key = pair[0];
                if (!nb::isinstance(key, scalar_node) || text::equal(key.attr("tag"), merge_tag)) continue;
                nb::object ident = nb::make_tuple(key.attr("tag"), key.attr("value"));
                nb::object line = nb::int_(key.attr("start_mark").attr("line")) + nb::int_(1);
                if (first.contains(ident)) repeated.append(nb::make_tuple(key.attr("value"), line, first[ident]));
                else first[ident] = line;
            }
        }
        for (size_t i = children.size(); i-- > 0;) {
            nb::object child = children[i];
            if (mapping) {
                pending.push_back(child[1]);
                pending.push_back(child[0]);
            } else {
                pending.push_back(child);
            }
        }
    }
}
}  // namespace yamldoc
