// latency.cpp: delays a message's delivery by blocking the caller.
#include "vantrel/_frame/faults.h"
#include "vantrel/_frame/params.h"

namespace {
faults::Change rewrite(nb::handle, nb::handle p) {
    nb::object delay = params::get(p, "delay_ms", nb::int_(100));
    nb::int_ millis(nb::borrow(reinterpret_cast<PyObject*>(&PyLong_Type))(delay));  // 2.5 ms becomes 2
    nb::module_::import_("vantrel.faults.latency").attr("time").attr("sleep")(millis / nb::float_(1000.0));
    return {nb::object(), millis};
}
}  // namespace

NB_MODULE(latency, m) {
    faults::define<rewrite>(m, "LatencyFault", "latency", "_latency_ms",
                            "Simulate message delivery latency by sleeping before delivery.\n\n"
                            "Keep delays at 10 ms or less in unit tests; 200 to 2000 ms resemble\n"
                            "production conditions.\n",
                            {"time"});
}
