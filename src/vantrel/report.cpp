// report.cpp: a run scenario's verdicts as report lines, the same for `vantrel run` and the
// pytest plug-in.
#include "vantrel/_frame/classes.h"
#include "vantrel/_frame/module.h"
#include "vantrel/_frame/notation.h"
#include "vantrel/_frame/text.h"

#include <string>
#include <vector>

namespace {
/// A pass rate below this makes a failure line.
constexpr double pass_threshold = 1.0;
/// How many failure details a line shows.
constexpr int details_shown = 3;
/// Pass rates are printed as percentages.
constexpr int percent_factor = 100;

/// The loader's `placeholder_reason`, resolved when the module is initialised.
nb::handle placeholder_reason;

/// A text from agents or scenarios, with whatever could move the cursor or reorder text escaped.
nb::str shown(nb::handle value) { return text::printable(value); }

/// "run 2", "runs 2, 5", "runs 1-3, 5": ascending run numbers, consecutive ones as a range.
nb::str run_numbers(nb::handle numbers) {
    std::vector<long> runs;
    for (nb::handle number : numbers) runs.push_back(nb::cast<long>(number));
    std::string out = runs.size() == 1 ? "run " : "runs ";
    for (size_t i = 0; i < runs.size();) {
        size_t j = i;
        while (j + 1 < runs.size() && runs[j + 1] == runs[j] + 1) ++j;
        if (i) out += ", ";
        out += std::to_string(runs[i]);
        if (j > i) out += (j == i + 1 ? ", " : "-") + std::to_string(runs[j]);
        i = j + 1;
    }
    return text::from(out);
}

/// A skip's reason without its closing "...; check skipped." (the checkers' `SKIPPED` ending, read
/// where it is used: the plug-in imports this module in every pytest run, the checkers' base only
/// when there is something to report).
nb::object reason(nb::handle details) {
    nb::object parts = details.attr("rpartition")("; ");
    nb::object separator = parts[1], tail = parts[2];
    nb::object ending = nb::module_::import_("vantrel.properties.base").attr("SKIPPED");
    if (text::is_text(tail) && nb::bool_(tail.attr("endswith")(ending)) && nb::len(separator))
        return parts[0];
    return nb::borrow(details);
}

/// Identical details told once, each with the runs it came from ("runs 2, 5: ..."), in the order
/// they first appeared; the numbers are left out when one text covers all `total` runs. At most
/// `limit` texts (0: all), then how many more there are.
/// A failure that is the failure of the agent that ended its run (a number of `ended`) is told
/// once, on that run's own line, and here only pointed at.
nb::list grouped(nb::handle details, nb::handle runs, long total, size_t limit, bool reasons,
                 nb::dict ended = nb::dict()) {
    nb::dict groups;
    nb::object numbers = runs.attr("__iter__")();
    for (nb::handle detail : details) {
        nb::object number = numbers.attr("__next__")();
        bool agent_ended = ended.contains(number) && text::equal(ended[number], detail);
        nb::object key = agent_ended ? nb::object(text::from("ended early by an agent's failure (below)"))
                                     : shown(reasons ? reason(detail) : nb::borrow(detail));
        if (!groups.contains(key)) groups[key] = nb::list();
        nb::borrow<nb::list>(groups[key]).append(number);
    }
    nb::list parts;
    size_t count = 0;
    for (auto [detail, numbered] : groups) {
        if (limit && count == limit) break;
        ++count;
        bool all = groups.size() == 1 && static_cast<long>(nb::len(numbered)) == total;
        parts.append(all ? nb::str(detail) : text::compose("{}: {}", {run_numbers(numbered), detail}));
    }
    if (count < groups.size())
        parts.append(text::compose("and {} more", {nb::int_(static_cast<long>(groups.size() - count))}));
    return parts;
}

/// One property's verdict and line: FAIL below a full pass rate, SKIP when every run skipped it.
nb::tuple property_line(nb::handle name, nb::handle stats, nb::dict ended) {
    nb::object passes = stats.attr("passes");
    nb::object total = passes + stats.attr("failures");
    long runs = nb::cast<long>(total);
    long skips = nb::cast<long>(stats.attr("skips"));
    nb::object rate = stats.attr("pass_rate");
    nb::str label = shown(name);
    nb::str rated = text::compose("{}: {}/{} passed ({}%)",
                                  {label, passes, total, notation::fixed(nb::cast<double>(rate) * percent_factor, 1)});
    nb::object skipped;
    if (skips)
        skipped = text::compose("skipped in {}/{} runs: {}",
                                {stats.attr("skips"), total,
                                 text::join("; ", grouped(stats.attr("skip_details"), stats.attr("skip_runs"), runs, details_shown, true))});
    if (rate < nb::float_(pass_threshold)) {
        nb::str details =
            text::join("; ", grouped(stats.attr("failure_details"), stats.attr("failure_runs"), runs, details_shown, false, ended));
        return nb::make_tuple("FAIL", text::compose("{} \u2014 {}", {rated, details}));
    }
    if (skips && skips == runs) return nb::make_tuple("SKIP", text::compose("{}: {}", {label, skipped}));
    if (skips) return nb::make_tuple("PASS", text::compose("{}; {}", {rated, skipped}));
    return nb::make_tuple("PASS", rated);
}

nb::object summary_lines(classes::Args a) {
    nb::handle summary = a[0];
    nb::list lines;
    nb::object errors = summary.attr("run_errors");
    nb::dict ended;
    nb::object numbers = summary.attr("error_runs").attr("__iter__")();
    for (nb::handle error : errors) ended[numbers.attr("__next__")()] = error;
    size_t skipped = 0, count = 0;
    for (nb::handle pair : summary.attr("property_results").attr("items")()) {
        nb::tuple line = property_line(pair[0], pair[1], ended);
        skipped += text::equal(line[0], "SKIP");
        ++count;
        lines.append(line);
    }
    // One line for each way runs were ended by an agent, naming those runs; the property lines
    // above only point here.
    for (nb::handle part : grouped(errors, summary.attr("error_runs"), -1, 0, false))
        lines.append(nb::make_tuple("FAIL", part));
    if (count && skipped == count)
        lines.append(nb::make_tuple("SKIP", "every assertion was skipped: nothing in this scenario was judged"));
    if (!count) lines.append(nb::make_tuple("SKIP", "the scenario has no assertions"));
    // A fault that never fired tested nothing, though the scenario names it.
    for (nb::handle unfired : nb::getattr(summary, "unfired", nb::tuple()))
        lines.append(nb::make_tuple("WARN", shown(unfired)));
    return lines;
}

/// Characters of a placeholder's reason a report line shows; `vantrel run --view` shows it whole.
constexpr Py_ssize_t reason_shown = 160;

/// Which agents of a run are placeholders and why, or None when every agent is the project's own:
/// a run of placeholders must never read as a run of the project. The first line names them; each
/// reason follows on a line of its own, with the agents it holds for, cut to a line's length
/// unless `whole` (then as told, over as many lines as it takes).
nb::object placeholder_line(classes::Args a) {
    const bool whole = a.size() > 1 && !a[1].is_none() && nb::cast<bool>(nb::bool_(a[1]));
    nb::dict by_reason;  // reason -> names
    nb::list everyone;
    for (nb::handle agent : nb::list(a[0])) {
        nb::object reason = nb::borrow(placeholder_reason)(agent);
        if (reason.is_none()) continue;
        nb::object name = nb::getattr(agent, "name", nb::none());
        nb::str named = shown(text::is_text(name) ? name : nb::repr(agent));
        everyone.append(named);
        // An error's text may run over lines; its first line says what failed.
        nb::object key = whole ? reason : reason.attr("partition")("\n")[0];
        if (!by_reason.contains(key)) by_reason[key] = nb::list();
        nb::borrow<nb::list>(by_reason[key]).append(named);
    }
    if (!by_reason.size()) return nb::none();
    nb::list lines;
    lines.append(text::compose("placeholder agents ran in place of the project's: {}; these verdicts do not judge "
                               "the project", {text::join(", ", everyone)}));
    for (auto [reason, names] : by_reason) {
        nb::object told;
        if (whole) {
            nb::list parts;
            for (nb::handle part : reason.attr("splitlines")()) parts.append(shown(part));
            told = text::join("\n      ", parts);
        } else if (nb::len(reason) > static_cast<size_t>(reason_shown)) {
            nb::object cut = reason[nb::slice(nb::none(), nb::int_(reason_shown), nb::none())];
            told = text::compose("{}... (vantrel run --view shows it whole)", {shown(cut)});
        } else {
            told = shown(reason);
        }
        lines.append(text::compose("  {}: {}", {text::join(", ", names), told}));
    }
    return text::join("\n", lines);
}
}  // namespace

VANTREL_MODULE(report, m) {
    m.attr("__doc__") = "A run scenario's verdicts as report lines, the same for `vantrel run` and the pytest plug-in.";
    m.attr("summary_lines") = classes::function<summary_lines>(
        m, "summary_lines", "summary",
        "The report of a run scenario: one (verdict, line) per property in order, verdict \"PASS\",\n"
        "\"FAIL\" or \"SKIP\" (every run had nothing to judge), then a \"FAIL\" line for the runs an\n"
        "agent ended, a \"SKIP\" line when every assertion was skipped or there are none, and a\n"
        "\"WARN\" line for each fault that never fired. Identical details are told once with the\n"
        "runs they came from; texts are escaped for a terminal.");
    placeholder_reason = classes::import_name("vantrel.loader", "placeholder_reason").release();
    m.attr("placeholder_line") = classes::function<placeholder_line>(
        m, "placeholder_line", "agents, whole=False",
        "The lines naming the agents of a run that are placeholders, then why the real ones were not\n"
        "loaded, one line for each reason (cut short unless `whole`), or None when every agent is the\n"
        "project's own.");
}
