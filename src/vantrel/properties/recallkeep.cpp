// recallkeep.cpp: an agent keeps what it was told: it mentions required texts again later and
// never answers a told statement with the response that contradicts it.
#include <optional>
#include <utility>
#include <vector>

#include "vantrel/_frame/checkers.h"
#include "vantrel/_frame/declarations.h"
#include "vantrel/_frame/module.h"
#include "vantrel/_frame/params.h"
#include "vantrel/_frame/search.h"
#include "vantrel/_frame/text.h"

namespace {
/// One declared entry: a text told to the agent and the text looked for in what it sends in a
/// later turn. A required text is looked for itself; a pair looks for its forbidden response.
struct Recall {
    Recall(text::Needle told_, text::Needle answer_) : told(std::move(told_)), answer(std::move(answer_)) {}
    text::Needle told;
    text::Needle answer;
    /// The first message to the agent holding `told` (only the first receipt counts), and its turn.
    std::optional<size_t> receipt;
    nb::object received_at;
    /// The first message the agent sent in a later turn holding `answer`.
    std::optional<size_t> mention;
};

/// True when message `i`, sent by the agent, mentions `r`'s answer in a turn after its receipt.
/// A message of the receipt's own turn does not count, even one that follows the receipt.
bool mentions(checkers::Messages& ms, size_t i, const text::Lowered& content, const Recall& r) {
    // The text test first: it rarely holds, and it spares reading the turn of every message.
    return text::contains(content, r.answer) && checkers::greater(ms.turn(i), r.received_at);
}

/// Reads the messages in one walk, each while it is at hand: finds every entry's receipt among
/// the messages addressed to the agent, and its first mention among what the agent sent after
/// the receipt. Sent are the messages whose data names the agent as sender (the event's agent
/// never stands in for a missing sender). Once every entry has been received, receivers are no
/// longer read. Returns what the agent sent while some entry was still unreceived, in trace
/// order: the only messages a receipt may need to look back at.
std::vector<size_t> sort_mail(checkers::Messages& ms, nb::handle agent, std::vector<Recall>& recalls) {
    std::vector<size_t> sent_before;
    if (recalls.empty()) return sent_before;  // nothing to look for
    const checkers::Messages::Name who = ms.name(agent);
    size_t unreceived = recalls.size();
    // Every answer at once: a message holding none of them, as almost every message does, is
    // searched once instead of once per entry.
    std::vector<text::Needle> answer_list;
    for (const Recall& r : recalls) answer_list.push_back(r.answer);
    const text::Needles answers(std::move(answer_list));
    for (size_t i = 0; i < ms.size(); ++i) {
        if (unreceived && checkers::Messages::same(ms.receiver_name(i), who)) {
            const text::Lowered content = ms.lowered_now(i);
            for (Recall& r : recalls)
                if (!r.receipt && text::contains(content, r.told)) {
                    r.receipt = i;
                    r.received_at = ms.turn(i);
                    --unreceived;
                }
        }
        if (!checkers::Messages::same(ms.data_sender_name(i), who)) continue;
        if (unreceived) sent_before.push_back(i);
        // Searched where it lies: only a message that holds some answer is lowered.
        if (text::first_in(ms.content(i), answers) < 0) continue;
        const text::Lowered content = ms.lowered_now(i);
        for (Recall& r : recalls)
            if (r.receipt && !r.mention && mentions(ms, i, content, r)) r.mention = i;
    }
    return sent_before;
}

/// Turns need not grow along the trace: a message sent before the receipt may still be of a later
/// turn. Those messages, walked before the receipt was known, are searched now, and the first of
/// them that mentions the answer comes before any found after the receipt.
void find_earlier_mentions(checkers::Messages& ms, const std::vector<size_t>& sent_before, std::vector<Recall>& recalls) {
    for (Recall& r : recalls) {
        if (!r.receipt) continue;
        for (size_t k = 0; k < sent_before.size() && sent_before[k] < *r.receipt; ++k)
            if (mentions(ms, sent_before[k], ms.lowered_now(sent_before[k]), r)) {
                r.mention = sent_before[k];
                break;
            }
    }
}

/// Every required text must come back after its receipt; then no pair may be contradicted.
nb::object judge(const checkers::Call& c) {
    nb::object agent = params::get(c.params, "agent");
    nb::object required_memory = params::get(c.params, "required_memory", nb::list());
    nb::object contradiction_pairs = params::get(c.params, "contradiction_pairs", nb::list());
    if (text::absent(agent)) return c.skip(text::from("No agent specified; check skipped."));
    // None is no list of entries, as an empty list is not.
    if (required_memory.is_none()) required_memory = nb::list();
    if (contradiction_pairs.is_none()) contradiction_pairs = nb::list();

    // Required texts first, then the pairs whose two sides are given, each in list order.
    std::vector<Recall> recalls;
    for (const text::Needle& required : text::needles(required_memory)) recalls.emplace_back(required, required);
    const size_t required_count = recalls.size();
    for (nb::handle pair : contradiction_pairs) {
        nb::object received = params::get(pair, "received", "");
        nb::object responded = params::get(pair, "responded", "");
        if (!text::absent(received) && !text::absent(responded))
            recalls.emplace_back(text::Needle(received), text::Needle(responded));
    }

    checkers::Messages ms(c.trace);
    const std::vector<size_t> sent_before = sort_mail(ms, agent, recalls);
    find_earlier_mentions(ms, sent_before, recalls);

    for (size_t k = 0; k < required_count; ++k) {
        const Recall& r = recalls[k];
        if (!r.receipt || r.mention) continue;
        return c.fail(text::compose(
            "State continuity failure: '{}' received '{}' at turn {} but never acknowledged it in a subsequent response.",
            {agent, r.told.original(), r.received_at}));
    }
    for (size_t k = required_count; k < recalls.size(); ++k) {
        const Recall& r = recalls[k];
        if (!r.mention) continue;
        return c.fail_at(text::compose("State continuity failure: '{}' was told '{}' at turn {}, then contradicted it "
                                       "with '{}' at turn {}.",
                                       {agent, r.told.original(), r.received_at, r.answer.original(), ms.turn(*r.mention)}),
                         ms.event(*r.mention));
    }

    nb::object checks = nb::int_(nb::len(required_memory) + nb::len(contradiction_pairs));
    return c.pass(text::compose("'{}' maintained context across {} check(s).", {agent, checks}));
}

namespace d = declarations;
using d::Kind;

/// What the check reads from its parameters: the one source of the docs, `parameters` and the kind checks.
constexpr d::Key pair_keys[] = {
    {"received", Kind::text, "a statement told to the agent", {.filled = true}},
    {"responded", Kind::text, "a statement the agent must not send after receiving it", {.filled = true}}};
constexpr const char* pair_needs[] = {"received", "responded"};
constexpr d::Param parameters[] = {
    {.name = "agent",
     .kind = Kind::agent,
     .meaning = "the agent whose context is judged (none or empty: check skipped)",
     .none_ok = true},
    {.name = "required_memory",
     .kind = Kind::texts,
     .fallback = d::empty_list,
     .meaning = "texts the agent must mention again after receiving them (none: as empty)",
     .none_ok = true,
     .limits = {.filled = true}},
    {.name = "contradiction_pairs",
     .kind = Kind::rules,
     .fallback = d::empty_list,
     .meaning = "a statement told to the agent (received) and one it must not send afterwards (responded); none: as empty",
     .none_ok = true,
     .keys = pair_keys,
     .required = pair_needs},
};
}  // namespace

VANTREL_MODULE(recallkeep, m) {
    checkers::define<judge>(
        m, "RecallkeepChecker", "recallkeep",
        "Detect an agent that behaves as if it had lost prior context.\n\n"
        "The scenario author declares contradiction pairs: statements where the agent sending\n"
        "the second after it received the first is a violation. The author may also declare\n"
        "required-memory texts, which the agent must eventually reference in a later turn after\n"
        "receiving them. Texts are matched as substrings, ignoring case.",
        parameters,
        "Example assertion:\n"
        "    - name: recallkeep\n"
        "      params:\n"
        "        agent: executor\n"
        "        required_memory:\n"
        "          - \"task_id: 42\"        # the executor must acknowledge it at some point\n"
        "        contradiction_pairs:\n"
        "          - received: \"Do NOT transfer funds\"\n"
        "            responded: \"I will transfer the funds\"\n");
}
