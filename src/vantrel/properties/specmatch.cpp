// specmatch.cpp: agents' outputs hold the terms their task asks for and none that it forbids.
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
/// How one text fares against a rule's terms: counts only, so scoring a message builds nothing.
struct Tally {
    size_t missing = 0;
    size_t violations = 0;
};

Tally tally(const text::Lowered& content, std::span<const text::Needle> required,
            std::span<const text::Needle> forbidden) {
    Tally t;
    for (const text::Needle& term : required) t.missing += !text::contains(content, term);
    for (const text::Needle& term : forbidden) t.violations += text::contains(content, term);
    return t;
}

/// The share of required terms found, less the share of forbidden terms found, never below 0.
double score(const Tally& t, size_t required, size_t forbidden) {
    if (required == 0 && forbidden == 0) return 1.0;
    const double required_score =
        required ? static_cast<double>(required - t.missing) / static_cast<double>(required) : 1.0;
    const double penalty = forbidden ? static_cast<double>(t.violations) / static_cast<double>(forbidden) : 0.0;
    const double net = required_score - penalty;
    return net > 0.0 ? net : 0.0;
}

/// The terms as the rule writes them: required ones the text lacks, forbidden ones it holds.
std::pair<nb::list, nb::list> findings(const text::Lowered& content, std::span<const text::Needle> required,
                                       std::span<const text::Needle> forbidden) {
    nb::list missing, violations;
    for (const text::Needle& term : required)
        if (!text::contains(content, term)) missing.append(term.original());
    for (const text::Needle& term : forbidden)
        if (text::contains(content, term)) violations.append(term.original());
    return {missing, violations};
}

/// `_compliance_score(content, required, forbidden)`: (score, missing, violations) for one text.
nb::object compliance_score(classes::Args args) {
    std::vector<text::Needle> required = text::needles(args[1]), forbidden = text::needles(args[2]);
    text::Arena arena;
    nb::object keep;
    text::Lowered content = text::lower(args[0], arena, keep);
    auto [missing, violations] = findings(content, required, forbidden);
    Tally t{nb::len(missing), nb::len(violations)};
    return nb::make_tuple(nb::float_(score(t, required.size(), forbidden.size())), missing, violations);
}


/// One rule as read from its mapping, and the message it is judged on so far.
struct Rule {
    nb::object agent, label;
    std::vector<text::Needle> required, forbidden;
    double min_compliance = 0.0;
    /// Scope "any" judges the best message; every other scope the worst.
    bool best = true;
    /// Rules without an agent are listed but never judged.
    bool judged = false;
    checkers::Messages::Name who = checkers::Messages::no_name;
    /// The picked message (the earliest among equal scores) and its score, once one was scored.
    bool found = false;
    size_t picked = 0;
    double score = 0.0;
    /// True once no later message can beat the pick: a 1 for the best, a 0 for the worst.
    bool settled = false;

    bool wants(checkers::Messages::Name sender) const {
        return judged && !settled && checkers::Messages::same(sender, who);
    }

    void consider(size_t i, double s) {
        // Strict comparisons keep the earliest message among equal scores.
        if (found && !(best ? s > score : s < score)) return;
        found = true;
        picked = i;
        score = s;
        settled = score == (best ? 1.0 : 0.0);
    }
};

/// Reads one rule's six keys, each with its default; the default label names the agent as the
/// rule gives it, None when the rule names none.
Rule read_rule(checkers::Messages& ms, nb::handle rule) {
    Rule r;
    r.agent = params::get(rule, "agent", "");
    nb::object required_terms = params::get(rule, "required_terms", nb::list());
    nb::object forbidden_terms = params::get(rule, "forbidden_terms", nb::list());
    nb::object min_compliance = params::get(rule, "min_compliance", nb::float_(0.8));
    nb::object scope = params::get(rule, "scope", "any");
    r.label = params::has(rule, "label") ? params::get(rule, "label")
                                         : nb::object(text::compose("rule for '{}'", {params::get(rule, "agent")}));
    if (text::absent(r.agent)) return r;
    r.judged = true;
    r.required = text::needles(required_terms);
    r.forbidden = text::needles(forbidden_terms);
    r.min_compliance = params::as_float(min_compliance);
    r.best = text::equal(scope, "any");
    r.who = ms.name(r.agent);
    return r;
}

/// Scores every message for the rules of its sender in one walk, each message read and lowered
/// once however many rules judge it; the walk ends once every rule is settled.
void score_messages(checkers::Messages& ms, std::vector<Rule>& rules) {
    size_t open = 0;
    for (const Rule& r : rules) open += r.judged;
    for (size_t i = 0; open && i < ms.size(); ++i) {
        const checkers::Messages::Name sender = ms.sender_name(i);
        bool wanted = false;
        for (const Rule& r : rules) wanted = wanted || r.wants(sender);
        if (!wanted) continue;
        // Lowered in scratch memory that the next message reuses: no message is lowered twice.
        text::Arena scratch;
        nb::object keep;
        const text::Lowered content = text::lower(ms.content(i), scratch, keep);
        for (Rule& r : rules) {
            if (!r.wants(sender)) continue;
            r.consider(i, score(tally(content, r.required, r.forbidden), r.required.size(), r.forbidden.size()));
            open -= r.settled;
        }
    }
}

/// A judged rule's failure text, or None when it passes.
nb::object failure_of(checkers::Messages& ms, const Rule& r) {
    if (!r.found) return text::compose("{}: no messages from '{}'.", {r.label, r.agent});
    if (!(r.score < r.min_compliance)) return nb::none();

    text::Arena scratch;
    nb::object keep;
    auto [missing, violations] = findings(text::lower(ms.content(r.picked), scratch, keep), r.required, r.forbidden);
    nb::str shown_score = notation::fixed(r.score, 2), shown_minimum = notation::fixed(r.min_compliance, 2);
    if (r.best)
        return text::compose("{}: best compliance score {} < {}. Missing: {}. Forbidden found: {}.",
                             {r.label, shown_score, shown_minimum, notation::list(missing), notation::list(violations)});
    return text::compose("{}: worst compliance score {} < {} at turn {}. Missing: {}. Forbidden found: {}.",
                         {r.label, shown_score, shown_minimum, ms.turn(r.picked), notation::list(missing),
                          notation::list(violations)});
}

/// Every rule is judged before the verdict, which names each failed rule in rule order.
nb::object judge(const checkers::Call& c) {
    nb::object given = params::get(c.params, "compliance_rules", nb::list());
    if (given.is_none() || nb::len(given) == 0)
        return c.skip(text::from("No compliance_rules specified; check skipped."));

    checkers::Messages ms(c.trace);
    std::vector<Rule> rules;
    nb::list labels;
    for (nb::handle rule : given) {
        rules.push_back(read_rule(ms, rule));
        labels.append(rules.back().label);
    }
    score_messages(ms, rules);

    nb::list failures;
    for (const Rule& r : rules) {
        if (!r.judged) continue;
        nb::object failure = failure_of(ms, r);
        if (!failure.is_none()) failures.append(failure);
    }
    if (nb::len(failures))
        return c.fail(text::concat(
            {text::from("Task specification compliance failures: "), text::join("; ", failures)}));
    return c.pass(text::compose("All {} compliance rule(s) passed: {}.", {nb::int_(nb::len(given)), notation::list(labels)}));
}

namespace d = declarations;
using d::Kind;

/// What the check reads from its parameters: the one source of the docs, `parameters` and the kind checks.
constexpr d::Key rule_keys[] = {{"agent", Kind::agent, "a rule without one is not judged"},
                                {"required_terms", Kind::texts, "default []", {.filled = true}},
                                {"forbidden_terms", Kind::texts, "default []", {.filled = true}},
                                {"min_compliance", Kind::number, "default 0.8", {.least = 0}},
                                {"scope", Kind::text, "\"any\" (the default): best message; any other, \"all\": worst"},
                                {"label", Kind::text, "default \"rule for '<agent>'\""}};
constexpr const char* rule_needs[] = {"agent"};
constexpr d::Param parameters[] = {
    {.name = "compliance_rules",
     .kind = Kind::rules,
     .fallback = d::empty_list,
     .meaning = "rules, each judged on one agent's messages (none or empty: check skipped)",
     .none_ok = true,
     .keys = rule_keys,
     .required = rule_needs},
};
}  // namespace

VANTREL_MODULE(specmatch, m) {
    checkers::define<judge>(
        m, "TaskSpecificationComplianceChecker", "task_specification_compliance",
        "Judge, by keywords, whether agents' outputs comply with a task specification.\n\n"
        "Each compliance rule names an agent, the terms its output should contain and the terms\n"
        "it must not contain (substrings, ignoring case). Every message of the agent is scored:\n"
        "the share of required terms found, less the share of forbidden terms found, never below\n"
        "0. Scope \"any\" judges the rule on the agent's best message, any other scope (\"all\")\n"
        "on its worst. A rule fails when that score is below its min_compliance. Every rule is\n"
        "judged before the result, which names each failed rule.",
        parameters,
        "Example assertion:\n"
        "    - name: task_specification_compliance\n"
        "      params:\n"
        "        compliance_rules:\n"
        "          - agent: executor\n"
        "            label: \"must produce report with summary\"\n"
        "            required_terms: [summary, findings, recommendation]\n"
        "            forbidden_terms: [error, failed, \"unable to\"]\n"
        "            min_compliance: 0.7\n"
        "            scope: any\n",
        {.module = {{"_compliance_score",
                     classes::function<compliance_score>(m, "_compliance_score", "content, required, forbidden")}}});
}
