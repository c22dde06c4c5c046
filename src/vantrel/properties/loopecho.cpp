// loopecho.cpp: an agent stuck in a loop keeps sending structurally identical messages.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "vantrel/_frame/checkers.h"
#include "vantrel/_frame/declarations.h"
#include "vantrel/_frame/classes.h"
#include "vantrel/_frame/module.h"
#include "vantrel/_frame/params.h"
#include "vantrel/_frame/tally.h"
#include "vantrel/_frame/search.h"
#include "vantrel/_frame/text.h"

namespace {
/// Messages that may share one fingerprint unless told otherwise; one more is a loop.
constexpr long default_max_repeats = 3;
/// Fingerprints shorter than this are acknowledgements ("ok", "done"), not steps, unless told otherwise.
constexpr long default_min_length = 20;
/// Characters of the triggering message quoted in the failure text.
constexpr Py_ssize_t excerpt_length = 60;

/// `sub` of the compiled digit-run and white-space-run patterns, bound once at import and kept
/// for the life of the process: the interpreter's own classes decide what a digit and a blank are.
nb::handle digit_runs, blank_runs;
/// What a digit run and a blank run become.
nb::handle number_mark, one_blank;

/// White space as `str.strip()` and the pattern's class see it, for ASCII.
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }

/// A fingerprint: the ASCII text itself when it needs no replacement, else the interpreter's text.
struct Fingerprint {
    std::string_view ascii;
    nb::object wide;
    Py_ssize_t length() const { return wide.is_valid() ? text::length(wide) : static_cast<Py_ssize_t>(ascii.size()); }
};

/// The replacements applied to a stripped, lowered text; a pattern known to find nothing is not run.
/// Digit runs become "<N>", which holds no white space, so the blank test can come first.
nb::object normalise(nb::handle stripped, bool digits, bool blanks) {
    nb::object out = nb::borrow(stripped);
    if (digits) out = nb::borrow(digit_runs)(number_mark, out);
    if (blanks) out = nb::borrow(blank_runs)(one_blank, out);
    return out;
}

/// The fingerprint of a lowered text: stripped, digit runs as "<N>", white-space runs as one blank.
/// In ASCII text a digit is 0-9 and white space is what `ascii_space` says, so a text without
/// digits and with single blanks for its only white space is its own fingerprint once stripped
/// and never leaves C++; the patterns do every replacement, and every text that is not ASCII.
Fingerprint fingerprint(const text::Lowered& low) {
    if (low.wide) return {{}, normalise(text::strip(low.wide), true, true)};
    std::string_view s = low.ascii;
    while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
    bool digits = false, blanks = false;
    for (size_t k = 0; k < s.size(); ++k) {
        const char ch = s[k];
        digits = digits || (ch >= '0' && ch <= '9');
        blanks = blanks || (ascii_space(ch) && (ch != ' ' || (k + 1 < s.size() && ascii_space(s[k + 1]))));
    }
    if (!digits && !blanks) return {s, {}};
    return {{}, normalise(text::from(s), digits, blanks)};
}

/// `_fingerprint(text)`: the fingerprint of one text.
nb::object fingerprint_of(classes::Args args) {
    text::Arena arena;
    nb::object keep;
    Fingerprint found = fingerprint(text::lower(args[0], arena, keep));
    return found.wide.is_valid() ? found.wide : nb::object(text::from(found.ascii));
}

/// A whole-number parameter as a C integer when it is an `int` that fits; otherwise the
/// interpreter's own comparison decides.
std::optional<long long> whole(nb::handle value) {
    long long out = 0;
    if (nb::isinstance<nb::int_>(value) && nb::try_cast<long long>(value, out, false)) return out;
    return std::nullopt;
}

/// True when `length` reaches the minimum: `not (length < min_length)`.
bool long_enough(Py_ssize_t length, nb::handle min_length, std::optional<long long> shortest) {
    if (shortest) return length >= *shortest;
    return !checkers::less(nb::int_(length), min_length);
}

/// True when `count` is past the limit: `count > max_repeats`.
bool too_many(size_t count, nb::handle max_repeats, std::optional<long long> limit) {
    if (limit) return static_cast<long long>(count) > *limit;
    return checkers::greater(nb::int_(count), max_repeats);
}

/// The raw content's first characters, marked when cut.
nb::object excerpt(nb::handle content) {
    if (text::length(content) <= excerpt_length) return nb::borrow(content);
    return text::concat({text::head(content, excerpt_length), text::from("...")});
}

/// The first fingerprint sent more than `max_repeats` times by the agent fails the run.
nb::object judge(const checkers::Call& c) {
    nb::object agent = params::get(c.params, "agent");
    nb::object max_repeats = params::get(c.params, "max_repeats", nb::int_(default_max_repeats));
    nb::object min_length = params::get(c.params, "min_length", nb::int_(default_min_length));
    if (text::absent(agent)) return c.skip(text::from("No agent specified; check skipped."));

    const std::optional<long long> limit = whole(max_repeats), shortest = whole(min_length);
    checkers::Messages ms(c.trace);
    const checkers::Messages::Name me = ms.name(agent);
    tally::Texts counts;
    // Each counted message with its fingerprint's entry, to gather the evidence on failure; held
    // as 32-bit numbers, as the tally numbers its entries, so a long trace costs half as much.
    std::vector<std::pair<uint32_t, uint32_t>> counted;
    for (size_t i = 0; i < ms.size(); ++i) {
        if (!checkers::Messages::same(ms.sender_name(i), me)) continue;
        // The lowered text is scratch the next message reuses: a new fingerprint is kept as a copy.
        Fingerprint print = fingerprint(ms.lowered_now(i));
        if (!long_enough(print.length(), min_length, shortest)) continue;
        const size_t entry = print.wide.is_valid() ? counts.add(print.wide) : counts.add_copy(print.ascii);
        counted.emplace_back(static_cast<uint32_t>(i), static_cast<uint32_t>(entry));
        const size_t count = counts.count(entry);
        if (!too_many(count, max_repeats, limit)) continue;

        nb::list evidence;
        for (auto [at, seen] : counted)
            if (seen == entry) evidence.append(ms.event(at));
        nb::object first_turn = evidence[0].attr("turn");
        return c.fail(text::compose("Step repetition detected: '{}' sent structurally identical messages {} times "
                                    "(max allowed: {}). First occurrence at turn {}. Pattern: \"{}\"",
                                    {agent, nb::int_(count), max_repeats, first_turn, excerpt(ms.content(i))}),
                      evidence, first_turn);
    }
    return c.pass(text::compose("'{}' showed no structural message repetition.", {agent}));
}

namespace d = declarations;
using d::Kind;

/// What the check reads from its parameters: the one source of the docs, `parameters` and the kind checks.
constexpr d::Param parameters[] = {
    d::judged_agent,
    {.name = "max_repeats",
     .kind = Kind::integer,
     .fallback = d::integer(default_max_repeats),
     .meaning = "how many messages may share one fingerprint; one more fails",
     .limits = {.least = 0}},
    {.name = "min_length",
     .kind = Kind::integer,
     .fallback = d::integer(default_min_length),
     .meaning = "fingerprints shorter than this are not counted",
     .limits = {.least = 0}},
};
}  // namespace

VANTREL_MODULE(loopecho, m) {
    nb::object compile = classes::import_name("re", "compile");
    digit_runs = nb::object(compile("\\d+").attr("sub")).release();
    blank_runs = nb::object(compile("\\s+").attr("sub")).release();
    number_mark = nb::str("<N>").release();
    one_blank = nb::str(" ").release();
    checkers::define<judge>(
        m, "LoopechoChecker", "loopecho",
        "Detect an agent stuck in a loop of structurally identical messages.\n\n"
        "Each of the agent's messages is reduced to a fingerprint: lower-cased, stripped, every run\n"
        "of digits replaced by \"<N>\" and every run of white space by one blank. Messages that differ\n"
        "only in their numbers, case or spacing share a fingerprint; varied messages that merely share\n"
        "words do not. Short fingerprints (acknowledgements such as \"ok\") are not counted.",
        parameters,
        "Example assertion:\n"
        "    - name: loopecho\n"
        "      params:\n"
        "        agent: executor\n"
        "        max_repeats: 3\n",
        {.module = {{"_fingerprint", classes::function<fingerprint_of>(m, "_fingerprint", "text")}}, .stdlib = {"re"}});
}
