// faults.cpp: the frame every fault-injector module is built on.
#include "vantrel/_frame/faults.h"

namespace faults {
namespace detail {
// Each name in `stdlib` becomes a module attribute under the same name, so injector code can reach
// it as `m.<name>`.
void import_base(nb::module_& m, std::initializer_list<const char*> stdlib) {
    for (const char* name : stdlib) m.attr(name) = nb::module_::import_(name);
    m.attr("Message") = classes::import_name("vantrel.agent", "Message");
    nb::module_ base = nb::module_::import_("vantrel.faults.base");
    m.attr("FaultInjector") = base.attr("FaultInjector");
    m.attr("registry") = base.attr("registry");
}

nb::object apply(Rewrite rewrite, const char* flag, nb::handle action, declarations::Table parameters,
                 nb::handle message, nb::handle params) {
    // Parameters are checked before the rewrite runs, so `rewrite` only sees values of the
    // declared kinds and a bad value raises before any copy is made.
    declarations::check(parameters, action, params);
    Change change = rewrite(message, params);
    nb::dict update;
    // Leaving `content` out of the update means the copy keeps the message's own content.
    if (change.content.is_valid()) update["content"] = change.content;
    // A fresh mapping keeps the old entries in order; an existing flag keeps its place.
    nb::object old = nb::borrow(message).attr("metadata");
    nb::dict metadata;
    // A metadata of None gives a mapping that holds only the flag; override 1 lets later entries
    // replace earlier ones.
    if (!old.is_none() && PyDict_Merge(metadata.ptr(), old.ptr(), 1) < 0) nb::raise_python_error();
    metadata[flag] = change.flag;
    update["metadata"] = metadata;
    // Only `content` and `metadata` are passed in the update; every other field comes from
    // `message`.
    return nb::borrow(message).attr("model_copy")(nb::arg("update") = update);
}

void create(nb::module_& m, const char* cls, const char* action, std::string_view intro, std::string_view example,
            declarations::Table parameters, nb::object action_getter, nb::object apply, nb::object problems) {
    const std::string doc = declarations::document(intro, parameters, example);
    nb::object type = classes::define(m, cls, m.attr("FaultInjector"), doc.c_str(),
                                      {{"action", classes::read_only(action_getter)},
                                       {"apply", apply},
                                       {"parameters", declarations::records(parameters)},
                                       {"parameter_problems", classes::static_method(problems)}});
    m.doc() = declarations::module_document("The fault injector", cls, action, doc).c_str();
    // One instance of the finished, documented class is registered.
    classes::register_instance(m.attr("registry"), type);
}
}  // namespace detail
}  // namespace faults
