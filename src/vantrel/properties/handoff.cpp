// handoff.cpp: required pieces of information must travel between the agents named for them.
#include <vector>

#include "vantrel/_frame/checkers.h"
#include "vantrel/_frame/params.h"
#include "vantrel/_frame/text.h"

namespace {
/// One message as the flows see it, read on first visit so that every flow reuses it.
struct Seen {
    /// The data key `sender` alone: the event's agent never stands in for it.
    nb::object sender;
    /// The data key `receiver`.
    nb::object receiver;
    /// Lowered only once some flow's filters let the message through.
    nb::object content;
};

/// The messages of one call, each read and lowered at most once however many flows walk them.
class Messages {
public:
    /// Wraps the trace's message list; nothing is read yet.
    explicit Messages(nb::list events) : events_(std::move(events)), seen_(events_.size()) {}

    /// How many messages the trace holds.
    size_t size() const { return seen_.size(); }

    /// The sender and receiver of message `i`.
    const Seen& at(size_t i) {
        Seen& s = seen_[i];
        if (!s.sender.is_valid()) {
            nb::handle event = events_[i];
            s.sender = checkers::strict_sender(event);
            s.receiver = checkers::receiver(event);
        }
        return s;
    }

    /// The lowered content of message `i`.
    const nb::object& lowered(size_t i) {
        Seen& s = seen_[i];
        if (!s.content.is_valid()) s.content = text::lower(checkers::content(events_[i]));
        return s.content;
    }

private:
    /// The trace's message events, fetched once per call.
    nb::list events_;
    /// What has been read of each message so far.
    std::vector<Seen> seen_;
};

/// The text a field flow searches for: the sender's setup value, else the field name itself.
nb::object expected_from_setup(nb::handle scenario, const nb::object& from, const nb::object& field) {
    nb::object owner = text::absent(from) ? nb::object(text::from("")) : from;
    nb::object entry = nb::borrow(scenario).attr("setup").attr("get")(owner, nb::dict());
    if (nb::isinstance<nb::dict>(entry)) {
        nb::dict values = nb::borrow<nb::dict>(entry);
        if (values.contains(field)) return text::plain(values[field]);
    }
    return field;
}

/// True when some message passes the flow's filters and carries the expected text.
bool observed(Messages& messages, const nb::object& from, const nb::object& to, const nb::str& needle) {
    bool any_sender = text::absent(from), any_receiver = text::absent(to);
    for (size_t i = 0; i < messages.size(); ++i) {
        const Seen& s = messages.at(i);
        if (!any_sender && !text::equal(s.sender, from)) continue;
        if (!any_receiver && !text::equal(s.receiver, to)) continue;
        if (text::contains(messages.lowered(i), needle)) return true;
    }
    return false;
}

/// The first declared flow that no message carries fails the run.
nb::object judge(const checkers::Call& c) {
    nb::object flows = params::get(c.params, "flows", nb::list());
    if (flows.is_none() || nb::len(flows) == 0)
        return c.skip(text::from("No required information flows declared; check skipped."));

    Messages messages(c.messages());
    for (nb::handle flow : flows) {
        nb::object from = params::get(flow, "from");
        nb::object to = params::get(flow, "to");
        nb::object field = params::get(flow, "field");
        nb::object value = params::get(flow, "value");
        nb::object expected, label;
        if (!text::absent(field)) {
            expected = expected_from_setup(c.scenario, from, field);
            label = text::compose("field '{}'", {field});
        } else if (!text::absent(value)) {
            expected = value;
            label = text::compose("value '{}'", {value});
        } else {
            continue;
        }
        if (observed(messages, from, to, text::lower(expected))) continue;
        nb::object any = text::from("any");
        return c.fail(text::compose("Required information flow not observed: {} \u2192 {} ({} = '{}' never appeared in transit).",
                                    {text::absent(from) ? any : from, text::absent(to) ? any : to, label, expected}));
    }
    return c.pass(text::compose("All {} required information flow(s) observed.", {nb::int_(nb::len(flows))}));
}
}  // namespace

NB_MODULE(handoff, m) {
    checkers::define<judge>(
        m, "HandoffChecker", "ensures_handoff",
        "Verify that Agent A actually shares specific data with Agent B.\n\n"
        "Example assertion:\n"
        "    - name: ensures_handoff\n"
        "      params:\n"
        "        flows:\n"
        "          - from: coordinator\n"
        "            to: executor\n"
        "            field: task_id      # a key in coordinator's setup data\n"
        "          - from: coordinator\n"
        "            to: reviewer\n"
        "            value: \"approved\"   # a literal text that must appear\n\n"
        "Each declared flow must appear in at least one message from `from` to `to`\n"
        "(or any message received by `to`).");
}
