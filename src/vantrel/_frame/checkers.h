// checkers.h: the frame every property-checker module is built on.
#pragma once
#include <nanobind/nanobind.h>

#include "vantrel/_frame/classes.h"

namespace nb = nanobind;

namespace checkers {
/// What one `check(trace, scenario, params)` call sees, and how it answers.
struct Call {
    nb::handle trace;
    nb::handle scenario;
    nb::handle params;
    /// The checker's property name: every result carries it.
    nb::handle name;

    /// The trace's message events, as `trace.get_messages()` returns them.
    nb::list messages() const;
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

/// The event's `data` value under `key`, or `fallback` when absent.
nb::object field(nb::handle event, const char* key, nb::handle fallback);
/// The content: data key `content`, the empty text when absent.
nb::object content(nb::handle event);
/// The receiver: data key `receiver`, the empty text when absent.
nb::object receiver(nb::handle event);
/// The sender: data key `sender`; when absent the event's `agent`, or the empty text when that is empty or None.
nb::object sender(nb::handle event);
/// The sender by the data key alone, the empty text when absent.
nb::object strict_sender(nb::handle event);
/// The event's turn.
nb::object turn(nb::handle event);
/// The events as a list: the list itself, or a new list of the sequence's items.
nb::list as_list(nb::handle events);

/// How a module extends the frame: extra module names and class members.
struct Extras {
    /// Module-level names (constant tables, private functions), set before the class.
    classes::Members module = {};
    /// Extra class members (private or static methods), after `name` and `check`.
    classes::Members members = {};
    /// Whether the module imports TraceEvent too (ten of the checker modules do).
    bool trace_event = true;
    /// Standard modules the checker reads, imported before the checker base ("json").
    std::initializer_list<const char*> stdlib = {};
};

namespace detail {
/// Imports what every checker module imports, in the frame's order.
void import_base(nb::module_& m, const Extras& extras);
/// Creates the class with `name` and `check`, then registers one instance.
void create(nb::module_& m, const char* cls, const char* doc, nb::object name_getter, nb::object check,
            const Extras& extras);
nb::object call(Judge judge, nb::handle name, classes::Args args);

template <Judge J> struct Property {
    static inline PyObject* name = nullptr;  // the property name, kept for the life of the process
    static nb::object get_name(classes::Args) { return nb::borrow(name); }
    static nb::object check(classes::Args args) { return call(J, name, args); }
};
}  // namespace detail

/// Builds a checker module: imports, `extras.module`, then class `cls` on
/// PropertyChecker with read-only `name` returning `property` and `check`
/// running `J`, then registers one instance.
template <Judge J>
void define(nb::module_& m, const char* cls, const char* property, const char* doc, const Extras& extras = {}) {
    using P = detail::Property<J>;
    detail::import_base(m, extras);
    if (!P::name) P::name = nb::str(property).release().ptr();
    detail::create(m, cls, doc, classes::function<&P::get_name>(m, "name", "self"),
                   classes::method<&P::check>(m, "check", "self, trace, scenario, params"), extras);
}
}  // namespace checkers
