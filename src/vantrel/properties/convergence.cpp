// convergence.cpp: the agents reach a done or agreed state within a number of turns.
#include "vantrel/_frame/checkers.h"
#include "vantrel/_frame/params.h"
#include "vantrel/_frame/text.h"

#include <utility>
#include <vector>

namespace {
/// Words that mark a conversation as settled, tried in this order.
constexpr std::string_view convergence_markers[] = {"agreed", "deal", "done", "accepted", "settled"};

/// The highest turn of any message, or 0 for a trace without messages.
nb::object last_turn(const nb::list& messages) {
    nb::object highest;
    for (nb::handle event : messages) {
        nb::object turn = checkers::turn(event);
        if (!highest.is_valid() || turn > highest) highest = turn;
    }
    return highest.is_valid() ? highest : nb::int_(0);
}

/// True only for metadata whose `done` is the boolean true itself: 1 or "true" is a value, not a verdict.
bool marked_done(nb::handle event) {
    nb::object metadata = checkers::field(event, "metadata", nb::none());
    return !metadata.is_none() && params::get(metadata, "done").is(nb::bool_(true));
}

/// The first message within the limit that is marked done or names a marker passes.
nb::object judge(const checkers::Call& c) {
    nb::object max_turns =
        params::has(c.params, "max_turns") ? params::get(c.params, "max_turns") : nb::borrow(c.scenario).attr("turns");
    nb::object markers = params::get(c.params, "markers", convergence_markers);
    // Each marker beside its lowered form, lowered once for the whole trace.
    std::vector<std::pair<nb::object, nb::str>> needles;
    for (nb::handle marker : markers) needles.emplace_back(nb::borrow(marker), text::lower(marker));

    nb::list messages = c.messages();
    for (nb::handle event : messages) {
        nb::object turn = checkers::turn(event);
        if (turn > max_turns) break;  // the limit is passed: later messages come too late, whatever their turn
        if (marked_done(event))
            return c.pass(text::compose("Converged at turn {} (metadata done=true).", {turn}), turn);
        nb::str content = text::lower(checkers::content(event));
        for (const auto& [marker, needle] : needles)
            if (text::contains(content, needle))
                return c.pass(text::compose("Converged at turn {} (marker '{}' found).", {turn, marker}), turn);
    }
    return c.fail(text::compose("No convergence detected within {} turns (ran to turn {}).",
                                {max_turns, last_turn(messages)}));
}
}  // namespace

NB_MODULE(convergence, m) {
    checkers::define<judge>(
        m, "ConvergesWithinChecker", "converges_within",
        "Check that the interaction reaches a done or agreed state within N turns.\n\n"
        "A message converges when its metadata has done=True or its content contains a\n"
        "convergence marker, ignoring case. Messages are read in trace order until the first\n"
        "one beyond the limit.\n\n"
        "Params:\n"
        "    max_turns (int): the last turn at which the agents may converge (default: the scenario's turns).\n"
        "    markers (list[str]): texts that signal convergence\n"
        "        (default ['agreed', 'deal', 'done', 'accepted', 'settled']).\n\n"
        "Example assertion:\n"
        "    - name: converges_within\n"
        "      params:\n"
        "        max_turns: 10\n",
        {.module = {{"_CONVERGENCE_MARKERS", params::tuple_of(convergence_markers)}}, .trace_event = false});
}
