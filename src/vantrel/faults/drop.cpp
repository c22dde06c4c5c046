// drop.cpp: loses a message, delivering a fallback in its place.
#include "vantrel/_frame/declarations.h"
#include "vantrel/_frame/faults.h"
#include "vantrel/_frame/module.h"
#include "vantrel/_frame/params.h"

namespace {
namespace d = declarations;

// The same text serves as the declared default and as the default `rewrite` passes to
// `params::get`, so the two cannot disagree.
constexpr std::string_view default_fallback = "[MESSAGE DROPPED]";

constexpr d::Param parameters[] = {
    {.name = "fallback",
     .kind = d::Kind::text,
     .fallback = d::text(default_fallback),
     .meaning = "what the receiver gets in place of the message"},
};

// The message itself is ignored: the new content is only the fallback text, whatever the message
// held, and the second value is always true.
faults::Change rewrite(nb::handle, nb::handle p) { return {params::get(p, "fallback", default_fallback), nb::bool_(true)}; }
}  // namespace

VANTREL_MODULE(drop, m) {
    faults::define<rewrite>(m, "DropFault", "drop", "_dropped",
                            "Drop a message entirely — the receiving agent gets a substituted fallback.\n\n"
                            "The engine must always deliver something, because agents expect a turn.",
                            parameters, "");
}
