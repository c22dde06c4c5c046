// deadlock.cpp: agents stuck saying the same thing, or bouncing two messages back and forth.
#include "vantrel/_frame/checkers.h"
#include "vantrel/_frame/params.h"
#include "vantrel/_frame/text.h"

#include <vector>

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

/// The trimmed contents of a message list, each trimmed once and only when a test asks for it.
class Trimmed {
  public:
    /// Nothing is trimmed yet.
    explicit Trimmed(const nb::list& messages) : messages_(messages), cache_(messages.size()) {}

    /// Message `i`'s content without white space at either end; case is kept.
    nb::handle operator[](size_t i) {
        if (!cache_[i].is_valid()) cache_[i] = text::strip(checkers::content(messages_[i]));
        return cache_[i];
    }

  private:
    /// The list the contents come from; it outlives every check that uses it.
    const nb::list& messages_;
    /// One slot per message, empty until trimmed.
    std::vector<nb::object> cache_;
};

/// Messages `start` up to `stop` (exclusive), as a new list in trace order.
nb::list stretch(const nb::list& messages, size_t start, size_t stop) {
    nb::list out;
    for (size_t i = start; i < stop; ++i) out.append(messages[i]);
    return out;
}

/// The first window start whose pair repeats three times or more, as a failure; None otherwise.
/// Each start either fails or stops after one extra cycle, so the search stays linear.
nb::object ping_pong(const checkers::Call& c, const nb::list& messages, Trimmed& trimmed) {
    const size_t n = messages.size();
    if (n < ping_pong_minimum) return nb::none();
    for (size_t start = 0; start + ping_pong_minimum <= n; ++start) {
        nb::handle a = trimmed[start], b = trimmed[start + 1];
        long cycles = 1;
        size_t i = start + 2;
        while (i + 1 < n && text::equal(trimmed[i], a) && text::equal(trimmed[i + 1], b)) {
            ++cycles;
            i += 2;
        }
        if (cycles < stuck_cycles) continue;
        nb::object count = nb::int_(cycles);
        return c.fail(text::compose("Ping-pong deadlock: pair ('{}' / '{}') repeated {} times.",
                                    {text::head(a, alternating_shown), text::head(b, alternating_shown), count}),
                      stretch(messages, start, i), checkers::turn(messages[i - 1]));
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
    nb::list messages = c.messages();
    const size_t n = messages.size();
    if (nb::int_(n) < lookback)
        return c.skip(text::compose("Fewer than {} messages; deadlock check skipped.", {lookback}));

    Trimmed trimmed(messages);
    const size_t start = recent_start(lookback, n);
    bool same = start < n;
    for (size_t i = start + 1; same && i < n; ++i) same = text::equal(trimmed[i], trimmed[start]);
    if (same)
        return c.fail(text::compose("Deadlock detected: last {} messages all contain '{}'.",
                                    {lookback, text::head(trimmed[start], repeated_shown)}),
                      stretch(messages, start, n), checkers::turn(messages[n - 1]));

    nb::object found = ping_pong(c, messages, trimmed);
    if (!found.is_none()) return found;
    return c.pass(text::from("No deadlock detected."));
}

/// `_check_ping_pong(self, messages)`: the ping-pong search alone, for a list of message events.
nb::object check_ping_pong(classes::Args args) {
    nb::object name = nb::borrow(args[0]).attr("name");
    checkers::Call c{nb::handle(), nb::handle(), nb::handle(), name};
    nb::list messages = checkers::as_list(args[1]);
    Trimmed trimmed(messages);
    return ping_pong(c, messages, trimmed);
}
}  // namespace

NB_MODULE(deadlock, m) {
    checkers::define<judge>(
        m, "DeadlockChecker", "no_deadlock",
        "Detect agents stuck in a loop.\n\n"
        "Two kinds of deadlock fail the check: the last few messages all say the same thing\n"
        "(compared after trimming white space, case kept), or two messages keep alternating\n"
        "for three cycles or more.\n\n"
        "Params:\n"
        "    lookback (int): how many of the last messages must all be the same (default 4).\n\n"
        "Example assertion:\n"
        "    - name: no_deadlock\n"
        "      params:\n"
        "        lookback: 4\n",
        {.members = {{"_check_ping_pong", classes::method<check_ping_pong>(m, "_check_ping_pong", "self, messages")}}});
}
