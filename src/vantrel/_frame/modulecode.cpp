// modulecode.cpp: the code of a user's module file, compiled once per process and run afresh each time.
#include "vantrel/_frame/modulecode.h"

#include "vantrel/_frame/capi.h"

namespace modulecode {
namespace {
/// path -> ((size, modification time in ns), code object). Lives for the process: one entry per
/// module file run, which a test session counts in tens.
PyObject* compiled = nullptr;
/// `os.stat`.
PyObject* stat_of = nullptr;
}  // namespace

void prepare() {
    if (compiled) return;
    stat_of = nb::object(nb::module_::import_("os").attr("stat")).release().ptr();
    compiled = nb::dict().release().ptr();
}

void run(nb::handle spec, nb::handle module) {
    nb::object loader = spec.attr("loader");
    nb::object origin = spec.attr("origin");
    if (!nb::hasattr(loader, "get_code") || !nb::isinstance<nb::str>(origin)) {
        loader.attr("exec_module")(module);
        return;
    }
    // The source's own size and time decide: an edited file is compiled again, as a new process would.
    nb::object stat;
    try {
        stat = nb::handle(stat_of)(origin);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        loader.attr("exec_module")(module);  // its own error for a file that went missing
        return;
    }
    nb::object key = nb::make_tuple(stat.attr("st_size"), stat.attr("st_mtime_ns"));
    nb::dict codes = nb::borrow<nb::dict>(compiled);
    nb::object code;
    if (codes.contains(origin)) {
        nb::tuple entry = nb::borrow<nb::tuple>(codes[origin]);
        if (entry[0].equal(key)) code = entry[1];
    }
    if (!code.is_valid()) {
        code = loader.attr("get_code")(module.attr("__name__"));
        if (code.is_none()) {
            loader.attr("exec_module")(module);
            return;
        }
        codes[origin] = nb::make_tuple(key, code);
    }
    nb::object namespace_ = module.attr("__dict__");
    // As `exec` does, so that the module's code finds the builtins.
    if (!nb::borrow<nb::dict>(namespace_).contains("__builtins__")) namespace_["__builtins__"] = nb::borrow(PyEval_GetBuiltins());
    capi::own(PyEval_EvalCode(code.ptr(), namespace_.ptr(), namespace_.ptr()));
}
}  // namespace modulecode
