// faults.cpp: the frame every fault-injector module is built on.
#include "vantrel/_frame/faults.h"

namespace faults {
namespace detail {
void import_base(nb::module_& m, std::initializer_list<const char*> stdlib) {
    for (const char* name : stdlib) m.attr(name) = nb::module_::import_(name);
    m.attr("Message") = classes::import_name("vantrel.agent", "Message");
    nb::module_ base = nb::module_::import_("vantrel.faults.base");
    m.attr("FaultInjector") = base.attr("FaultInjector");
    m.attr("registry") = base.attr("registry");
}

nb::object apply(Rewrite rewrite, const char* flag, nb::handle message, nb::handle params) {
    Change change = rewrite(message, params);
    nb::dict update;
    if (change.content.is_valid()) update["content"] = change.content;
    // A fresh mapping keeps the old entries in order; an existing flag keeps its place.
    nb::object old = nb::borrow(message).attr("metadata");
    nb::dict metadata;
    if (!old.is_none() && PyDict_Merge(metadata.ptr(), old.ptr(), 1) < 0) nb::raise_python_error();
    metadata[flag] = change.flag;
    update["metadata"] = metadata;
    return nb::borrow(message).attr("model_copy")(nb::arg("update") = update);
}

void create(nb::module_& m, const char* cls, const char* doc, nb::object action_getter, nb::object apply) {
    nb::object type = classes::define(m, cls, m.attr("FaultInjector"), doc,
                                      {{"action", classes::read_only(action_getter)}, {"apply", apply}});
    classes::register_instance(m.attr("registry"), type);
}
}  // namespace detail
}  // namespace faults
