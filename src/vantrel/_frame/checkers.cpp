// checkers.cpp: the frame every property-checker module is built on.
#include "vantrel/_frame/checkers.h"

#include "vantrel/_frame/params.h"
#include "vantrel/_frame/text.h"

namespace checkers {
namespace {
/// The PropertyResult class, looked up once per call.
nb::object result_class() { return classes::import_name("vantrel.properties.base", "PropertyResult"); }

nb::object data_of(nb::handle event) { return nb::borrow(event).attr("data"); }
}  // namespace

nb::list Call::messages() const { return as_list(nb::borrow(trace).attr("get_messages")()); }

nb::object Call::pass(nb::handle details, nb::handle turn) const {
    return classes::make(result_class(),
                         {{"property_name", name}, {"passed", Py_True}, {"details", details}, {"turn", turn}});
}

nb::object Call::fail(nb::handle details, nb::handle evidence, nb::handle turn) const {
    return classes::make(result_class(), {{"property_name", name},
                                          {"passed", Py_False},
                                          {"details", details},
                                          {"evidence", evidence},
                                          {"turn", turn}});
}

nb::object Call::fail_at(nb::handle details, nb::handle event) const {
    nb::list evidence;
    evidence.append(event);
    return fail(details, evidence, turn(event));
}

nb::object Call::skip(nb::handle details) const { return pass(details); }

nb::object field(nb::handle event, const char* key, nb::handle fallback) {
    return params::get(data_of(event), key, fallback);
}

nb::object content(nb::handle event) { return field(event, "content", text::from("")); }

nb::object receiver(nb::handle event) { return field(event, "receiver", text::from("")); }

nb::object strict_sender(nb::handle event) { return field(event, "sender", text::from("")); }

nb::object sender(nb::handle event) {
    if (nb::object found = params::find(data_of(event), "sender"); found.is_valid()) return found;
    nb::object agent = nb::borrow(event).attr("agent");
    if (agent.is_none() || !nb::bool_(agent)) return text::from("");
    return agent;
}

nb::object turn(nb::handle event) { return nb::borrow(event).attr("turn"); }

nb::list as_list(nb::handle events) {
    if (PyList_Check(events.ptr())) return nb::borrow<nb::list>(events);
    PyObject* copy = PySequence_List(events.ptr());
    if (!copy) nb::raise_python_error();
    return nb::steal<nb::list>(copy);
}

namespace detail {
void import_base(nb::module_& m, const Extras& extras) {
    for (const char* name : extras.stdlib) m.attr(name) = nb::module_::import_(name);
    nb::module_ base = nb::module_::import_("vantrel.properties.base");
    for (const char* name : {"PropertyChecker", "PropertyResult", "registry"}) m.attr(name) = base.attr(name);
    m.attr("ScenarioConfig") = classes::import_name("vantrel.scenario", "ScenarioConfig");
    m.attr("Trace") = classes::import_name("vantrel.trace", "Trace");
    if (extras.trace_event) m.attr("TraceEvent") = classes::import_name("vantrel.trace", "TraceEvent");
    for (const auto& [key, value] : extras.module) m.attr(key) = value;
}

void create(nb::module_& m, const char* cls, const char* doc, nb::object name_getter, nb::object check,
            const Extras& extras) {
    nb::object type = classes::define(m, cls, m.attr("PropertyChecker"), doc,
                                      {{"name", classes::read_only(name_getter)}, {"check", check}});
    for (const auto& [key, value] : extras.members) type.attr(key) = value;
    classes::register_instance(m.attr("registry"), type);
}

nb::object call(Judge judge, nb::handle name, classes::Args args) {
    Call c{args[1], args[2], args[3], name};
    return judge(c);
}
}  // namespace detail
}  // namespace checkers
