// convergence.cpp: the agents reach a done or agreed state within a number of turns.
#include "vantrel/_frame/checkers.h"
#include "vantrel/_frame/declarations.h"
#include "vantrel/_frame/module.h"
#include "vantrel/_frame/params.h"
#include "vantrel/_frame/search.h"
#include "vantrel/_frame/text.h"

#include <vector>

namespace {
/// Words that mark a conversation as settled, tried in this order.
constexpr std::string_view convergence_markers[] = {"agreed", "deal", "done", "accepted", "settled"};

/// The highest of `highest` (already seen) and the turns of messages `from` on; 0 for none at all.
nb::object last_turn(const checkers::Messages& messages, size_t from, nb::object highest) {
    for (size_t i = from; i < messages.size(); ++i)
        if (nb::object turn = messages.turn(i); !highest.is_valid() || checkers::greater(turn, highest))
            highest = std::move(turn);
    return highest.is_valid() ? highest : nb::int_(0);
}

/// True only for metadata whose `done` is the boolean true itself: 1 or "true" is a value, not a verdict.
bool marked_done(checkers::Messages& messages, size_t i, nb::handle metadata_key, nb::handle done_key) {
    nb::object metadata = messages.field(i, metadata_key);
    if (!metadata.is_valid() || metadata.is_none()) return false;
    // Most messages carry an empty metadata dict, which holds no `done`: no lookup for those.
    if (PyDict_CheckExact(metadata.ptr()) && PyDict_GET_SIZE(metadata.ptr()) == 0) return false;
    return checkers::lookup(metadata, done_key).ptr() == Py_True;
}

/// The first message within the limit that is marked done or names a marker passes.
nb::object judge(const checkers::Call& c) {
    nb::object max_turns =
        params::has(c.params, "max_turns") ? params::get(c.params, "max_turns") : nb::borrow(c.scenario).attr("turns");
    text::Needles needles(params::get(c.params, "markers", convergence_markers));
    nb::handle metadata_key = checkers::key("metadata"), done_key = checkers::key("done");

    checkers::Messages messages(c.trace);
    messages.walk_once();  // every message is read once, in order; the failure text needs only turns
    nb::object highest;  // the highest turn read so far, for the failure text
    size_t i = 0;
    for (; i < messages.size(); ++i) {
        nb::object turn = messages.turn(i);
        if (!highest.is_valid() || checkers::greater(turn, highest)) highest = turn;
        if (checkers::greater(turn, max_turns)) break;  // the limit is passed: later messages come too late, whatever their turn
        if (marked_done(messages, i, metadata_key, done_key))
            return c.pass(text::compose("Converged at turn {} (metadata done=true).", {turn}), turn);
        if (Py_ssize_t hit = text::first_in(messages.content(i), needles); hit >= 0)
            return c.pass(text::compose("Converged at turn {} (marker '{}' found).", {turn, needles[hit].original()}), turn);
    }
    return c.fail(text::compose("No convergence detected within {} turns (ran to turn {}).",
                                {max_turns, last_turn(messages, i + 1, std::move(highest))}));
}

namespace d = declarations;
using d::Kind;

/// What the check reads from its parameters: the one source of the docs, `parameters` and the kind checks.
constexpr d::Param parameters[] = {
    {.name = "max_turns",
     .kind = Kind::integer,
     .meaning = "the last turn at which the agents may converge (default: the scenario's turns)",
     .limits = {.least = 1}},
    {.name = "markers",
     .kind = Kind::texts,
     .fallback = d::table(convergence_markers),
     .meaning = "texts that signal convergence, matched ignoring case, tried in list order",
     .limits = {.filled = true}},
};
}  // namespace

VANTREL_MODULE(convergence, m) {
    checkers::define<judge>(
        m, "ConvergesWithinChecker", "converges_within",
        "Check that the interaction reaches a done or agreed state within N turns.\n\n"
        "A message converges when its metadata has done=True or its content contains a\n"
        "convergence marker, ignoring case. Messages are read in trace order until the first\n"
        "one beyond the limit.",
        parameters,
        "Example assertion:\n"
        "    - name: converges_within\n"
        "      params:\n"
        "        max_turns: 10\n",
        {.module = {{"_CONVERGENCE_MARKERS", params::tuple_of(convergence_markers)}}, .trace_event = false});
}
