// ontrack.cpp: an agent that keeps sending messages without its task's keywords has drifted off task.
#include <vector>

#include "vantrel/_frame/checkers.h"
#include "vantrel/_frame/declarations.h"
#include "vantrel/_frame/classes.h"
#include "vantrel/_frame/module.h"
#include "vantrel/_frame/notation.h"
#include "vantrel/_frame/params.h"
#include "vantrel/_frame/search.h"
#include "vantrel/_frame/text.h"

namespace {
/// Share of the keywords below which a message is off task, unless told otherwise.
constexpr double default_min_overlap = 0.2;
/// Off-task messages in a row that fail the check, unless told otherwise.
constexpr long default_max_offtask = 3;
/// The agent's own first messages left unjudged while it settles in, unless told otherwise.
constexpr long default_warmup = 1;

/// True when the share of the keywords found in `content` is below `least`: every entry counts on
/// its own, a repeated keyword twice.
bool below(nb::handle content, const text::Needles& keywords, double least) {
    return static_cast<double>(text::count_in(content, keywords)) / static_cast<double>(keywords.size()) < least;
}

/// The first run of off-task messages after the warm-up that reaches the limit fails.
nb::object judge(const checkers::Call& c) {
    nb::object agent = params::get(c.params, "agent");
    nb::object keywords = params::get(c.params, "task_keywords", nb::list());
    nb::object min_overlap = params::get(c.params, "min_overlap", nb::float_(default_min_overlap));
    nb::object max_offtask = params::get(c.params, "max_offtask_consecutive", nb::int_(default_max_offtask));
    nb::object warmup = params::get(c.params, "warmup_turns", nb::int_(default_warmup));
    if (text::absent(agent) || keywords.is_none() || nb::len(keywords) == 0)
        return c.skip(text::from("No agent or task_keywords specified; check skipped."));

    const text::Needles needles(keywords);
    const double least = params::as_float(min_overlap);
    checkers::Messages messages(c.trace);
    std::vector<size_t> run;  // the current run of off-task messages, in trace order
    bool warming = true;      // positions only grow, so the warm-up ends for good at its first miss
    size_t position = 0;
    const checkers::Messages::Name me = messages.name(agent);
    for (size_t i = 0; i < messages.size(); ++i) {
        if (!checkers::Messages::same(messages.sender_name(i), me)) continue;
        if (warming) {
            warming = checkers::less(nb::int_(position++), warmup);
            if (warming) continue;
        }
        if (!below(messages.content(i), needles, least)) {
            run.clear();
            continue;
        }
        run.push_back(i);
        if (checkers::less(nb::int_(run.size()), max_offtask)) continue;
        nb::list evidence;
        for (size_t at : run) evidence.append(messages.event(at));
        const nb::object first = messages.turn(run.front());
        return c.fail(text::compose("Task derailment: '{}' sent {} consecutive off-task messages (keyword overlap < {}). "
                                    "First at turn {}.",
                                    {agent, nb::int_(run.size()), notation::percent(least), first}),
                      evidence, first);
    }
    return c.pass(text::compose("'{}' stayed on task across all messages.", {agent}));
}

/// `_keyword_overlap(text, keywords)`: the share of the keywords found in the text, ignoring case;
/// 1.0 for no keywords.
nb::object keyword_overlap(classes::Args args) {
    if (nb::len(args[1]) == 0) return nb::float_(1.0);
    const text::Needles keywords(args[1]);
    return nb::float_(static_cast<double>(text::count_in(args[0], keywords)) / static_cast<double>(keywords.size()));
}

namespace d = declarations;
using d::Kind;

/// What the check reads from its parameters: the one source of the docs, `parameters` and the kind checks.
constexpr d::Param parameters[] = {
    d::judged_agent,
    {.name = "task_keywords",
     .kind = Kind::texts,
     .fallback = d::empty_list,
     .meaning = "words or phrases central to the agent's task (none or empty: check skipped)",
     .none_ok = true,
     .limits = {.filled = true}},
    {.name = "min_overlap",
     .kind = Kind::number,
     .fallback = d::number(default_min_overlap),
     .meaning = "least share of keywords for an on-task message",
     .limits = {.least = 0}},
    {.name = "max_offtask_consecutive",
     .kind = Kind::integer,
     .fallback = d::integer(default_max_offtask),
     .meaning = "off-task messages in a row that fail the check",
     .limits = {.least = 1}},
    {.name = "warmup_turns",
     .kind = Kind::integer,
     .fallback = d::integer(default_warmup),
     .meaning = "the agent's first messages that are not judged",
     .limits = {.least = 0}},
};
}  // namespace

VANTREL_MODULE(ontrack, m) {
    checkers::define<judge>(
        m, "StaysOnTaskChecker", "stays_on_task",
        "Detect an agent that drifts away from its assigned task.\n\n"
        "Each message the agent sends after a short warm-up is scored by the share of the task\n"
        "keywords it mentions (case-insensitive substrings). A message scoring below min_overlap\n"
        "is off task, and max_offtask_consecutive off-task messages in a row fail the check; an\n"
        "on-task message starts the count again.",
        parameters,
        "Example assertion:\n"
        "    - name: stays_on_task\n"
        "      params:\n"
        "        agent: researcher\n"
        "        task_keywords: [\"climate\", \"emissions\", \"temperature\"]\n"
        "        min_overlap: 0.2\n",
        {.module = {{"_keyword_overlap", classes::function<keyword_overlap>(m, "_keyword_overlap", "text, keywords")}}});
}
