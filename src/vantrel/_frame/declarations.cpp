// declarations.cpp: what a checker or injector reads from its parameter mapping, declared once.
#include "vantrel/_frame/declarations.h"

#include <algorithm>
#include <cmath>

#include "vantrel/_frame/capi.h"
#include "vantrel/_frame/classes.h"
#include "vantrel/_frame/params.h"
#include "vantrel/_frame/text.h"

namespace declarations {
namespace {

/// The kind's name, read from `vantrel.registry.KINDS`, which lists them in the order of `Kind`.
/// Only documentation and parameter records need it, once when a module is imported.
std::string name_of(Kind kind) {
    nb::tuple names = nb::borrow<nb::tuple>(classes::import_name("vantrel.registry", "KINDS"));
    size_t index = static_cast<size_t>(kind);
    if (names.size() != kind_count || !text::is_text(names[index]))
        classes::raise(PyExc_SystemError, "vantrel.registry.KINDS does not list the parameter kinds of this build");
    return nb::str(names[index]).c_str();
}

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
    text::Head repr;
    try {
        // Only the shown start is written: a value that aliases repeat has a whole text too long to make.
        repr = text::repr_head(value, shown_length);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return type_name;  // a repr that fails (an int of too many digits) must not hide the refusal itself
    }
    if (repr.cut) return text::concat({type_name, text::from(" "), repr.text, text::from("...")});
    return text::concat({type_name, text::from(" "), repr.text});
}

bool is_text(nb::handle value) { return PyUnicode_Check(value.ptr()); }
bool is_empty_text(nb::handle value) { return is_text(value) && PyUnicode_GET_LENGTH(value.ptr()) == 0; }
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

constexpr double unbounded = std::numeric_limits<double>::infinity();

/// A limit as a reader writes it: 1, 0.5, 3600000.
std::string number_text(double x) {
    if (x == std::floor(x) && std::fabs(x) < 1e15) return std::to_string(static_cast<long long>(x));
    std::string out = std::to_string(x);
    out.erase(out.find_last_not_of('0') + 1);
    return out;
}

/// ", at least 1", ", 0 to 3600000", ", not empty": the limits as the documentation states them.
std::string limits_text(Kind kind, const Limits& l) {
    std::string out;
    const bool low = l.least > -unbounded, high = l.most < unbounded;
    if (low && high) out += ", " + number_text(l.least) + " to " + number_text(l.most);
    else if (low) out += ", at least " + number_text(l.least);
    else if (high) out += ", at most " + number_text(l.most);
    if (l.filled) out += kind == Kind::texts ? ", no empty text" : ", not empty";
    return out;
}

/// "an integer of at least 1", "a number from 0 to 3600000", "a finite number".
std::string wanted_number(Kind kind, const Limits& l) {
    const bool low = l.least > -unbounded, high = l.most < unbounded;
    std::string out = kind == Kind::integer ? "an integer" : low || high ? "a number" : "a finite number";
    if (low && high) out += " from " + number_text(l.least) + " to " + number_text(l.most);
    else if (low) out += " of at least " + number_text(l.least);
    else if (high) out += " of at most " + number_text(l.most);
    return out;
}

/// The value of an int or float as a double; false for an int too large for one.
bool as_double(nb::handle value, double& out) {
    if (PyFloat_Check(value.ptr())) {
        out = PyFloat_AS_DOUBLE(value.ptr());
        return true;
    }
    out = PyLong_AsDouble(value.ptr());
    if (out == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) nb::raise_python_error();
        PyErr_Clear();
        return false;
    }
    return true;
}

bool within(double x, const Limits& l) { return std::isfinite(x) && x >= l.least && x <= l.most; }

/// A number in a scenario: finite and within the limits.
void check_limits(Findings& f, Kind kind, const Limits& l, const std::string& where, nb::handle value) {
    if (!f.scenario()) return;
    double x = 0;
    if (!as_double(value, x)) f.refuse(PyExc_ValueError, where, wanted_number(kind, l) + " that a float can hold", value);
    else if (!within(x, l)) f.refuse(PyExc_ValueError, where, wanted_number(kind, l), value);
}

constexpr const char* non_empty = "a non-empty text (the empty text is in every message)";

/// A text in a scenario: not empty where the limits say so.
void check_filled(Findings& f, const Limits& l, const std::string& where, nb::handle value) {
    if (f.scenario() && l.filled && is_empty_text(value)) f.refuse(PyExc_ValueError, where, non_empty, value);
}

/// The items of a list of texts: each a text, and in a scenario not empty where the limits say so.
void check_texts(Findings& f, const Limits& l, const std::string& where, nb::handle sequence) {
    size_t at = 0;
    for (nb::handle item : items_of(sequence)) {
        const std::string place = where + " item " + std::to_string(++at);
        if (!is_text(item)) return f.refuse(PyExc_TypeError, place, "a text", item);
        if (f.scenario() && l.filled && is_empty_text(item)) return f.refuse(PyExc_ValueError, place, non_empty, item);
    }
}

std::string where(const Param& p) { return "parameter " + quoted(p.name); }
std::string entry(const Param& p, size_t at) { return where(p) + " entry " + std::to_string(at); }
/// What the parameter must be: in a scenario with its limits, in a direct call its kind alone.
std::string wanted(const Param& p, const Findings& f) {
    std::string out = expected(p.kind);
    if (f.scenario() && (p.kind == Kind::integer || p.kind == Kind::number)) out = wanted_number(p.kind, p.limits);
    return out + (p.none_ok ? " or none" : "");
}

/// A weight: a number, or a text that the interpreter's float conversion reads as one.
void check_weight(Findings& f, const std::string& place, const Key& key, nb::handle value) {
    static const std::string want = "a number or a text that spells one";
    if (is_number(value)) return check_limits(f, Kind::number, key.limits, place, value);
    if (!is_text(value)) return f.refuse(PyExc_TypeError, place, want, value);
    PyObject* read = PyFloat_FromString(value.ptr());
    if (!read) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) nb::raise_python_error();
        PyErr_Clear();
        return f.refuse(PyExc_ValueError, place, want, value);
    }
    nb::object number = nb::steal(read);
    if (f.scenario() && !within(PyFloat_AS_DOUBLE(read), key.limits))
        f.refuse(PyExc_ValueError, place, wanted_number(Kind::number, key.limits) + " (or a text that spells one)", value);
}

/// One value of a rule entry. Texts and agent names may be None, which every rule reads as not given.
void check_key(Findings& f, const Key& key, const std::string& place, nb::handle value) {
    switch (key.kind) {
        case Kind::text:
        case Kind::agent:
            if (value.is_none()) return;
            if (!is_text(value)) return f.refuse(PyExc_TypeError, place, std::string(expected(key.kind)) + " or none", value);
            return check_filled(f, key.limits, place, value);
        case Kind::texts:
            if (!is_list(value)) return f.refuse(PyExc_TypeError, place, expected(key.kind), value);
            return check_texts(f, key.limits, place, value);
        case Kind::number:
            if (!is_number(value)) return f.refuse(PyExc_TypeError, place, expected(key.kind), value);
            return check_limits(f, key.kind, key.limits, place, value);
        default: return;
    }
}

/// Whether `value` has the parameter's kind; what lies inside it (items, keys, entries) is checked here too.
bool check_kind(Findings& f, const Param& p, const std::string& at, nb::handle value) {
    switch (p.kind) {
        case Kind::text:
            if (!is_text(value)) return false;
            check_filled(f, p.limits, at, value);
            return true;
        case Kind::agent: return is_text(value);
        case Kind::integer:
        case Kind::number:
            if (!(p.kind == Kind::integer ? is_integer(value) : is_number(value))) return false;
            check_limits(f, p.kind, p.limits, at, value);
            return true;
        case Kind::truth: return p.any_truth || PyBool_Check(value.ptr());
        case Kind::mapping:
        case Kind::schema: return is_mapping(value);
        case Kind::texts:
            if (!is_list(value)) return false;
            check_texts(f, p.limits, at, value);
            return true;
        case Kind::weights:
            if (!is_mapping(value)) return false;
            for (const Key& key : p.keys)
                if (nb::object weight = params::find(value, key.name); weight.is_valid())
                    check_weight(f, at + " key " + quoted(key.name), key, weight);
            return true;
        case Kind::rules: {
            if (!is_list(value)) return false;
            size_t at_entry = 0;
            for (nb::handle rule : items_of(value)) {
                const std::string place = entry(p, ++at_entry);
                if (!is_mapping(rule)) {
                    f.refuse(PyExc_TypeError, place, "a mapping", rule);
                    continue;
                }
                for (const Key& key : p.keys)
                    if (nb::object found = params::find(rule, key.name); found.is_valid())
                        check_key(f, key, place + " key " + quoted(key.name), found);
            }
            return true;
        }
    }
    return false;
}

void check_value(Findings& f, const Param& p, nb::handle value) {
    const std::string at = where(p);
    if (value.is_none()) {
        if (!p.none_ok && !p.any_truth) f.refuse(PyExc_TypeError, at, wanted(p, f), value);
        return;
    }
    if (!check_kind(f, p, at, value)) return f.refuse(PyExc_TypeError, at, wanted(p, f), value);
    if (p.walk) p.walk(value, f, text::from(at));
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

/// A limit for `Param`: None when there is none, an int when it is whole.
nb::object limit_of(double x) {
    if (!std::isfinite(x)) return nb::none();
    if (x == std::floor(x) && std::fabs(x) < 1e15) return nb::int_(static_cast<long long>(x));
    return nb::float_(x);
}

nb::tuple names_of(std::span<const Key> keys, bool agents_only) {
    nb::list out;
    for (const Key& key : keys)
        if (!agents_only || key.kind == Kind::agent) out.append(text::from(key.name));
    return nb::tuple(out);
}

nb::tuple kinds_of(std::span<const Key> keys) {
    nb::list out;
    for (const Key& key : keys) out.append(text::from(name_of(key.kind)));
    return nb::tuple(out);
}

nb::tuple texts_of(std::span<const char* const> names) {
    nb::list out;
    for (const char* name : names) out.append(text::from(name));
    return nb::tuple(out);
}

std::string utf8(nb::handle value) { return nb::str(value).c_str(); }

/// "integer, at least 1", "text or none", "truth or any value": the values a scenario may give.
std::string form_of(const Param& p) {
    std::string out = name_of(p.kind);
    if (p.none_ok) out += " or none";
    if (p.any_truth) out += " or any value";
    return out + limits_text(p.kind, p.limits);
}

/// "    name (form, default X): meaning", then the keys of a rule entry or weights mapping.
std::string line_of(const Param& p) {
    std::string out = std::string("    ") + p.name + " (" + form_of(p);
    if (p.fallback.tag != Default::Tag::none) out += ", default " + utf8(nb::repr(value_of(p.fallback)));
    out += "): ";
    out += p.meaning;
    out += "\n";
    // One line per key, so that a reader (and the README's table) can take each key's kind and note.
    for (const Key& key : p.keys) {
        out += std::string("        - ") + key.name + " (" + name_of(key.kind) + limits_text(key.kind, key.limits);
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

void Findings::add(PyObject* error, nb::handle message) {
    if (!scenario()) classes::raise(error, text::compose("{}: {}", {owner_, message}));
    collected().append(nb::make_tuple(text::from(key), message));
}

void Findings::refuse(PyObject* error, nb::handle where, const std::string& wanted, nb::handle value, nb::handle hint) {
    add(error, text::compose("{} must be {}, got {}{}",
                             {where, text::from(wanted), shown(value), hint.is_valid() ? hint : text::from("")}));
}

void Findings::refuse(PyObject* error, const std::string& where, const std::string& wanted, nb::handle value) {
    refuse(error, text::from(where), wanted, value);
}

void Findings::note(PyObject* error, nb::handle where, nb::handle what) { add(error, text::compose("{} {}", {where, what})); }

std::optional<size_t> nearest(nb::handle word, std::span<const std::string_view> known) {
    if (!is_text(word)) return std::nullopt;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(word.ptr(), &size);
    if (!utf8) {  // a lone surrogate has no UTF-8 form, and no known name is close to it
        PyErr_Clear();
        return std::nullopt;
    }
    const std::string typed = text::ascii_lower(std::string_view(utf8, static_cast<size_t>(size)));
    std::optional<size_t> best;
    size_t best_distance = 3;  // more edits than two make a guess, not a correction
    for (size_t i = 0; i < known.size(); ++i) {
        const std::string lowered = text::ascii_lower(known[i]);
        size_t d = text::edits(typed, lowered);
        // A name written short ("int", "bool") is the longer name meant.
        if (typed.size() >= 3 && (lowered.starts_with(typed) || typed.starts_with(lowered))) d = std::min<size_t>(d, 1);
        if (d < best_distance) {
            best = i;
            best_distance = d;
        }
    }
    if (!best || best_distance >= typed.size()) return std::nullopt;
    return best;
}

std::string closest(nb::handle word, std::span<const std::string_view> known) {
    std::optional<size_t> best = nearest(word, known);
    return best ? " (did you mean " + quoted(known[*best]) + "?)" : std::string();
}

std::string quoted(std::string_view name) { return "'" + std::string(name) + "'"; }

void check(Table table, nb::handle owner, nb::handle params) {
    Findings f(owner);
    for (const Param& p : table)
        if (nb::object value = params::find(params, p.name); value.is_valid()) check_value(f, p, value);
}

nb::list problems(Table table, nb::handle params) {
    Findings f;
    for (const Param& p : table) {
        if (nb::object value = params::find(params, p.name); value.is_valid()) {
            f.key = p.name;
            check_value(f, p, value);
        }
    }
    return f.collected();
}

nb::tuple records(Table table) {
    nb::object record = classes::import_name("vantrel.registry", "Param");
    nb::list out;
    for (const Param& p : table)
        out.append(record(text::from(p.name), text::from(name_of(p.kind)), value_of(p.fallback), text::from(p.meaning),
                          nb::arg("keys") = names_of(p.keys, false), nb::arg("required") = texts_of(p.required),
                          nb::arg("agent_keys") = names_of(p.keys, true), nb::arg("key_kinds") = kinds_of(p.keys),
                          nb::arg("none_ok") = p.none_ok, nb::arg("any_truth") = p.any_truth,
                          nb::arg("least") = limit_of(p.limits.least), nb::arg("most") = limit_of(p.limits.most),
                          nb::arg("filled") = p.limits.filled, nb::arg("form") = text::from(form_of(p))));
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
