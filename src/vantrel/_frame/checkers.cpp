// checkers.cpp: the frame every property-checker module is built on.
#include "vantrel/_frame/checkers.h"

#include <limits>
#include <utility>

#include "vantrel/_frame/capi.h"

namespace checkers {
namespace {
using capi::own;

/// The PropertyResult class: set once, when the first checker module is initialised under the
/// interpreter lock, and kept for the process (the frame is one library that every module links).
PyObject* result_class = nullptr;

/// An exact int that fits a C long, read without the interpreter; false for anything else.
bool small_int(nb::handle value, long& out) {
    if (!PyLong_CheckExact(value.ptr())) return false;
#if VANTREL_CHECKED_INTERPRETER
    if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(value.ptr()))) {
        out = static_cast<long>(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(value.ptr())));
        return true;
    }
#endif
    int overflow = 0;
    out = PyLong_AsLongAndOverflow(value.ptr(), &overflow);
    return overflow == 0 && !(out == -1 && PyErr_Occurred());
}

/// `x + y` into `sum`; false, with `sum` untouched, when the sum does not fit a C long.
bool add_fits(long x, long y, long& sum) {
    if (y > 0 ? x > std::numeric_limits<long>::max() - y : x < std::numeric_limits<long>::min() - y) return false;
    sum = x + y;
    return true;
}
}  // namespace

namespace detail {
bool compare(nb::handle a, nb::handle b, int op) {
    long x = 0, y = 0;
    if (small_int(a, x) && small_int(b, y)) return op == Py_GT ? x > y : x < y;
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (result < 0) nb::raise_python_error();
    return result == 1;
}
}  // namespace detail

nb::object add(nb::handle a, nb::handle b) {
    long x = 0, y = 0, sum = 0;
    if (small_int(a, x) && small_int(b, y) && add_fits(x, y, sum)) return own(PyLong_FromLong(sum));
    return own(PyNumber_Add(a.ptr(), b.ptr()));
}


nb::object Call::pass(nb::handle details, nb::handle turn) const {
    return classes::make(result_class,
                         {{"property_name", name}, {"passed", Py_True}, {"details", details}, {"turn", turn}});
}

nb::object Call::fail(nb::handle details, nb::handle evidence, nb::handle turn) const {
    return classes::make(result_class, {{"property_name", name},
                                        {"passed", Py_False},
                                        {"details", details},
                                        {"evidence", evidence},
                                        {"turn", turn}});
}

nb::object Call::fail_at(nb::handle details, nb::handle event) const {
    nb::list evidence;
    evidence.append(event);
    return fail(details, evidence, nb::borrow(event).attr("turn"));
}

nb::object Call::skip(nb::handle details) const { return pass(details); }

namespace detail {
void import_base(nb::module_& m, const Extras& extras) {
    for (const char* name : extras.stdlib) m.attr(name) = nb::module_::import_(name);
    nb::module_ base = nb::module_::import_("vantrel.properties.base");
    for (const char* name : {"PropertyChecker", "PropertyResult", "registry"}) m.attr(name) = base.attr(name);
    m.attr("ScenarioConfig") = classes::import_name("vantrel.scenario", "ScenarioConfig");
    m.attr("Trace") = classes::import_name("vantrel.trace", "Trace");
    if (extras.trace_event) m.attr("TraceEvent") = classes::import_name("vantrel.trace", "TraceEvent");
    for (const auto& [key, value] : extras.module) m.attr(key) = value;
    if (!result_class) result_class = nb::object(m.attr("PropertyResult")).release().ptr();
    Messages::prepare();
}

void create(nb::module_& m, const char* cls, const char* property, std::string_view intro, std::string_view example,
            declarations::Table parameters, nb::object name_getter, nb::object check, nb::object problems,
            const Extras& extras) {
    const std::string doc = declarations::document(intro, parameters, example);
    nb::object type = classes::define(m, cls, m.attr("PropertyChecker"), doc.c_str(),
                                      {{"name", classes::read_only(name_getter)},
                                       {"check", check},
                                       {"parameters", declarations::records(parameters)},
                                       {"parameter_problems", classes::static_method(problems)}});
    for (const auto& [key, value] : extras.members) type.attr(key) = value;
    m.doc() = declarations::module_document("The property checker", cls, property, doc).c_str();
    classes::register_instance(m.attr("registry"), type);
}

nb::object call(Judge judge, nb::handle name, declarations::Table parameters, classes::Args args) {
    // Kinds first, once per call: a wrong kind is named here rather than met mid-trace.
    declarations::check(parameters, name, args[3]);
    Call c{args[1], args[2], args[3], name};
    return judge(c);
}
}  // namespace detail
}  // namespace checkers
