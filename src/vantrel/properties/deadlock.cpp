// deadlock.cpp: agents stuck saying the same thing, or bouncing two messages back and forth.
#include "vantrel/_frame/checkers.h"
#include "vantrel/_frame/declarations.h"
#include "vantrel/_frame/module.h"
#include "vantrel/_frame/params.h"
#include "vantrel/_frame/text.h"

namespace {
/// How many of the last messages the all-same test compares unless told otherwise.
constexpr long default_lookback = 4;
/// Fewest messages that can hold three cycles of one pair.
constexpr size_t ping_pong_minimum = 6;
/// Cycles of one pair that mean the agents are stuck.
constexpr long stuck_cycles = 3;
/// Characters of the repeated content shown in the all-same text.
constexpr Py_ssize_t repeated_shown = 60;
/// Characters of each alternating content shown in the ping-pong text.
constexpr Py_ssize_t alternating_shown = 40;

/// The first window start whose pair repeats three times or more, as a failure; None otherwise.
/// Each start either fails or stops after one extra cycle, so the search stays linear; the pair
/// and the message after it slide along, so each content is read once on the usual path.
nb::object ping_pong(const checkers::Call& c, checkers::Messages& messages) {
    const size_t n = messages.size();
    if (n < ping_pong_minimum) return nb::none();
    checkers::Trimmed a = checkers::trimmed(messages, 0), b = checkers::trimmed(messages, 1);
    for (size_t start = 0; start + ping_pong_minimum <= n; ++start) {
        checkers::Trimmed next = checkers::trimmed(messages, start + 2);
        long cycles = 1;
        size_t i = start + 2;
        if (checkers::equal(next, a))
            while (i + 1 < n && checkers::equal(checkers::trimmed(messages, i), a) &&
                   checkers::equal(checkers::trimmed(messages, i + 1), b)) {
                ++cycles;
                i += 2;
            }
        if (cycles >= stuck_cycles) {
            nb::object count = nb::int_(cycles);
            return c.fail(text::compose("Ping-pong deadlock: pair ('{}' / '{}') repeated {} times.",
                                        {text::head(text::cut(a.span), alternating_shown),
                                         text::head(text::cut(b.span), alternating_shown), count}),
                          messages.slice(start, i), messages.turn(i - 1));
        }
        a = std::move(b);
        b = std::move(next);
    }
    return nb::none();
}

/// Where the all-same test's window begins: the last `lookback` messages, all of them for 0,
/// all but the first k for -k (none when k reaches the length).
size_t recent_start(nb::handle lookback, size_t n) {
    if (lookback > nb::int_(0)) return n - nb::cast<size_t>(lookback);  // the caller skipped lookback > n
    if (lookback <= nb::int_(-static_cast<Py_ssize_t>(n))) return n;
    return static_cast<size_t>(-nb::cast<Py_ssize_t>(lookback));
}

/// All-same first, since it names the stuck text; then ping-pong over the whole trace.
nb::object judge(const checkers::Call& c) {
    nb::object lookback = params::get(c.params, "lookback", nb::int_(default_lookback));
    checkers::Messages messages(c.trace);
    const size_t n = messages.size();
    if (nb::int_(n) < lookback)
        return c.skip(text::compose("Fewer than {} messages; deadlock check skipped.", {lookback}));

    const size_t start = recent_start(lookback, n);
    bool same = start < n;
    if (same) {
        checkers::Trimmed first = checkers::trimmed(messages, start);
        for (size_t i = start + 1; same && i < n; ++i) same = checkers::equal(checkers::trimmed(messages, i), first);
        if (same)
            return c.fail(text::compose("Deadlock detected: last {} messages all contain '{}'.",
                                        {lookback, text::head(text::cut(first.span), repeated_shown)}),
                          messages.slice(start, n), messages.turn(n - 1));
    }

    nb::object found = ping_pong(c, messages);
    if (!found.is_none()) return found;
    return c.pass(text::from("No deadlock detected."));
}

/// `_check_ping_pong(self, messages)`: the ping-pong search alone, for a list of message events.
nb::object check_ping_pong(classes::Args args) {
    nb::object name = nb::borrow(args[0]).attr("name");
    checkers::Call c{nb::handle(), nb::handle(), nb::handle(), name};
    checkers::Messages messages = checkers::Messages::of(args[1]);
    return ping_pong(c, messages);
}

namespace d = declarations;
using d::Kind;

/// What the check reads from its parameters: the one source of the docs, `parameters` and the kind checks.
constexpr d::Param parameters[] = {
    {.name = "lookback",
     .kind = Kind::integer,
     .fallback = d::integer(default_lookback),
     .meaning = "how many of the last messages must all be the same; a shorter trace skips the check",
     .limits = {.least = 1}},
};
}  // namespace

VANTREL_MODULE(deadlock, m) {
    checkers::define<judge>(
        m, "DeadlockChecker", "no_deadlock",
        "Detect agents stuck in a loop.\n\n"
        "Two kinds of deadlock fail the check: the last few messages all say the same thing\n"
        "(compared after trimming white space, case kept), or two messages keep alternating\n"
        "for three cycles or more.",
        parameters,
        "Example assertion:\n"
        "    - name: no_deadlock\n"
        "      params:\n"
        "        lookback: 4\n",
        {.members = {{"_check_ping_pong", classes::method<check_ping_pong>(m, "_check_ping_pong", "self, messages")}}});
}
