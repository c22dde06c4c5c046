// checkers.h: the frame every property-checker module is built on.
//
// A checker module hands the frame its judgement (`Judge`), and the frame makes the class, reads
// the call and builds the results. A check reads the trace through `Messages` (messages.h); a
// caller's dict is iterated over a snapshot of its items (`params::items`), never in place.
#pragma once
#include <nanobind/nanobind.h>

#include <initializer_list>

#include "vantrel/_frame/classes.h"
#include "vantrel/_frame/declarations.h"
#include "vantrel/_frame/interpreter.h"
#include "vantrel/_frame/messages.h"
#include "vantrel/_frame/text.h"

namespace nb = nanobind;

namespace checkers {
/// What one `check(trace, scenario, params)` call sees, and how it answers.
struct Call {
    nb::handle trace;
    nb::handle scenario;
    nb::handle params;
    /// The checker's property name: every result carries it.
    nb::handle name;

    /// `passed` true with the pass text; `turn` only when given.
    nb::object pass(nb::handle details, nb::handle turn = nb::handle()) const;
    /// `passed` false; `evidence` and `turn` only when given.
    nb::object fail(nb::handle details, nb::handle evidence = nb::handle(), nb::handle turn = nb::handle()) const;
    /// A failure pointing at one message: that event as the evidence, its turn as the turn.
    nb::object fail_at(nb::handle details, nb::handle event) const;
    /// `passed` true with a text ending "check skipped.".
    nb::object skip(nb::handle details) const;
};

/// A checker's judgement of one trace.
using Judge = nb::object (*)(const Call&);

namespace detail {
/// `a op b` (Py_GT or Py_LT) as the interpreter compares them.
bool compare(nb::handle a, nb::handle b, int op);
/// An exact `int` small enough to be stored in one digit: its value, read in place. Only where
/// the interpreter's layout of `int` is known; elsewhere `compare` reads it.
inline bool compact(nb::handle a, Py_ssize_t& x) {
#if VANTREL_CHECKED_INTERPRETER
    PyObject* p = a.ptr();
    if (!PyLong_CheckExact(p)) return false;
    auto* u = reinterpret_cast<PyLongObject*>(p);
    if (!PyUnstable_Long_IsCompact(u)) return false;
    x = PyUnstable_Long_CompactValue(u);
    return true;
#else
    (void)a, (void)x;
    return false;
#endif
}
/// Both `compact`: their values.
inline bool compact_pair(nb::handle a, nb::handle b, Py_ssize_t& x, Py_ssize_t& y) {
    return compact(a, x) && compact(b, y);
}
}  // namespace detail

/// `a > b` as the interpreter compares them; exact `int`s that fit compare as C integers.
inline bool greater(nb::handle a, nb::handle b) {
    Py_ssize_t x, y;
    return detail::compact_pair(a, b, x, y) ? x > y : detail::compare(a, b, Py_GT);
}
/// `a < b`, likewise.
inline bool less(nb::handle a, nb::handle b) {
    Py_ssize_t x, y;
    return detail::compact_pair(a, b, x, y) ? x < y : detail::compare(a, b, Py_LT);
}
/// `a + b` for turns: C arithmetic for exact `int`s that fit, else the interpreter's `+`.
nb::object add(nb::handle a, nb::handle b);

/// How a module extends the frame: extra module names and class members.
struct Extras {
    /// Module-level names (constant tables, private functions), set before the class.
    classes::Members module = {};
    /// Extra class members (private or static methods), after `name` and `check`.
    classes::Members members = {};
    /// Whether the module imports TraceEvent too (most checker modules do).
    bool trace_event = true;
    /// Standard modules the checker reads, imported before the checker base ("json").
    std::initializer_list<const char*> stdlib = {};
};

namespace detail {
/// Imports what every checker module imports, in the frame's order.
void import_base(nb::module_& m, const Extras& extras);
/// Creates the class with `name`, `check`, `parameters` and `parameter_problems`, documents class
/// and module, then registers one instance.
void create(nb::module_& m, const char* cls, const char* property, std::string_view intro, std::string_view example,
            declarations::Table parameters, nb::object name_getter, nb::object check, nb::object problems,
            const Extras& extras);
nb::object call(Judge judge, nb::handle name, declarations::Table parameters, classes::Args args);

template <Judge J> struct Property {
    /// The property name and the parameter table: set once, at module initialisation under the
    /// interpreter lock, and only read afterwards; the name is kept for the life of the process.
    static inline PyObject* name = nullptr;
    static inline declarations::Table parameters;
    static nb::object get_name(classes::Args) { return nb::borrow(name); }
    static nb::object check(classes::Args args) { return call(J, name, parameters, args); }
    static nb::object problems(classes::Args args) { return declarations::problems(parameters, args[0]); }
};
}  // namespace detail

/// Builds a checker module: imports, `extras.module`, then class `cls` on PropertyChecker with
/// read-only `name` returning `property`, `check` running `J` once the values given in `params`
/// have the kinds `parameters` declares, `parameters` itself and the static `parameter_problems(params)`
/// that a scenario's validation asks; the class documentation is
/// `intro`, the "Params:" section made from `parameters`, then `example`. Registers one instance.
template <Judge J>
void define(nb::module_& m, const char* cls, const char* property, std::string_view intro, declarations::Table parameters,
            std::string_view example, const Extras& extras = {}) {
    using P = detail::Property<J>;
    detail::import_base(m, extras);
    if (!P::name) P::name = nb::str(property).release().ptr();
    P::parameters = parameters;
    detail::create(m, cls, property, intro, example, parameters, classes::function<&P::get_name>(m, "name", "self"),
                   classes::method<&P::check>(m, "check", "self, trace, scenario, params"),
                   classes::function<&P::problems>(m, "parameter_problems", "params", declarations::problems_doc), extras);
}
}  // namespace checkers

