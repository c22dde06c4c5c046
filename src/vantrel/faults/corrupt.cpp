// corrupt.cpp: garbles a message.
#include "vantrel/_frame/declarations.h"
#include "vantrel/_frame/faults.h"
#include "vantrel/_frame/module.h"
#include "vantrel/_frame/params.h"
#include "vantrel/_frame/text.h"

namespace {
namespace d = declarations;

constexpr std::string_view default_replacement = "[CORRUPTED MESSAGE]";

// When append is present, replacement is never read, so a replacement given alongside it has no
// effect.
constexpr d::Param parameters[] = {
    {.name = "append",
     .kind = d::Kind::text,
     .meaning = "text put after the content and one space, in place of the replacement"},
    {.name = "replacement",
     .kind = d::Kind::text,
     .fallback = d::text(default_replacement),
     .meaning = "what the content becomes"},
};

faults::Change rewrite(nb::handle message, nb::handle p) {
    // Here the joiner is a fixed single space, not a parameter. Content "hello" with append "!"
    // becomes "hello !".
    if (params::has(p, "append"))
        return {text::concat({nb::borrow(message).attr("content"), text::from(" "), params::get(p, "append")}),
                nb::bool_(true)};
    // The original content is discarded entirely. With no params, every message becomes
    // "[CORRUPTED MESSAGE]".
    return {params::get(p, "replacement", default_replacement), nb::bool_(true)};
}
}  // namespace

VANTREL_MODULE(corrupt, m) {
    faults::define<rewrite>(m, "CorruptFault", "corrupt", "_corrupted",
                            "Corrupt a message by replacing its content with a garbled version.", parameters, "");
}
