// hallucination.cpp: plants a fabricated fact in a message.
#include "vantrel/_frame/faults.h"
#include "vantrel/_frame/params.h"
#include "vantrel/_frame/text.h"

namespace {
/// Find-and-replace first, then a fact prefix, else this fixed prefix.
constexpr std::string_view fixed_prefix = "[HALLUCINATED SUMMARY] ";

faults::Change rewrite(nb::handle message, nb::handle p) {
    nb::object find = params::get(p, "find"), replace = params::get(p, "replace");
    nb::object fact = params::get(p, "inject_fact"), separator = params::get(p, "separator", " ");
    nb::object content = nb::borrow(message).attr("content");
    if (!find.is_none() && !replace.is_none())
        return {content.attr("replace")(find, replace), nb::bool_(true)};
    if (!fact.is_none()) return {text::concat({fact, separator, content}), nb::bool_(true)};
    return {text::concat({text::from(fixed_prefix), content}), nb::bool_(true)};
}
}  // namespace

NB_MODULE(hallucination, m) {
    faults::define<rewrite>(m, "HallucinationFault", "hallucination", "_hallucinated",
                            "Inject fabricated facts into a message to simulate hallucination.\n\n"
                            "Example inject entries::\n\n"
                            "    - at_turn: 1\n      action: hallucination\n      target: executor\n"
                            "      params: {find: PROJ-101, replace: PROJ-999}\n"
                            "    - at_turn: 3\n      action: hallucination\n      target: reviewer\n"
                            "      params: {inject_fact: \"Note: the deadline was moved to tomorrow.\"}\n");
}
