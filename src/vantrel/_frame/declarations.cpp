// declarations.cpp: what a checker or injector reads from its parameter mapping, declared once.
#include "vantrel/_frame/declarations.h"

#include "vantrel/_frame/capi.h"
#include "vantrel/_frame/classes.h"
#include "vantrel/_frame/params.h"
#include "vantrel/_frame/text.h"

namespace declarations {
namespace {
/// The kind names, in the order of `Kind`: those of `vantrel.registry.KINDS`.
constexpr const char* kind_names[] = {"text",    "texts", "integer", "number", "truth",
                                      "mapping", "weights", "rules", "agent",  "schema"};

const char* name_of(Kind kind) { return kind_names[static_cast<size_t>(kind)]; }

/// What a value of `kind` must be, as the refusal says it.
const char* expected(Kind kind) {
    switch (kind) {
        case Kind::text: return "a text";
        case Kind::texts: return "a list of texts";
        case Kind::integer: return "an integer";
        case Kind::number: return "a number";
        case Kind::truth: return "true or false";
        case Kind::mapping: return "a mapping";
        case Kind::weights: return "a mapping of numbers";
        case Kind::rules: return "a list of mappings";
        case Kind::agent: return "an agent name (a text)";
        case Kind::schema: return "a mapping (a JSON schema)";
    }
    return "";
}

/// Longest repr shown in a refusal: enough to recognise the value, never a screenful.
constexpr Py_ssize_t shown_length = 60;

/// "str 'deploy'": the value's type and its repr, cut; "None" for None.
nb::object shown(nb::handle value) {
    if (value.is_none()) return text::from("None");
    nb::object type_name = text::from(Py_TYPE(value.ptr())->tp_name);
    nb::object repr;
    try {
        repr = nb::repr(value);
    } catch (nb::python_error&) {
        return type_name;  // a repr that fails must not hide the refusal itself
    }
    if (text::length(repr) > shown_length) repr = text::concat({text::head(repr, shown_length), text::from("...")});
    return text::concat({type_name, text::from(" "), repr});
}

[[noreturn]] void refuse(PyObject* error, nb::handle owner, const std::string& where, const std::string& wanted,
                         nb::handle value) {
    classes::raise(error, text::compose("{}: {} must be {}, got {}",
                                        {owner, text::from(where), text::from(wanted), shown(value)}));
}

bool is_text(nb::handle value) { return PyUnicode_Check(value.ptr()); }
bool is_list(nb::handle value) { return PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()); }
bool is_integer(nb::handle value) { return PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr()); }
bool is_number(nb::handle value) { return is_integer(value) || PyFloat_Check(value.ptr()); }
/// A dict, or any other object that reads like one (it has `items`), as the modules read mappings.
bool is_mapping(nb::handle value) {
    if (PyDict_Check(value.ptr())) return true;
    if (is_text(value) || is_list(value)) return false;
    int has = PyObject_HasAttrStringWithError(value.ptr(), "items");
    if (has < 0) nb::raise_python_error();
    return has == 1;
}

/// The items of a list or tuple, as the check's own list.
nb::list items_of(nb::handle sequence) { return nb::borrow<nb::list>(capi::own_list(PySequence_List(sequence.ptr()))); }

std::string quoted(const char* name) { return std::string("'") + name + "'"; }

// The texts of a refusal are made only when a value is refused: a call whose values are right
// pays for a few type tests and nothing else.

std::string where(const Param& p) { return "parameter " + quoted(p.name); }
std::string entry(const Param& p, size_t at) { return where(p) + " entry " + std::to_string(at); }
std::string wanted(const Param& p) { return std::string(expected(p.kind)) + (p.none_ok ? " or none" : ""); }

/// The index of the first item of a list or tuple that is not a text (1-based), or 0.
size_t first_not_text(nb::handle sequence) {
    size_t at = 0;
    for (nb::handle item : items_of(sequence)) {
        ++at;
        if (!is_text(item)) return at;
    }
    return 0;
}

/// One value of a rule entry. Texts and agent names may be None, which every rule reads as not given.
bool key_fits(const Key& key, nb::handle value) {
    switch (key.kind) {
        case Kind::text:
        case Kind::agent: return value.is_none() || is_text(value);
        case Kind::texts: return is_list(value) && first_not_text(value) == 0;
        case Kind::number: return is_number(value);
        default: return true;
    }
}

/// A weight: a number, or a text that the interpreter's float conversion reads as one.
void check_weight(nb::handle owner, const Param& p, const Key& key, nb::handle value) {
    static const char* want = "a number or a text that spells one";
    if (is_number(value)) return;
    const std::string place = where(p) + " key " + quoted(key.name);
    if (!is_text(value)) refuse(PyExc_TypeError, owner, place, want, value);
    PyObject* read = PyFloat_FromString(value.ptr());
    if (read) {
        Py_DECREF(read);
        return;
    }
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) nb::raise_python_error();
    PyErr_Clear();
    refuse(PyExc_ValueError, owner, place, want, value);
}

void check_value(const Param& p, nb::handle owner, nb::handle value) {
    if (value.is_none()) {
        if (p.none_ok || p.any_truth) return;
        refuse(PyExc_TypeError, owner, where(p), wanted(p), value);
    }
    bool fits = true;
    switch (p.kind) {
        case Kind::text:
        case Kind::agent: fits = is_text(value); break;
        case Kind::integer: fits = is_integer(value); break;
        case Kind::number: fits = is_number(value); break;
        case Kind::truth: fits = p.any_truth || PyBool_Check(value.ptr()); break;
        case Kind::mapping:
        case Kind::schema: fits = is_mapping(value); break;
        case Kind::texts:
            if (!(fits = is_list(value))) break;
            if (size_t at = first_not_text(value))
                refuse(PyExc_TypeError, owner, where(p) + " item " + std::to_string(at), "a text", nb::object(items_of(value)[at - 1]));
            return;
        case Kind::weights:
            if (!(fits = is_mapping(value))) break;
            for (const Key& key : p.keys)
                if (nb::object weight = params::find(value, key.name); weight.is_valid()) check_weight(owner, p, key, weight);
            return;
        case Kind::rules: {
            if (!(fits = is_list(value))) break;
            size_t at = 0;
            for (nb::handle rule : items_of(value)) {
                ++at;
                if (!is_mapping(rule)) refuse(PyExc_TypeError, owner, entry(p, at), "a mapping", rule);
                for (const Key& key : p.keys) {
                    nb::object found = params::find(rule, key.name);
                    if (!found.is_valid() || key_fits(key, found)) continue;
                    const std::string place = entry(p, at) + " key " + quoted(key.name);
                    if (key.kind == Kind::texts && is_list(found)) {
                        size_t item = first_not_text(found);
                        refuse(PyExc_TypeError, owner, place + " item " + std::to_string(item), "a text",
                               nb::object(items_of(found)[item - 1]));
                    }
                    const bool may_be_none = key.kind == Kind::text || key.kind == Kind::agent;
                    refuse(PyExc_TypeError, owner, place, std::string(expected(key.kind)) + (may_be_none ? " or none" : ""),
                           found);
                }
            }
            return;
        }
    }
    if (!fits) refuse(PyExc_TypeError, owner, where(p), wanted(p), value);
}

/// The Python value of a default.
nb::object value_of(const Default& d) {
    switch (d.tag) {
        case Default::Tag::none: return nb::none();
        case Default::Tag::integer: return nb::int_(d.integer);
        case Default::Tag::number: return nb::float_(d.number);
        case Default::Tag::truth: return nb::bool_(d.integer != 0);
        case Default::Tag::text: return text::from(d.text);
        case Default::Tag::table: return params::list_of(d.table);
        case Default::Tag::empty_list: return nb::list();
        case Default::Tag::empty_mapping: return nb::dict();
    }
    return nb::none();
}

nb::tuple names_of(std::span<const Key> keys, bool agents_only) {
    nb::list out;
    for (const Key& key : keys)
        if (!agents_only || key.kind == Kind::agent) out.append(text::from(key.name));
    return nb::tuple(out);
}

nb::tuple texts_of(std::span<const char* const> names) {
    nb::list out;
    for (const char* name : names) out.append(text::from(name));
    return nb::tuple(out);
}

std::string utf8(nb::handle value) { return nb::str(value).c_str(); }

/// "    name (kind, default X): meaning", then the keys of a rule entry or weights mapping.
std::string line_of(const Param& p) {
    std::string out = std::string("    ") + p.name + " (" + name_of(p.kind);
    if (p.none_ok) out += " or none";
    if (p.fallback.tag != Default::Tag::none) out += ", default " + utf8(nb::repr(value_of(p.fallback)));
    out += "): ";
    out += p.meaning;
    out += "\n";
    // One line per key, so that a reader (and the README's table) can take each key's kind and note.
    for (const Key& key : p.keys) {
        out += std::string("        - ") + key.name + " (" + name_of(key.kind);
        if (key.note) out += std::string(", ") + key.note;
        out += ")\n";
    }
    if (!p.required.empty()) {
        out += "        each entry needs ";
        for (size_t i = 0; i < p.required.size(); ++i) {
            std::string need = p.required[i];
            for (size_t bar; (bar = need.find('|')) != std::string::npos;) need.replace(bar, 1, " or ");
            out += (i ? ", " : "") + need;
        }
        out += "\n";
    }
    return out;
}
}  // namespace

void check(Table table, nb::handle owner, nb::handle params) {
    for (const Param& p : table)
        if (nb::object value = params::find(params, p.name); value.is_valid()) check_value(p, owner, value);
}

nb::tuple records(Table table) {
    nb::object record = classes::import_name("vantrel.registry", "Param");
    nb::list out;
    for (const Param& p : table)
        out.append(record(text::from(p.name), text::from(name_of(p.kind)), value_of(p.fallback), text::from(p.meaning),
                          names_of(p.keys, false), texts_of(p.required), names_of(p.keys, true)));
    return nb::tuple(out);
}

std::string document(std::string_view intro, Table table, std::string_view example) {
    std::string out(intro);
    if (!table.empty()) {
        out += "\n\nParams:\n";
        for (const Param& p : table) out += line_of(p);
    }
    if (!example.empty()) {
        out += table.empty() ? "\n\n" : "\n";
        out += example;
    }
    return out;
}

std::string module_document(std::string_view role, const char* cls, const char* key, std::string_view doc) {
    return std::string(role) + " '" + key + "' (class " + cls + ").\n\n" + std::string(doc);
}
}  // namespace declarations
