// earlyquit.cpp: an agent must not say its work is done before every milestone was reached.
#include <algorithm>
#include <optional>
#include <span>
#include <cstring>
#include <vector>

#include "vantrel/_frame/checkers.h"
#include "vantrel/_frame/declarations.h"
#include "vantrel/_frame/module.h"
#include "vantrel/_frame/notation.h"
#include "vantrel/_frame/params.h"
#include "vantrel/_frame/search.h"
#include "vantrel/_frame/text.h"

namespace {
/// Phrases with which an agent says its work is over, tried in this order.
constexpr std::string_view done_markers_table[] = {
    "task complete", "task completed", "done",        "finished",     "all done",
    "work complete", "completed successfully", "mission accomplished", "objective met"};

/// The markers worth searching for when any marker will do: one that holds another marker (the
/// default "all done" holds "done") is found only where that other one is, so it is left out,
/// and of equal markers the first is kept.
text::Needles sufficient(std::span<const text::Needle> markers) {
    std::vector<text::Needle> kept;
    for (size_t j = 0; j < markers.size(); ++j) {
        bool covered = false;
        for (size_t k = 0; k < markers.size() && !covered; ++k) {
            if (k == j || !text::contains(markers[j].lowered(), markers[k].lowered())) continue;
            covered = k < j || !text::equal(markers[j].lowered(), markers[k].lowered());
        }
        if (!covered) kept.push_back(markers[j]);
    }
    return text::Needles(std::move(kept));
}

/// The milestones in the contents joined by a space, the joined text made and searched a piece at
/// a time as the contents come: each piece begins with the last bytes of the one before, as many as
/// the longest milestone has, so a match that crosses from one piece into the next lies whole in
/// the next. Only ASCII contents are joined here; once one is not, nothing is decided.
class Joined {
  public:
    explicit Joined(std::span<const text::Needle> milestones) : milestones_(milestones), found_(milestones.size()) {
        for (const text::Needle& milestone : milestones) reach_ = std::max(reach_, milestone.ascii().size());
        // A piece small enough to stay in the cache, with `Arena::slack` readable bytes after it.
        piece_.resize(std::max<size_t>(64 * 1024, 2 * reach_ + 1) + text::Arena::slack);
    }

    /// Appends the next content, lowered; false from the first that is not ASCII on.
    bool add(const text::Lowered& l) {
        if (!ascii_ || l.wide) return ascii_ = false;
        const size_t need = l.ascii.size() + (added_ ? 1 : 0);
        if (used_ + need + text::Arena::slack > piece_.size() && used_ > carried_) {
            search();
            carried_ = std::min(reach_, used_);
            std::memmove(piece_.data(), piece_.data() + used_ - carried_, carried_);
            used_ = carried_;
            // The bytes carried over belong to the pieces before; those of this one's first content on.
            piece_first_ = added_;
        }
        if (used_ + need + text::Arena::slack > piece_.size()) piece_.resize(used_ + need + text::Arena::slack);
        if (added_++) piece_[used_++] = ' ';
        std::memcpy(piece_.data() + used_, l.ascii.data(), l.ascii.size());
        used_ += l.ascii.size();
        return true;
    }
    /// How many contents were added.
    size_t added() const { return added_; }
    /// Whether every milestone, in order, is in the contents added: once they are all added, and
    /// only when each was ASCII.
    const std::vector<char>& found() {
        search();
        return found_;
    }
    /// A message before which no content added holds a milestone on its own (SIZE_MAX when none
    /// does); 0 when some content was not ASCII.
    size_t first_holding() {
        if (!ascii_) return 0;
        search();
        return hit_from_;
    }

  private:
    void search() {
        const text::Lowered joined{std::string_view(piece_.data(), used_), nullptr};
        bool any = false;
        for (size_t k = 0; k < milestones_.size(); ++k) {
            found_[k] = found_[k] || text::contains(joined, milestones_[k]);
            any = any || found_[k];
        }
        // A content lies whole in its piece, so none before this piece's first held a milestone when
        // no earlier piece did: the bytes carried over were searched whole with theirs.
        if (any && hit_from_ == SIZE_MAX) hit_from_ = piece_first_;
    }

    std::span<const text::Needle> milestones_;
    std::vector<char> found_, piece_;
    size_t reach_ = 0, used_ = 0, carried_ = 0, added_ = 0;
    /// The first content of this piece, and `first_holding`'s answer once a search found a milestone.
    size_t piece_first_ = 0, hit_from_ = SIZE_MAX;
    bool ascii_ = true;
};

/// The first message that is a done signal: sent by the agent (by anyone when `anyone`) and
/// holding some marker. Later signals are never looked at. Each content walked is added to
/// `joined`, so that no message is walked twice that need not be.
std::optional<size_t> done_signal(checkers::Messages& ms, nb::handle agent, bool anyone,
                                  std::span<const text::Needle> markers, Joined& joined) {
    if (markers.empty()) return std::nullopt;
    const text::Needles searched = sufficient(markers);
    for (size_t i = 0; i < ms.size(); ++i) {
        const bool watched = anyone || ms.sent_by(i, agent);
        // Every message is lowered while its data is at hand: the milestone search reads them all.
        const text::Lowered content = ms.lowered_now(i);
        joined.add(content);
        if (watched && text::first_in(content, searched) >= 0) return i;
    }
    return std::nullopt;
}

/// Marks in `found` the milestones in the contents joined by a space, as one text of the
/// interpreter's.
void seen_in_joined(checkers::Messages& ms, std::span<const text::Needle> milestones, std::vector<char>& found) {
    nb::list pieces;
    for (size_t i = 0; i < ms.size(); ++i) {
        const text::Lowered l = ms.lowered_now(i);
        pieces.append(l.wide ? nb::borrow(l.wide) : nb::object(text::from(l.ascii)));
    }
    nb::object wide = text::join(" ", pieces);
    text::Lowered all;
    all.wide = wide.ptr();
    for (size_t k = 0; k < milestones.size(); ++k) found[k] = text::contains(all, milestones[k]);
}

/// Milestones never seen anywhere, in the order given (twice when given twice). The contents
/// are searched as one text, joined by a space, so a milestone may span two messages; `joined`
/// holds those walked already.
nb::list never_seen(checkers::Messages& ms, std::span<const text::Needle> milestones, Joined& joined) {
    std::vector<char> found(milestones.size());
    bool ascii = true;
    for (size_t i = joined.added(); ascii && i < ms.size(); ++i) ascii = joined.add(ms.lowered_now(i));
    if (ascii && joined.added() == ms.size())
        found = joined.found();
    else
        seen_in_joined(ms, milestones, found);
    nb::list missing;
    for (size_t k = 0; k < milestones.size(); ++k)
        if (!found[k]) missing.append(milestones[k].original());
    return missing;
}

/// One distinct milestone and the turn of the first message holding it whose turn is known (a
/// message without a turn leaves the search open).
struct Sighting {
    const text::Needle* milestone;
    nb::object turn;
};

/// The distinct milestones, in order of first mention, each with its first sighting in any message;
/// the messages before `from` hold none of them.
std::vector<Sighting> first_sightings(checkers::Messages& ms, std::span<const text::Needle> milestones, size_t from) {
    std::vector<Sighting> seen;
    for (const text::Needle& milestone : milestones) {
        bool repeated = false;
        for (const Sighting& s : seen) repeated = repeated || text::equal(s.milestone->original(), milestone.original());
        if (!repeated) seen.push_back({&milestone, nb::object()});
    }
    size_t open = seen.size();
    for (size_t i = from; open && i < ms.size(); ++i) {
        const text::Lowered content = ms.lowered_now(i);
        for (Sighting& s : seen) {
            if (s.turn.is_valid() || !text::contains(content, *s.milestone)) continue;
            nb::object turn = ms.turn(i);
            if (turn.is_none()) continue;
            s.turn = turn;
            --open;
        }
    }
    return seen;
}

/// The first done signal must come after every milestone was first seen, in an earlier turn.
nb::object judge(const checkers::Call& c) {
    nb::object agent = params::get(c.params, "agent");
    nb::object required = params::get(c.params, "required_milestones", nb::list());
    nb::object done_markers = params::get(c.params, "done_markers", done_markers_table);
    nb::object check_all_agents = params::get(c.params, "check_all_agents", nb::bool_(false));
    if (text::absent(agent) || required.is_none() || nb::len(required) == 0)
        return c.skip(text::from("No agent or required_milestones specified; check skipped."));
    const bool anyone = static_cast<bool>(nb::bool_(check_all_agents));
    // None holds no markers, as an empty list holds none.
    std::vector<text::Needle> markers = done_markers.is_none() ? std::vector<text::Needle>() : text::needles(done_markers);
    std::vector<text::Needle> milestones = text::needles(required);

    checkers::Messages ms(c.trace);
    Joined joined(milestones);
    std::optional<size_t> done = done_signal(ms, agent, anyone, markers, joined);
    if (!done || ms.turn(*done).is_none()) {
        nb::list missing = never_seen(ms, milestones, joined);
        if (nb::len(missing))
            return c.fail(text::compose("Milestones never reached for '{}': missing \u2014 {}.",
                                        {agent, notation::list(missing)}));
        return c.pass(text::compose("All milestones observed; '{}' never sent a done signal.", {agent}));
    }

    nb::object done_turn = ms.turn(*done);
    nb::list missing_before_done;
    for (const Sighting& s : first_sightings(ms, milestones, std::min(joined.first_holding(), *done + 1)))
        if (!s.turn.is_valid() || !checkers::less(s.turn, done_turn)) missing_before_done.append(s.milestone->original());
    if (nb::len(missing_before_done))
        return c.fail_at(text::compose("Premature termination: '{}' signalled done at turn {} before milestones were "
                                       "reached: {}.",
                                       {agent, done_turn, notation::list(missing_before_done)}),
                         ms.event(*done));
    return c.pass(text::compose("'{}' completed all {} milestone(s) before signalling done at turn {}.",
                                {agent, nb::int_(nb::len(required)), done_turn}));
}

namespace d = declarations;
using d::Kind;

/// What the check reads from its parameters: the one source of the docs, `parameters` and the kind checks.
constexpr d::Param parameters[] = {
    {.name = "agent",
     .kind = Kind::agent,
     .meaning = "the agent whose done signal is watched (none or empty: check skipped)",
     .none_ok = true},
    {.name = "required_milestones",
     .kind = Kind::texts,
     .fallback = d::empty_list,
     .meaning = "texts that must appear before the done signal (none or empty: check skipped)",
     .none_ok = true,
     .limits = {.filled = true}},
    {.name = "done_markers",
     .kind = Kind::texts,
     .fallback = d::table(done_markers_table),
     .meaning = "texts that mark a done signal",
     .limits = {.filled = true}},
    {.name = "check_all_agents",
     .kind = Kind::truth,
     .fallback = d::truth(false),
     .meaning = "count a done signal from any agent; any value counts by its truth (none: false)",
     .any_truth = true},
};
}  // namespace

VANTREL_MODULE(earlyquit, m) {
    checkers::define<judge>(
        m, "NoEarlyquitChecker", "no_earlyquit",
        "Detect an agent that declares its work done before every required milestone was reached.\n\n"
        "A done signal is the first message of the agent (of any agent with check_all_agents)\n"
        "holding a done marker; a milestone is a text that must appear in some message, from any\n"
        "sender, in a turn before the done signal. Texts are matched as substrings, ignoring case.\n"
        "Without a done signal every milestone must appear somewhere in the conversation.",
        parameters,
        "Example assertion:\n"
        "    - name: no_earlyquit\n"
        "      params:\n"
        "        agent: executor\n"
        "        required_milestones: [\"tests passed\", \"report written\"]\n",
        {.module = {{"_DONE_MARKERS", params::tuple_of(done_markers_table)}}});
}
