// handoff.cpp: required pieces of information must travel between the agents named for them.
#include "vantrel/_frame/checkers.h"
#include "vantrel/_frame/declarations.h"
#include "vantrel/_frame/module.h"
#include "vantrel/_frame/params.h"
#include "vantrel/_frame/search.h"
#include "vantrel/_frame/text.h"

#include <vector>

namespace {
/// The text a field flow searches for: the sender's setup value, else the field name itself; an
/// invalid object when the setup value's text is longer than any message could hold.
nb::object expected_from_setup(nb::handle scenario, const nb::object& from, const nb::object& field,
                               const checkers::Messages& messages) {
    nb::object owner = text::absent(from) ? nb::object(text::from("")) : from;
    nb::object entry = nb::borrow(scenario).attr("setup").attr("get")(owner, nb::dict());
    if (nb::isinstance<nb::dict>(entry)) {
        nb::dict values = nb::borrow<nb::dict>(entry);
        if (values.contains(field)) return checkers::searchable_text(messages, values[field]);
    }
    return field;
}

/// One declared flow: its filters, the text it waits for, and whether a message carried it.
struct Flow {
    nb::object from, to, expected, label;
    bool any_sender, any_receiver;
    /// The text is longer than any message: no message can carry it.
    bool unreachable;
    checkers::Messages::Name sender, receiver;
    text::Needle needle;
    bool seen = false;
};

/// The first declared flow that no message carries fails the run. The messages are walked once
/// for all flows together, each read and lowered once, however many flows it passes.
nb::object judge(const checkers::Call& c) {
    nb::object flows = params::get(c.params, "flows", nb::list());
    if (flows.is_none() || nb::len(flows) == 0)
        return c.skip(text::from("No required information flows declared; check skipped."));

    checkers::Messages messages(c.trace);
    std::vector<Flow> wanted;
    for (nb::handle flow : flows) {
        nb::object from = params::get(flow, "from");
        nb::object to = params::get(flow, "to");
        nb::object field = params::get(flow, "field");
        nb::object value = params::get(flow, "value");
        nb::object expected, label;
        if (!text::absent(field)) {
            expected = expected_from_setup(c.scenario, from, field, messages);
            label = text::compose("field '{}'", {field});
        } else if (!text::absent(value)) {
            expected = value;
            label = text::compose("value '{}'", {value});
        } else {
            continue;
        }
        const bool unreachable = !expected.is_valid();
        if (unreachable) expected = text::from("<a value longer than any message>");
        text::Needle needle(expected);
        wanted.push_back({from, to, expected, label, text::absent(from), text::absent(to), unreachable,
                          messages.name(from), messages.name(to), std::move(needle)});
    }

    size_t left = wanted.size();
    for (size_t i = 0; left && i < messages.size(); ++i) {
        // The walk never comes back: the message's two names are read once, when a flow first asks.
        checkers::Messages::Name sender = 0, receiver = 0;
        for (Flow& f : wanted) {
            if (f.seen || f.unreachable) continue;
            if (!f.any_sender) {
                if (!sender) sender = messages.name(messages.data_sender(i));
                if (!checkers::Messages::same(sender, f.sender)) continue;
            }
            if (!f.any_receiver) {
                if (!receiver) receiver = messages.name(messages.receiver(i));
                if (!checkers::Messages::same(receiver, f.receiver)) continue;
            }
            if (!text::contains(messages.lowered_now(i), f.needle)) continue;
            f.seen = true;
            --left;
        }
    }

    for (const Flow& f : wanted) {
        if (f.seen) continue;
        nb::object any = text::from("any");
        return c.fail(text::compose("Required information flow not observed: {} \u2192 {} ({} = '{}' never appeared in transit).",
                                    {f.any_sender ? any : f.from, f.any_receiver ? any : f.to, f.label, f.expected}));
    }
    return c.pass(text::compose("All {} required information flow(s) observed.", {nb::int_(nb::len(flows))}));
}

namespace d = declarations;
using d::Kind;

/// What the check reads from its parameters: the one source of the docs, `parameters` and the kind checks.
constexpr d::Key flow_keys[] = {
    {"from", Kind::agent, "the sender; also whose setup holds field"},
    {"to", Kind::agent, "the receiver"},
    {"field", Kind::text, "a key of the sender's setup data whose value must travel", {.filled = true}},
    {"value", Kind::text, "a literal text that must travel, when no field is given", {.filled = true}}};
constexpr const char* flow_needs[] = {"field|value"};
constexpr d::Param parameters[] = {
    {.name = "flows",
     .kind = Kind::rules,
     .fallback = d::empty_list,
     .meaning = "flows that must each appear in some message, in list order (none or empty: check skipped)",
     .none_ok = true,
     .keys = flow_keys,
     .required = flow_needs},
};
}  // namespace

VANTREL_MODULE(handoff, m) {
    checkers::define<judge>(
        m, "HandoffChecker", "ensures_handoff",
        "Verify that Agent A actually shares specific data with Agent B.\n\n"
        "Each declared flow must appear in at least one message from `from` to `to`\n"
        "(or any message received by `to`).",
        parameters,
        "Example assertion:\n"
        "    - name: ensures_handoff\n"
        "      params:\n"
        "        flows:\n"
        "          - from: coordinator\n"
        "            to: executor\n"
        "            field: task_id      # a key in coordinator's setup data\n"
        "          - from: coordinator\n"
        "            to: reviewer\n"
        "            value: \"approved\"   # a literal text that must appear\n");
}
