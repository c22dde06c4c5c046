// hallucination.cpp: plants a fabricated fact in a message.
#include "vantrel/_frame/declarations.h"
#include "vantrel/_frame/faults.h"
#include "vantrel/_frame/module.h"
#include "vantrel/_frame/params.h"
#include "vantrel/_frame/text.h"

namespace {
namespace d = declarations;
using d::Kind;

constexpr std::string_view default_separator = " ";
/// Find-and-replace first, then a fact prefix, else this fixed prefix.
constexpr std::string_view fixed_prefix = "[HALLUCINATED SUMMARY] ";

// find, replace and inject_fact have no fallback and accept none, so each is None when a scenario
// leaves it out; `rewrite` tests for that to pick a mode.
constexpr d::Param parameters[] = {
    {.name = "find",
     .kind = Kind::text,
     .meaning = "text to replace wherever it occurs, with replace (none: not given)",
     .none_ok = true},
    {.name = "replace",
     .kind = Kind::text,
     .meaning = "what each occurrence of find becomes, with find (none: not given)",
     .none_ok = true},
    {.name = "inject_fact",
     .kind = Kind::text,
     .meaning = "a fabricated fact put before the content (none: not given)",
     .none_ok = true},
    {.name = "separator",
     .kind = Kind::text,
     .fallback = d::text(default_separator),
     .meaning = "what joins the fact to the content"},
};

faults::Change rewrite(nb::handle message, nb::handle p) {
    // Find-and-replace runs only when both of these are given; one of them alone is ignored.
    nb::object find = params::get(p, "find"), replace = params::get(p, "replace");
    nb::object fact = params::get(p, "inject_fact"), separator = params::get(p, "separator", default_separator);
    nb::object content = nb::borrow(message).attr("content");
    // For example, find PROJ-101 and replace PROJ-999 turn "Fix PROJ-101" into "Fix PROJ-999", and
    // every occurrence is replaced.
    if (!find.is_none() && !replace.is_none()) {
        // A replacement that changes nothing (find absent) has planted nothing: the next mode applies,
        // so the flag always marks a message that really was changed.
        nb::object replaced = content.attr("replace")(find, replace);
        // A find equal to its replace also leaves the content equal, so it falls through just like
        // an absent find.
        if (!replaced.equal(content)) return {replaced, nb::bool_(true)};
    }
    // With fact "Note: moved.", the default separator and content "Done" the result is "Note:
    // moved. Done".
    if (!fact.is_none()) return {text::concat({fact, separator, content}), nb::bool_(true)};
    // Reached when no mode before it produced a change; the fixed prefix needs no parameter, so a
    // change is always flagged here.
    return {text::concat({text::from(fixed_prefix), content}), nb::bool_(true)};
}
}  // namespace

VANTREL_MODULE(hallucination, m) {
    faults::define<rewrite>(m, "HallucinationFault", "hallucination", "_hallucinated",
                            "Inject fabricated facts into a message to simulate hallucination.\n\n"
                            "Three modes, in this order: find and replace, when both are given and the\n"
                            "replacement changes the content; else inject_fact, separator and the content;\n"
                            "else the fixed prefix \"[HALLUCINATED SUMMARY] \" before the content. A find\n"
                            "text absent from the content therefore falls through to the next mode, and\n"
                            "_hallucinated is set only on a message that was changed.",
                            parameters,
                            "Example inject entries::\n\n"
                            "    - at_turn: 1\n      action: hallucination\n      target: executor\n"
                            "      params: {find: PROJ-101, replace: PROJ-999}\n"
                            "    - at_turn: 3\n      action: hallucination\n      target: reviewer\n"
                            "      params: {inject_fact: \"Note: the deadline was moved to tomorrow.\"}\n");
}
