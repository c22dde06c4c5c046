// _tracedata.cpp: the test that lets the engine record a copied agent state as it is.
#include "vantrel/_frame/classes.h"
#include "vantrel/_frame/json.h"

namespace {
nb::object flat_as_is(classes::Args a) { return nb::bool_(json::flat_as_is(a[0])); }
}  // namespace

NB_MODULE(_tracedata, m) {
    m.attr("__doc__") = "The test the engine runs on every changed agent state, in compiled code.";
    m.attr("flat_as_is") = classes::function<flat_as_is>(
        m, "flat_as_is", "mapping",
        "True when `mapping` is a dict of text keys whose values are texts, integers that fit in\n"
        "64 bits, floats, truth values or None, with no surrogate in any text: JSON data a trace\n"
        "holds as it is. False for anything else.");
}
