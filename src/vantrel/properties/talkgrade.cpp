// talkgrade.cpp: one agent's communication quality, a weighted mean of three sub-scores.
#include <span>
#include <vector>

#include "vantrel/_frame/checkers.h"
#include "vantrel/_frame/declarations.h"
#include "vantrel/_frame/module.h"
#include "vantrel/_frame/notation.h"
#include "vantrel/_frame/params.h"
#include "vantrel/_frame/search.h"
#include "vantrel/_frame/text.h"

namespace {
/// Words that show a message acknowledges what it answers, tried in this order.
/// Defaults of the thresholds.
constexpr double default_min_score = 0.5;
// Both length defaults are long, and judge wraps them in nb::int_ while the parameter table wraps
// them in d::integer. With these defaults, a message of up to 500 characters counts as brief, and
// an average of 50 characters earns the full length score.
constexpr long default_min_avg_length = 50, default_max_msg_length = 500;
// judge falls back on these markers when no ack_markers parameter is given. The module also
// publishes them as _DEFAULT_ACK_MARKERS, and they are the parameter's declared fallback.
constexpr std::string_view default_ack_markers[] = {"acknowledged", "understood", "confirmed", "noted", "received"};


/// The three sub-scores' raw counts over one agent's messages.
struct Tally {
    // messages is the denominator of all three rates below. When it is zero, each rate returns a
    // fixed value instead of dividing.
    size_t messages = 0;
    // This sums text::length of every counted message; it is long long so that many long texts can
    // be summed.
    long long characters = 0;
    size_t brief = 0;
    size_t acknowledging = 0;
};

double average_length(const Tally& t) {
    // Mean characters per message, so messages of 40, 60 and 110 characters give 210 / 3 = 70.0.
    // An empty tally gives 0.0.
    return t.messages ? static_cast<double>(t.characters) / static_cast<double>(t.messages) : 0.0;
}

double brevity_rate(const Tally& t) {
    // An empty tally has a brevity rate of 1.0, while the other two rates give 0.0 for no
    // messages.
    return t.messages ? static_cast<double>(t.brief) / static_cast<double>(t.messages) : 1.0;
}

double ack_rate(const Tally& t) {
    // The share of messages in which some marker was found, from 0.0 to 1.0.
    return t.messages ? static_cast<double>(t.acknowledging) / static_cast<double>(t.messages) : 0.0;
}

/// Counts one message of `length` characters into `t`: whether it is brief (no longer than
/// `max_length`), whether it acknowledges.
void count(Tally& t, Py_ssize_t length, bool acknowledges, double max_length) {
    ++t.messages;
    t.characters += length;
    // The length is compared as a double because the limit comes from params::as_float. With a
    // limit of 500, a 500-character message is brief and a 501-character one is not.
    if (static_cast<double>(length) <= max_length) ++t.brief;
    if (acknowledges) ++t.acknowledging;
}

/// `_average_length(messages)`: mean length in characters of a list of texts, 0.0 for none.
nb::object average_length_of(classes::Args args) {
    // This counts directly instead of calling count, because only the message and character totals
    // are needed here.
    Tally t;
    for (nb::handle m : nb::borrow(args[0])) {
        ++t.messages;
        t.characters += text::length(m);
    }
    return nb::float_(average_length(t));
}

/// `_brevity_rate(messages, max_length)`: share of texts no longer than `max_length`, 1.0 for none.
nb::object brevity_rate_of(classes::Args args) {
    const double max_length = params::as_float(args[1]);
    Tally t;
    // acknowledges is always false here, because only the brief count is read afterwards.
    for (nb::handle m : nb::borrow(args[0])) count(t, text::length(m), false, max_length);
    return nb::float_(brevity_rate(t));
}

/// `_ack_rate(messages, markers)`: share of texts holding some marker, ignoring case; 0.0 for none.
nb::object ack_rate_of(classes::Args args) {
    const text::Needles markers(args[1]);
    text::Scratch arena;
    Tally t;
    for (nb::handle m : nb::borrow(args[0])) {
        // keep is declared inside the loop, so whatever text::lower stores in it lasts only for
        // the current message.
        nb::object keep;
        ++t.messages;
        // With an empty marker list no text is lowered, and every message counts as
        // non-acknowledging.
        if (!markers.empty() && text::first_in(text::lower(m, arena, keep), markers) >= 0) ++t.acknowledging;
    }
    return nb::float_(ack_rate(t));
}

/// The composite of the three sub-scores, and a pass when it reaches the minimum.
nb::object judge(const checkers::Call& c) {
    nb::object agent = params::get(c.params, "agent");
    nb::object min_score = params::get(c.params, "min_score", nb::float_(default_min_score));
    nb::object min_avg_length = params::get(c.params, "min_avg_length", nb::int_(default_min_avg_length));
    nb::object max_msg_length = params::get(c.params, "max_msg_length", nb::int_(default_max_msg_length));
    nb::object ack_markers = params::get(c.params, "ack_markers", default_ack_markers);
    // An empty dict as the default makes each of the three weight lookups below fall back to 1.0.
    nb::object weights = params::get(c.params, "weights", nb::dict());
    nb::object one = nb::float_(1.0);
    nb::object w_avg_given = params::get(weights, "avg_length", one);
    nb::object w_brev_given = params::get(weights, "brevity", one);
    nb::object w_ack_given = params::get(weights, "ack", one);
    const double w_avg = params::as_float(w_avg_given), w_brev = params::as_float(w_brev_given), w_ack = params::as_float(w_ack_given);
    // With weights {avg_length: 1, brevity: 1, ack: 2}, total_w is 4.
    const double total_w = w_avg + w_brev + w_ack;

    // Every parameter has already been read at this point, but no message has been scanned yet.
    if (text::absent(agent)) return c.skip(text::from("No agent specified; check skipped."));

    const text::Needles markers(ack_markers);
    const double brief = params::as_float(max_msg_length);
    checkers::Messages ms(c.trace);
    // Each content is read once and lowered into scratch memory that the next one reuses: no
    // message is looked at twice.
    text::Scratch scratch;
    Tally t;
    for (size_t i = 0; i < ms.size(); ++i) {
        // Messages from other senders are passed over, so every count below covers only this
        // agent.
        if (!ms.sent_by(i, agent)) continue;
        const nb::object content = ms.content(i);
        bool acknowledges = false;
        if (!markers.empty()) {
            nb::object keep;
            // A message counts as acknowledging when any marker occurs anywhere in its lowered
            // text.
            acknowledges = text::first_in(text::lower(content, scratch, keep), markers) >= 0;
        }
        count(t, text::length(content), acknowledges, brief);
    }
    // An agent without messages is skipped instead of scored, so judge never reaches the rate
    // helpers' empty-case values.
    if (!t.messages) return c.skip(text::compose("No messages found for '{}'; check skipped.", {agent}));

    const double avg_len = average_length(t);
    const double min_avg = params::as_float(min_avg_length);
    double avg_len_score = 1.0;
    // A min_avg_length of 0 earns the full length score without dividing. Otherwise the score is
    // the average over the target, capped at 1: an average of 30 against 50 gives 0.6, and an
    // average of 80 gives 1.0.
    if (min_avg > 0) {
        const double ratio = avg_len / min_avg;
        avg_len_score = ratio < 1.0 ? ratio : 1.0;
    }
    const double brev_score = brevity_rate(t);
    const double ack_score = ack_rate(t);

    // Weights that cancel out leave no mean to take: say so rather than divide by zero.
    if (total_w == 0.0)
        return c.fail(text::compose(
            "Communication quality score for '{}' cannot be computed: the weights avg_length={}, brevity={}, "
            "ack={} sum to zero. Give the weights a sum other than zero.",
            {agent, nb::float_(w_avg), nb::float_(w_brev), nb::float_(w_ack)}));

    // Sub-scores of 0.6, 0.9 and 0.5 with weights 1, 1 and 2 give (0.6 + 0.9 + 1.0) / 4 = 0.625.
    const double composite = (w_avg * avg_len_score + w_brev * brev_score + w_ack * ack_score) / total_w;
    const double minimum = params::as_float(min_score);
    // The pass decision compares the unrounded values; only the texts below are rounded to two
    // decimals. So 0.625 passes a minimum of 0.6.
    const bool passed = composite >= minimum;
    nb::str shown_composite = notation::fixed(composite, 2), shown_minimum = notation::fixed(minimum, 2);
    // The detail text shows the average length with no decimals and every score with two.
    nb::str details = text::compose(
        "Communication quality score for '{}': {} (threshold: {}). avg_length={}chars (score={}), brevity={}, ack_rate={}.",
        {agent, shown_composite, shown_minimum, notation::fixed(avg_len, 0), notation::fixed(avg_len_score, 2),
         notation::fixed(brev_score, 2), notation::fixed(ack_score, 2)});
    if (passed) return c.pass(details);
    // A failure repeats the rounded composite and minimum after the details.
    return c.fail(text::concat(
        {details, text::compose(" Score {} below minimum {}.", {shown_composite, shown_minimum})}));
}

namespace d = declarations;
using d::Kind;

/// What the check reads from its parameters: the one source of the docs, `parameters` and the kind checks.
constexpr d::Key weight_keys[] = {
    {"avg_length", Kind::number, "default 1.0", {.least = 0}},
    {"brevity", Kind::number, "default 1.0", {.least = 0}},
    {"ack", Kind::number, "default 1.0", {.least = 0}}};
// This table is handed to checkers::define. Every numeric limit is a floor of 0, and ack_markers
// must be filled.
constexpr d::Param parameters[] = {
    {.name = "agent",
     .kind = Kind::agent,
     .meaning = "the agent whose messages are scored (none or empty: check skipped)",
     .none_ok = true},
    {.name = "min_score",
     .kind = Kind::number,
     .fallback = d::number(default_min_score),
     .meaning = "lowest passing score",
     .limits = {.least = 0}},
    {.name = "min_avg_length",
     .kind = Kind::integer,
     .fallback = d::integer(default_min_avg_length),
     .meaning = "average length in characters that earns the full length score",
     .limits = {.least = 0}},
    {.name = "max_msg_length",
     .kind = Kind::integer,
     .fallback = d::integer(default_max_msg_length),
     .meaning = "longest message, in characters, that still counts as brief",
     .limits = {.least = 0}},
    {.name = "ack_markers",
     .kind = Kind::texts,
     .fallback = d::table(default_ack_markers),
     .meaning = "acknowledgement markers, matched ignoring case",
     .limits = {.filled = true}},
    {.name = "weights",
     .kind = Kind::weights,
     .fallback = d::empty_mapping,
     .meaning = "weights of avg_length, brevity and ack, each 1.0 unless given; a scenario may give no other key",
     .keys = weight_keys},
};
}  // namespace

VANTREL_MODULE(talkgrade, m) {
    // This registers judge as the checker named "talkgrade". It also places the three sub-score
    // helpers and the default markers on the module under underscore names; trace_event is set to
    // false.
    checkers::define<judge>(
        m, "TalkgradeChecker", "talkgrade",
        "Score one agent's communication quality.\n\n"
        "Three sub-scores of the agent's messages are combined into a weighted mean: the average\n"
        "length against a target, the share of brief messages, and the share of messages that\n"
        "acknowledge something (an acknowledgement marker found, ignoring case). The check passes\n"
        "when the mean reaches the minimum score.",
        parameters,
        "Example assertion:\n"
        "    - name: talkgrade\n"
        "      params:\n"
        "        agent: executor\n"
        "        min_score: 0.6\n"
        "        weights: {avg_length: 1, brevity: 1, ack: 2}\n",
        {.module = {{"_DEFAULT_ACK_MARKERS", params::tuple_of(default_ack_markers)},
                    {"_average_length", classes::function<average_length_of>(m, "_average_length", "messages")},
                    {"_brevity_rate", classes::function<brevity_rate_of>(m, "_brevity_rate", "messages, max_length")},
                    {"_ack_rate", classes::function<ack_rate_of>(m, "_ack_rate", "messages, markers")}},
         .trace_event = false});
}
