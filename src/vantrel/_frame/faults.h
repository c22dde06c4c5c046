// faults.h: the frame every fault-injector module is built on.
#pragma once
#include <nanobind/nanobind.h>

#include "vantrel/_frame/classes.h"
#include "vantrel/_frame/declarations.h"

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
/// Applies one change: a copy of `message` with the content and flag set, once the values given in
/// `params` have the kinds `parameters` declares.
nb::object apply(Rewrite rewrite, const char* flag, nb::handle action, declarations::Table parameters,
                 nb::handle message, nb::handle params);
/// Creates the class with `action`, `apply`, `parameters` and `parameter_problems`, documents class
/// and module, then registers one instance.
void create(nb::module_& m, const char* cls, const char* action, std::string_view intro, std::string_view example,
            declarations::Table parameters, nb::object action_getter, nb::object apply, nb::object problems);

template <Rewrite R> struct Injector {
    /// Set once, at module initialisation under the interpreter lock, and only read afterwards.
    static inline PyObject* action = nullptr;
    static inline const char* flag = nullptr;
    static inline declarations::Table parameters;
    static nb::object get_action(classes::Args) { return nb::borrow(action); }
    static nb::object run(classes::Args args) { return detail::apply(R, flag, action, parameters, args[1], args[2]); }
    static nb::object problems(classes::Args args) { return declarations::problems(parameters, args[0]); }
};
}  // namespace detail

/// Builds a fault module: imports, then class `cls` on FaultInjector with read-only `action`,
/// `apply(message, params)` running `R` and setting metadata `flag`, `parameters` and the static
/// `parameter_problems(params)` that a scenario's validation asks; the class
/// documentation is `intro`, the "Params:" section made from `parameters`, then `example`.
/// Registers one instance.
template <Rewrite R>
void define(nb::module_& m, const char* cls, const char* action, const char* flag, std::string_view intro,
            declarations::Table parameters, std::string_view example, std::initializer_list<const char*> stdlib = {}) {
    using I = detail::Injector<R>;
    detail::import_base(m, stdlib);
    if (!I::action) I::action = nb::str(action).release().ptr();
    I::flag = flag;
    I::parameters = parameters;
    detail::create(m, cls, action, intro, example, parameters, classes::function<&I::get_action>(m, "action", "self"),
                   classes::method<&I::run>(m, "apply", "self, message, params"),
                   classes::function<&I::problems>(m, "parameter_problems", "params", declarations::problems_doc));
}
}  // namespace faults
