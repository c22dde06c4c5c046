// latency.cpp: delays a message's delivery by blocking the caller.
#include <cmath>

#include "vantrel/_frame/classes.h"
#include "vantrel/_frame/declarations.h"
#include "vantrel/_frame/faults.h"
#include "vantrel/_frame/module.h"
#include "vantrel/_frame/params.h"

namespace {
namespace d = declarations;

constexpr long default_delay_ms = 100;
/// The longest delay a scenario may give: an hour per message is already far past any production
/// latency, and the interpreter's sleep refuses delays only at hundreds of years.
constexpr double longest_delay_ms = 3'600'000;

constexpr d::Param parameters[] = {
    {.name = "delay_ms",
     .kind = d::Kind::number,
     .fallback = d::integer(default_delay_ms),
     .meaning = "how long delivery waits, in milliseconds; a fraction is cut off (2.5 waits 2)",
     .limits = {.least = 0, .most = longest_delay_ms}},
};

/// The `time` module, taken when the module is initialised; `sleep` is looked up on it at each call,
/// so a caller that replaces `time.sleep` is obeyed.
PyObject* time_module = nullptr;

faults::Change rewrite(nb::handle, nb::handle p) {
    nb::object delay = params::get(p, "delay_ms", nb::int_(default_delay_ms));
    // int() of a NaN or an infinity would name neither the injector nor the parameter.
    if (nb::isinstance<nb::float_>(delay) && !std::isfinite(nb::cast<double>(delay)))
        classes::raise(PyExc_ValueError, "latency: parameter 'delay_ms' must be a finite number, got " +
                                             std::string(nb::repr(delay).c_str()));
    nb::int_ millis(delay);  // toward zero: 2.5 ms becomes 2
    nb::borrow(time_module).attr("sleep")(millis / nb::float_(1000.0));
    return {nb::object(), millis};
}
}  // namespace

VANTREL_MODULE(latency, m) {
    faults::define<rewrite>(m, "LatencyFault", "latency", "_latency_ms",
                            "Simulate message delivery latency by sleeping before delivery.\n\n"
                            "Keep delays at 10 ms or less in unit tests; 200 to 2000 ms resemble\n"
                            "production conditions.",
                            parameters, "", {"time"});
    time_module = nb::object(m.attr("time")).release().ptr();
}
