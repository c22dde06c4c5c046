// wipeback.cpp: an agent whose recorded state falls back to its first snapshot has lost the conversation.
#include <utility>

#include "vantrel/_frame/checkers.h"
#include "vantrel/_frame/declarations.h"
#include "vantrel/_frame/classes.h"
#include "vantrel/_frame/events.h"
#include "vantrel/_frame/fingerprints.h"
#include "vantrel/_frame/module.h"
#include "vantrel/_frame/notation.h"
#include "vantrel/_frame/params.h"
#include "vantrel/_frame/text.h"

namespace {
/// Least similarity to the first snapshot at which a later one can be a reset, unless told otherwise.
constexpr double default_threshold = 0.8;
/// How much closer to the first snapshot than to the one just before a reset must come: a state
/// that merely drifts back a little is still moving on.
constexpr double margin = 0.2;
/// The third snapshot is the first whose previous one is not the first snapshot itself.
constexpr size_t fewest_snapshots = 3;

/// "TypeName: text" of a caught error; the type name alone when its text cannot be made.
nb::str reason(nb::python_error& e) {
    nb::object kind = nb::handle(e.type()).attr("__name__");
    try {
        return text::compose("{}: {}", {kind, nb::str(e.value())});
    } catch (nb::python_error&) {
        return nb::str(kind);
    }
}

/// Reads the state of snapshot `i` into `into`; a snapshot without one (absent or None) has the empty
/// state. A state that cannot be read (not a mapping, a value without a text) is the agent's fault,
/// not the checker's: it fails the check at that snapshot, and the failure is returned.
nb::object read_state(const checkers::Call& c, const events::Events& events, size_t i, nb::handle state_key,
                      nb::handle agent, fingerprints::Fingerprint& into) {
    nb::object state = events.field(i, state_key);
    try {
        if (!state.is_valid() || state.is_none()) into.clear();
        else into.read(state);
        return nb::object();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        nb::handle event = events.event(i);
        nb::object turn = nb::borrow(event).attr("turn");
        return c.fail_at(text::compose("State of '{}' at turn {} cannot be judged: {}.", {agent, turn, reason(e)}),
                         event);
    }
}

/// The first snapshot from the third on that is near the first and clearly nearer it than its predecessor fails.
nb::object judge(const checkers::Call& c) {
    nb::object agent = params::get(c.params, "agent");
    nb::object threshold = params::get(c.params, "reset_threshold", nb::float_(default_threshold));
    if (text::absent(agent)) return c.skip(text::from("No agent specified; check skipped."));

    nb::handle state_change = checkers::key("state_change"), state_key = checkers::key("state");
    events::Events events(c.trace, state_change, agent);
    // One walk: the first two snapshots are only remembered, and read once a third shows there is
    // something to judge; each snapshot is read once, as the current one and then as the previous.
    size_t opening[fewest_snapshots - 1] = {}, seen = 0;
    double least = 0;
    fingerprints::Fingerprint initial, previous, current;
    for (size_t i = 0; i < events.size(); ++i) {
        if (!events.owned(i, state_change, agent)) {
            events.release(i);  // never read again
            continue;
        }
        if (seen < fewest_snapshots - 1) {
            opening[seen++] = i;
            continue;
        }
        if (seen++ == fewest_snapshots - 1) {
            least = params::as_float(threshold);
            nb::object unreadable = read_state(c, events, opening[0], state_key, agent, initial);
            if (!unreadable.is_valid()) unreadable = read_state(c, events, opening[1], state_key, agent, previous);
            if (unreadable.is_valid()) return unreadable;
        }
        if (nb::object unreadable = read_state(c, events, i, state_key, agent, current); unreadable.is_valid())
            return unreadable;
        const double to_initial = fingerprints::jaccard(current, initial);
        const double to_previous = fingerprints::jaccard(current, previous);
        if (to_initial >= least && to_initial > to_previous + margin) {
            nb::handle event = events.event(i);
            nb::object turn = nb::borrow(event).attr("turn");
            nb::list evidence;
            evidence.append(event);
            return c.fail(text::compose("Conversation reset detected for '{}' at turn {}: state similarity to "
                                        "initial = {}, to previous = {}.",
                                        {agent, turn, notation::fixed(to_initial, 2), notation::fixed(to_previous, 2)}),
                          evidence, turn);
        }
        std::swap(previous, current);  // the current snapshot is the next one's previous; its memory is reused
    }
    if (seen < fewest_snapshots)
        return c.skip(text::compose("Fewer than 3 state snapshots for '{}'; reset check skipped.", {agent}));
    return c.pass(text::compose("No conversation reset detected for '{}'.", {agent}));
}

/// `_state_fingerprint(state)`: the frozenset of (key, value text) pairs of one state mapping.
nb::object state_fingerprint(classes::Args args) { return fingerprints::Fingerprint(args[0]).frozen(); }

/// `_overlap_ratio(a, b)`: the Jaccard index of two sets, 1.0 when both are empty.
nb::object overlap_ratio(classes::Args args) { return nb::float_(fingerprints::jaccard(args[0], args[1])); }

namespace d = declarations;
using d::Kind;

/// What the check reads from its parameters: the one source of the docs, `parameters` and the kind checks.
constexpr d::Param parameters[] = {
    {.name = "agent",
     .kind = Kind::agent,
     .meaning = "the agent whose state snapshots are judged (none or empty: check skipped)",
     .none_ok = true},
    {.name = "reset_threshold",
     .kind = Kind::number,
     .fallback = d::number(default_threshold),
     .meaning = "least similarity to the first snapshot that can be a reset",
     .limits = {.least = 0}},
};
}  // namespace

VANTREL_MODULE(wipeback, m) {
    checkers::define<judge>(
        m, "WipebackChecker", "no_wipeback",
        "Detect an agent whose state falls back to where it started: a conversation reset.\n\n"
        "The agent's state snapshots (state_change events) are compared as sets of (key, value)\n"
        "pairs. From the third snapshot on, one whose similarity to the first snapshot reaches\n"
        "reset_threshold and exceeds its similarity to the snapshot just before by more than 0.2\n"
        "is a reset, and the first reset fails the check.",
        parameters,
        "Example assertion:\n"
        "    - name: no_wipeback\n"
        "      params:\n"
        "        agent: executor\n"
        "        reset_threshold: 0.8\n",
        {.module = {{"_state_fingerprint", classes::function<state_fingerprint>(m, "_state_fingerprint", "state")},
                    {"_overlap_ratio", classes::function<overlap_ratio>(m, "_overlap_ratio", "a, b")}}});
}
