// checkers.cpp: the frame every property-checker module is built on.
#include "vantrel/_frame/checkers.h"

#include "vantrel/_frame/text.h"

namespace checkers {
namespace {
/// The PropertyResult class, looked up once per call.
nb::object result_class() { return classes::import_name("vantrel.properties.base", "PropertyResult"); }

nb::object data_of(nb::handle event) { return nb::borrow(event).attr("data"); }

nb::object lookup(nb::handle data, const char* key, nb::handle fallback) {
    nb::str name(key);
    if (PyDict_Check(data.ptr())) {
        PyObject* found = nullptr;
        if (PyDict_GetItemRef(data.ptr(), name.ptr(), &found) < 0) nb::raise_python_error();
        return found ? nb::steal(found) : nb::borrow(fallback);
    }
    return nb::borrow(data).attr("get")(name, fallback);
}
}  // namespace

nb::list Call::messages() const { return as_list(nb::borrow(trace).attr("get_messages")()); }

nb::object Call::pass(nb::handle details, nb::handle turn) const {
    nb::dict kw;
    kw["property_name"] = name;
    kw["passed"] = nb::bool_(true);
    kw["details"] = details;
    if (turn.ptr()) kw["turn"] = turn;
    return result_class()(**kw);
}

nb::object Call::fail(nb::handle details, nb::handle evidence, nb::handle turn) const {
    nb::dict kw;
    kw["property_name"] = name;
    kw["passed"] = nb::bool_(false);
    kw["details"] = details;
    if (evidence.ptr()) kw["evidence"] = evidence;
    if (turn.ptr()) kw["turn"] = turn;
    return result_class()(**kw);
}

nb::object Call::skip(nb::handle details) const { return pass(details); }

nb::object field(nb::handle event, const char* key, nb::handle fallback) {
    return lookup(data_of(event), key, fallback);
}

nb::object content(nb::handle event) { return field(event, "content", text::from("")); }

nb::object receiver(nb::handle event) { return field(event, "receiver", text::from("")); }

nb::object strict_sender(nb::handle event) { return field(event, "sender", text::from("")); }

nb::object sender(nb::handle event) {
    nb::object data = data_of(event);
    nb::str key("sender");
    if (PyDict_Check(data.ptr())) {
        PyObject* found = nullptr;
        if (PyDict_GetItemRef(data.ptr(), key.ptr(), &found) < 0) nb::raise_python_error();
        if (found) return nb::steal(found);
    } else if (PySequence_Contains(data.ptr(), key.ptr()) == 1) {
        return data[key];
    }
    nb::object agent = nb::borrow(event).attr("agent");
    if (agent.is_none() || !nb::bool_(agent)) return text::from("");
    return agent;
}

nb::object turn(nb::handle event) { return nb::borrow(event).attr("turn"); }

nb::object entry(nb::handle mapping, const char* key, nb::handle fallback) { return lookup(mapping, key, fallback); }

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
