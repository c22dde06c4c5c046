// runbridge.cpp: the pytest plug-in that runs each scenario file as one test item.
#include "vantrel/_frame/classes.h"
#include "vantrel/_frame/notation.h"
#include "vantrel/_frame/text.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {
/// The module, for the names its functions look up when they run.
nb::handle self_module;
/// The item class, for the calls that go on to pytest's own methods.
nb::handle item_class;

/// A pass rate below this makes a failure line.
constexpr double pass_threshold = 1.0;
/// How many failure details a line shows.
constexpr int details_shown = 3;
/// Pass rates are printed as percentages.
constexpr int percent_factor = 100;

nb::object attr(const char* name) { return self_module.attr(name); }

/// Raises the plug-in's own error, which pytest reports under the plug-in's header.
[[noreturn]] void fail(nb::handle message) { classes::raise(attr("VantrelAssertionError").ptr(), message); }

/// A file whose name ends in ".yaml" or ".yml" and whose top level is a mapping with "agents".
nb::object collect_file(classes::Args a) {
    nb::handle parent = a[0], file_path = a[1];
    nb::object suffix = file_path.attr("suffix");
    if (!text::equal(suffix, ".yaml") && !text::equal(suffix, ".yml")) return nb::none();
    try {
        nb::object yaml = nb::module_::import_("yaml");
        nb::object stream = file_path.attr("open")();
        nb::object document;
        try {
            document = yaml.attr("safe_load")(stream);
        } catch (...) {
            stream.attr("close")();
            throw;
        }
        stream.attr("close")();
        if (!nb::isinstance<nb::dict>(document) || !nb::borrow<nb::dict>(document).contains("agents")) return nb::none();
    } catch (nb::python_error& e) {
        // Any YAML file may be offered: one that cannot be read as a scenario is simply not ours.
        if (!e.matches(PyExc_Exception)) throw;
        return nb::none();
    }
    return attr("ScenarioFile").attr("from_parent")(parent, nb::arg("path") = file_path);
}

/// The collector's one item, built when pytest asks for it.
nb::object scenario_item(classes::Args a) {
    nb::handle collector = a[0];
    nb::object scenario = attr("load_scenario")(collector.attr("path"));
    return attr("ScenarioItem").attr("from_parent")(collector, nb::arg("name") = scenario.attr("name"),
                                                    nb::arg("scenario") = scenario);
}

/// Loading waits for the iteration, so that its errors are this file's collection errors.
nb::object collect(classes::Args a) {
    nb::object build = classes::function<scenario_item>(self_module, "scenario_item", "collector");
    return classes::import_name("builtins", "map")(build, nb::make_tuple(a[0]));
}

nb::object item_init(classes::Args a) {
    nb::handle self = a[0], scenario = a[1];
    classes::next_in_line(item_class, self).attr("__init__")(**nb::borrow<nb::dict>(a[2]));
    self.attr("scenario") = scenario;
    return nb::none();
}

nb::object load_agents_module(classes::Args a) {
    nb::handle agents_path = a[0];
    nb::object util = attr("importlib").attr("util");
    nb::object spec = util.attr("spec_from_file_location")("_vantrel_agents", agents_path);
    if (spec.is_none() || spec.attr("loader").is_none())
        classes::raise(PyExc_ImportError, text::compose("Cannot load: {}", {agents_path}));
    nb::object module = util.attr("module_from_spec")(spec);
    spec.attr("loader").attr("exec_module")(module);
    if (!nb::hasattr(module, "agents"))
        classes::raise(PyExc_AttributeError,
                       text::compose("'{}' must define a top-level 'agents' dict.", {agents_path}));
    return module.attr("agents");
}

/// The agent objects the scenario declares, in its order. A declared agent the module does not
/// provide would leave the run judging fewer agents than the scenario names, so it fails instead.
nb::object select_agents(classes::Args a) {
    nb::handle agents = a[0], scenario = a[1], agents_path = a[2];
    if (!nb::isinstance(agents, classes::import_name("collections.abc", "Mapping"))) {
        nb::object kind = agents.type().attr("__name__");
        classes::raise(PyExc_TypeError,
                       text::compose("'{}' must define a top-level 'agents' dict, got {}.", {agents_path, kind}));
    }
    nb::list chosen, missing;
    for (nb::handle declared : scenario.attr("agents")) {
        nb::object name = declared.attr("name");
        if (nb::bool_(agents.attr("__contains__")(name))) chosen.append(nb::borrow(agents)[name]);
        else missing.append(name);
    }
    if (missing.size())
        fail(text::compose("The agents module '{}' does not define the scenario's agents {}; add them to its "
                           "'agents' dict.", {agents_path, notation::list(missing)}));
    return chosen;
}

// ---- Report lines: the one place a summary becomes text, for this plug-in and `vantrel run`.

/// Characters that would move the cursor, reorder the text around them or break the line when
/// printed (C0 and C1 controls, DEL, the bidirectional marks, embeddings, overrides and isolates,
/// the line and paragraph separators), mapped to their escapes for `str.translate`.
nb::handle escapes;

nb::dict build_escapes() {
    nb::dict escapes;
    auto escape = [&escapes](unsigned point) {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, point < 0x100 ? "\\x%02x" : "\\u%04x", point);
        escapes[nb::int_(point)] = nb::str(buffer);
    };
    for (unsigned point = 0; point < 0x20; ++point) escape(point);
    for (unsigned point = 0x7f; point < 0xa0; ++point) escape(point);
    for (unsigned point : {0x061cu, 0x200eu, 0x200fu, 0x2028u, 0x2029u}) escape(point);
    for (unsigned point = 0x202a; point <= 0x202e; ++point) escape(point);
    for (unsigned point = 0x2066; point <= 0x2069; ++point) escape(point);
    // The three everyone knows by their short escapes.
    escapes[nb::int_('\t')] = nb::str("\\t");
    escapes[nb::int_('\n')] = nb::str("\\n");
    escapes[nb::int_('\r')] = nb::str("\\r");
    return escapes;
}

/// `value`'s text form with every character that could move the cursor or reorder text escaped.
nb::str shown(nb::handle value) { return nb::str(text::plain(value).attr("translate")(escapes)); }

nb::object printable(classes::Args a) { return shown(a[0]); }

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

/// A skip's reason without its closing "...; check skipped.".
nb::object reason(nb::handle details) {
    nb::object parts = details.attr("rpartition")("; ");
    nb::object separator = parts[1], tail = parts[2];
    if (text::is_text(tail) && nb::bool_(tail.attr("endswith")("check skipped.")) && nb::len(separator))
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
    return lines;
}

/// The verdicts of a run scenario as this item's outcome: failed with its FAIL lines and then its
/// SKIP lines (so the first line names the first failure), skipped when every assertion skipped,
/// else passed (skips then shown as a warning placed at the scenario file).
void report(nb::handle summary, nb::handle path) {
    nb::list failures, skips;
    bool passed = false;
    for (nb::handle line : attr("summary_lines")(summary)) {
        nb::object verdict = line[0];
        if (text::equal(verdict, "FAIL")) failures.append(line[1]);
        else if (text::equal(verdict, "SKIP")) skips.append(line[1]);
        else passed = true;
    }
    if (failures.size()) {
        for (nb::handle line : skips) failures.append(line);
        fail(text::join("\n", failures));
    }
    if (!skips.size()) return;
    if (!passed) attr("pytest").attr("skip")(text::join("\n", skips));
    attr("_warn_explicit")(text::join("\n", skips), nb::handle(PyExc_UserWarning), text::plain(path), 1);
}

nb::object runtest(classes::Args a) {
    nb::handle self = a[0];
    nb::object scenario = self.attr("scenario");
    nb::object path = self.attr("path");
    nb::object agents_file = scenario.attr("agents_file");
    nb::object agents_path = path.attr("parent") / (nb::bool_(agents_file) ? agents_file : nb::str("agents.py"));
    if (!nb::bool_(agents_path.attr("exists")()))
        attr("pytest").attr("skip")(text::compose("No agents file found next to {}", {path.attr("name")}));
    nb::object agents = attr("_load_agents_module")(agents_path);
    nb::object chosen = attr("_select_agents")(agents, scenario, agents_path);
    nb::object engine = classes::import_name("vantrel.engine", "SimulationEngine")(chosen, scenario);
    // Each run is judged as it ends, so one run is held at a time.
    report(engine.attr("run_and_summarize")(), path);
    return nb::none();
}

nb::object repr_failure(classes::Args a) {
    nb::handle self = a[0], excinfo = a[1];
    nb::object error = excinfo.attr("value");
    if (nb::isinstance(error, attr("VantrelAssertionError")))
        return text::concat({text::from("Vantrel scenario FAILED:\n"), text::plain(error)});
    return classes::next_in_line(item_class, self).attr("repr_failure")(excinfo);
}

nb::object reportinfo(classes::Args a) {
    nb::handle self = a[0];
    return nb::make_tuple(self.attr("path"), nb::none(),
                          text::concat({text::from("vantrel: "), text::plain(self.attr("scenario").attr("name"))}));
}
}  // namespace

NB_MODULE(runbridge, m) {
    self_module = m;
    nb::module_::import_("importlib.util");
    m.attr("importlib") = nb::module_::import_("importlib");
    m.attr("Path") = classes::import_name("pathlib", "Path");
    m.attr("Any") = classes::import_name("typing", "Any");
    nb::object pytest = nb::module_::import_("pytest");
    m.attr("pytest") = pytest;
    m.attr("ScenarioConfig") = classes::import_name("vantrel.scenario", "ScenarioConfig");
    m.attr("load_scenario") = classes::import_name("vantrel.scenario", "load_scenario");

    m.attr("pytest_collect_file") = classes::hookable(classes::function<collect_file>(
        m, "pytest_collect_file", "parent, file_path",
        "Collect a .yaml or .yml file whose top level is a mapping with 'agents' as a scenario."));
    classes::define(m, "ScenarioFile", pytest.attr("File"),
                    "A pytest collector that yields one ScenarioItem per YAML scenario file.",
                    {{"collect", classes::method<collect>(m, "collect", "self", "Load the scenario; one item.")}});
    item_class = classes::define(
        m, "ScenarioItem", pytest.attr("Item"), "A single pytest test item representing one Vantrel scenario.",
        {{"__init__", classes::method<item_init>(m, "__init__", "self, *, scenario, **kwargs")},
         {"runtest", classes::method<runtest>(m, "runtest", "self",
                                              "Run the scenario against its agents module and fail with one\n"
                                              "line per property whose pass rate is below 1.0.")},
         {"repr_failure", classes::method<repr_failure>(m, "repr_failure", "self, excinfo")},
         {"reportinfo", classes::method<reportinfo>(m, "reportinfo", "self")}})
                     .release();
    classes::define(m, "VantrelAssertionError", PyExc_Exception,
                    "Raised when one or more property checks fail in a pytest run.", classes::Members{});
    m.attr("_load_agents_module") = classes::function<load_agents_module>(
        m, "_load_agents_module", "agents_path",
        "Execute the agents module at `agents_path` afresh and return its top-level 'agents' dict.");
    m.attr("_select_agents") = classes::function<select_agents>(
        m, "_select_agents", "agents, scenario, agents_path",
        "The agent objects the scenario declares, in its order; every declared agent must be there.");
    m.attr("summary_lines") = classes::function<summary_lines>(
        m, "summary_lines", "summary",
        "The report of a run scenario: one (verdict, line) per property in order, verdict \"PASS\",\n"
        "\"FAIL\" or \"SKIP\" (every run had nothing to judge), then a \"FAIL\" line for the runs an\n"
        "agent ended, and a last \"SKIP\" line when every assertion was skipped. Identical details\n"
        "are told once with the runs they came from; texts are escaped for a terminal.");
    m.attr("printable") = classes::function<printable>(
        m, "printable", "text",
        "`text` with every character that could move the cursor or reorder text shown as an escape.");
    m.attr("_ESCAPES") = build_escapes();
    escapes = m.attr("_ESCAPES");
    m.attr("_warn_explicit") = classes::import_name("warnings", "warn_explicit");
    m.attr("_PASS_THRESHOLD") = nb::float_(pass_threshold);
    m.attr("_DETAILS_SHOWN") = nb::int_(details_shown);
    m.attr("_PERCENT") = nb::int_(percent_factor);
}
