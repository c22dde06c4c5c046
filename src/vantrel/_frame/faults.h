// faults.h: the frame every fault-injector module is built on.
#pragma once
#include <nanobind/nanobind.h>

#include "vantrel/_frame/classes.h"

namespace nb = nanobind;

namespace faults {
/// What an injector does to one message: its new content (none: keep the
/// content as it is) and the value of its metadata flag.
struct Change {
    nb::object content;
    nb::object flag;
};

/// An injector's rewrite of one message under its parameters.
using Rewrite = Change (*)(nb::handle message, nb::handle params);

namespace detail {
/// Imports `stdlib`, then Message and the fault base, onto the module.
void import_base(nb::module_& m, std::initializer_list<const char*> stdlib);
/// Applies one change: a copy of `message` with the content and flag set.
nb::object apply(Rewrite rewrite, const char* flag, nb::handle message, nb::handle params);
/// Creates the class with `action` and `apply`, then registers one instance.
void create(nb::module_& m, const char* cls, const char* doc, nb::object action_getter, nb::object apply);

template <Rewrite R> struct Injector {
    static inline PyObject* action = nullptr;
    static inline const char* flag = nullptr;
    static nb::object get_action(classes::Args) { return nb::borrow(action); }
    static nb::object run(classes::Args args) { return detail::apply(R, flag, args[1], args[2]); }
};
}  // namespace detail

/// Builds a fault module: imports, then class `cls` on FaultInjector with
/// read-only `action` and `apply(message, params)` running `R` and setting
/// metadata `flag`, then registers one instance.
template <Rewrite R>
void define(nb::module_& m, const char* cls, const char* action, const char* flag, const char* doc,
            std::initializer_list<const char*> stdlib = {}) {
    using I = detail::Injector<R>;
    detail::import_base(m, stdlib);
    if (!I::action) I::action = nb::str(action).release().ptr();
    I::flag = flag;
    detail::create(m, cls, doc, classes::function<&I::get_action>(m, "action", "self"),
                   classes::method<&I::run>(m, "apply", "self, message, params"));
}
}  // namespace faults
