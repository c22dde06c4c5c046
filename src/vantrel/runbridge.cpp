// runbridge.cpp: the pytest plug-in that runs each scenario file as one test item: which YAML files
// are scenarios, their items, and how an item reports. Loading the agents is the loader's, and the
// report lines are the report module's, the same for `vantrel run`.
//
// Every pytest run on a machine with Vantrel installed imports this module, so it imports only
// what pytest has already loaded. The scenario model, and with it pydantic, and the engine are
// imported when the first scenario file is collected or run (`late` says how).
#include "vantrel/_frame/classes.h"
#include "vantrel/_frame/files.h"
#include "vantrel/_frame/module.h"
#include "vantrel/_frame/scenariofile.h"
#include "vantrel/_frame/text.h"
#include "vantrel/_frame/yamldoc.h"

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

namespace {
/// The module, for the names its functions look up when they run.
nb::handle self_module;
/// The item class, for the calls that go on to pytest's own methods.
nb::handle item_class;

/// What the module uses, resolved once at initialisation and held for the life of the process.
struct Resolved {
    /// pytest's skip outcome and its test report.
    nb::handle skip_exception, test_report;
    /// The loader's `load_agents` and the report module's `summary_lines` and `placeholder_line`.
    nb::handle load_agents, summary_lines, placeholder_line;
} resolved;

/// A module imported on first use. The import system's own module locks make concurrent first
/// imports safe; the slot is published atomically, and a thread that loses the race drops its
/// reference to the same module. No guard is held while the import runs Python code. Names are
/// read from the module at each use, so a function and the error class it raises always agree.
struct Late {
    const char* module;
    std::atomic<PyObject*> value{nullptr};
};
Late validation{"vantrel.validation"};
Late engine_module{"vantrel.engine"};
Late scenario_module{"vantrel.scenario"};

/// The module in `slot`, imported on first use.
nb::handle module_of(Late& slot) {
    PyObject* known = slot.value.load(std::memory_order_acquire);
    if (!known) {
        nb::object found = nb::module_::import_(slot.module);
        PyObject* expected = nullptr;
        bool first = slot.value.compare_exchange_strong(expected, found.ptr(), std::memory_order_acq_rel);
        known = first ? found.release().ptr() : expected;
    }
    return nb::handle(known);
}

/// The attribute `name` of the module in `slot`, importing the module on first use.
nb::object late(Late& slot, const char* name) { return module_of(slot).attr(name); }

nb::object attr(const char* name) { return self_module.attr(name); }

/// Holds `value` for the life of the process.
nb::handle keep(nb::object value) { return value.release(); }

/// Raises the plug-in's own error, which pytest reports under the plug-in's header.
[[noreturn]] void fail(nb::handle message) { classes::raise(attr("VantrelAssertionError").ptr(), message); }

// ---- which YAML files are scenarios --------------------------------------------------------------
//
// The top-level keys decide (the frame's `scenariofile` says how), as the text shows them: a file
// whose keys plainly are another tool's costs no parse. A file that might be a scenario is parsed,
// and its parsed keys decide; when it does not parse, its text's keys do, so that a mistake
// anywhere in a scenario is this file's collection error and never makes it vanish.

/// How the plug-in judged one file: a scenario or not, and what was read of it.
struct Judged {
    bool scenario = false;
    /// (document, repeated keys) as the loader read the file's UTF-8 text, for the validation to
    /// take over; none when the text is not UTF-8 or did not load.
    nb::object parsed = nb::none();
};

/// Reads the file at `path` and judges it by its top-level keys; a file that cannot be read (a
/// named pipe, a device, one without permission) is no scenario.
Judged judge_file(nb::handle path) {
    nb::bytes data;
    try {
        data = files::read_regular(path);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return {};
    }
    std::string_view bytes(data.c_str(), data.size());
    std::optional<std::string> wide = scenariofile::widened(bytes);
    std::string_view shown = wide ? std::string_view(*wide) : bytes;
    if (shown.starts_with("\xEF\xBB\xBF")) shown.remove_prefix(3);
    scenariofile::Verdict verdict = scenariofile::by_text(shown);
    if (verdict == scenariofile::Verdict::no) return {};
    bool said = verdict == scenariofile::Verdict::yes;
    if (wide) return {said};  // the loader tells such a scenario to be saved as UTF-8
    nb::object source;
    try {
        source = scenariofile::text_of(data);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        return {said};
    }
    nb::list repeated;
    try {
        nb::object document = yamldoc::load(source, repeated);
        if (!scenariofile::by_document(document)) return {};
        return {true, nb::make_tuple(document, repeated)};
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return {said};
    }
}

// ---- collection ---------------------------------------------------------------------------------

/// A file whose name ends in ".yaml" or ".yml" and whose top-level keys are a scenario's.
nb::object collect_file(classes::Args a) {
    nb::handle parent = a[0], file_path = a[1];
    nb::object suffix = file_path.attr("suffix");
    if (!text::equal(suffix, ".yaml") && !text::equal(suffix, ".yml")) return nb::none();
    Judged judged = judge_file(file_path);
    if (!judged.scenario) return nb::none();
    nb::object collector = attr("ScenarioFile").attr("from_parent")(parent, nb::arg("path") = file_path);
    collector.attr("_parsed") = judged.parsed;
    return collector;
}

/// The collector's one item. The file's keys are a scenario's, so whatever keeps it from loading is
/// this file's collection error.
nb::object collect(classes::Args a) {
    nb::handle collector = a[0];
    nb::object path = collector.attr("path");
    // What the hook read, taken once: the collector does not hold the document after its item is made.
    nb::object parsed = nb::getattr(collector, "_parsed", nb::none());
    collector.attr("_parsed") = nb::none();
    nb::object scenario;
    try {
        scenario = late(validation, "load_checked")(path, parsed);
    } catch (nb::python_error& e) {
        bool refused = e.matches(late(validation, "ScenarioError"));
        if (!refused && !e.matches(PyExc_OSError)) throw;
        nb::str message = refused ? text::plain(e.value())
                                  : text::compose("{}: cannot read the scenario: {}", {path, e.value()});
        // pytest shows a collector's own error as its message alone, without a traceback.
        classes::raise(collector.attr("CollectError").ptr(), message);
    }
    nb::list items;
    items.append(attr("ScenarioItem").attr("from_parent")(collector, nb::arg("name") = scenario.attr("name"),
                                                          nb::arg("scenario") = scenario));
    return items;
}

nb::object item_init(classes::Args a) {
    nb::handle self = a[0], scenario = a[1];
    classes::next_in_line(item_class, self).attr("__init__")(**nb::borrow<nb::dict>(a[2]));
    self.attr("scenario") = scenario;
    return nb::none();
}

/// `ScenarioConfig` and `load_scenario`, imported when first asked for.
nb::object module_getattr(classes::Args a) {
    nb::handle name = a[0];
    if (text::equal(name, "ScenarioConfig")) return late(scenario_module, "ScenarioConfig");
    if (text::equal(name, "load_scenario")) return late(scenario_module, "load_scenario");
    classes::raise(PyExc_AttributeError, text::compose("module 'vantrel.runbridge' has no attribute '{}'", {name}));
}

// ---- running an item ----------------------------------------------------------------------------

/// Skips the running item with `reason`; the report places the skip at the scenario file.
[[noreturn]] void skip_item(nb::handle reason) { classes::raise(resolved.skip_exception.ptr(), reason); }

/// The verdicts of a run scenario as this item's outcome: failed with its FAIL lines and then its
/// SKIP lines (so the first line names the first failure), skipped when nothing was judged (no
/// assertions, or every one skipped), else passed (skips then shown as a warning placed at the
/// scenario file). A fault that never fired is a warning placed there, whatever the outcome. A run
/// of placeholder agents says so on its first line, and never passes: it judged no agent of the project.
void report(nb::handle summary, nb::handle path, nb::handle placeholders) {
    nb::list failures, skips;
    bool passed = false;
    for (nb::handle line : nb::borrow(resolved.summary_lines)(summary)) {
        nb::object verdict = line[0];
        if (text::equal(verdict, "FAIL")) failures.append(line[1]);
        else if (text::equal(verdict, "SKIP")) skips.append(line[1]);
        else if (text::equal(verdict, "WARN"))
            attr("_warn_explicit")(line[1], nb::handle(PyExc_UserWarning), text::plain(path), 1);
        else passed = true;
    }
    // The lines as told, led by the placeholder line when there is one.
    auto told = [&](const nb::list& lines) {
        nb::list all;
        if (!placeholders.is_none()) all.append(placeholders);
        all.extend(lines);
        return text::join("\n", all);
    };
    if (failures.size()) {
        failures.extend(skips);
        fail(told(failures));
    }
    if (!placeholders.is_none()) skip_item(told(skips));
    if (!skips.size()) return;
    if (!passed) skip_item(told(skips));
    attr("_warn_explicit")(told(skips), nb::handle(PyExc_UserWarning), text::plain(path), 1);
}

nb::object runtest(classes::Args a) {
    nb::handle self = a[0];
    nb::object scenario = self.attr("scenario");
    nb::object path = self.attr("path");
    nb::object agents;
    try {
        agents = nb::borrow(resolved.load_agents)(scenario, path);
    } catch (nb::python_error& e) {
        // A file the scenario names is a mistake to mend, as `vantrel run` says; only the default
        // agents.py may be absent, for a scenario written before its agents.
        nb::object named = scenario.attr("agents_file");
        if (!e.matches(attr("AgentsFileMissing")) || !text::absent(named)) throw;
        skip_item(text::plain(e.value()));  // in the words `vantrel run` uses
    }
    nb::object engine;
    try {
        // The scenario was checked when it was collected: the engine compares only the agents.
        engine = late(engine_module, "SimulationEngine")(agents, scenario, nb::arg("validated") = true);
    } catch (nb::python_error& e) {
        // The engine refuses what it cannot run before any run starts; its words say what to change.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        classes::raise_from(e, attr("ScenarioSetupError"), text::plain(e.value()));
    }
    // Each run is judged as it ends, so one run is held at a time.
    report(engine.attr("run_and_summarize")(), path, nb::borrow(resolved.placeholder_line)(agents));
    return nb::none();
}

/// The plug-in's report of failed properties: its header, then one line per property.
nb::object failure_report(nb::handle error) { return text::concat({text::from("Vantrel scenario FAILED:\n"), text::plain(error)}); }

nb::object repr_failure(classes::Args a) {
    nb::handle self = a[0], excinfo = a[1];
    nb::object error = excinfo.attr("value");
    if (nb::isinstance(error, attr("VantrelAssertionError"))) return failure_report(error);
    // A scenario that cannot run as configured: its message says what to change.
    if (nb::isinstance(error, attr("ScenarioSetupError")) || nb::isinstance(error, late(validation, "ScenarioError")))
        return text::plain(error);
    // Memory running out is no verdict and no bug: its one line says where, and no traceback buries it.
    if (nb::isinstance(error, late(engine_module, "OutOfMemory"))) return text::plain(error);
    return classes::next_in_line(item_class, self).attr("repr_failure")(excinfo);
}

/// pytest's own report of a scenario item's phase, with a skip placed at the scenario file (where
/// `reportinfo` places the item) rather than at the line inside pytest that raised it; none for
/// any other item, whose report pytest makes as always.
nb::object make_report(classes::Args a) {
    nb::handle item = a[0], call = a[1];
    if (!nb::isinstance(item, item_class)) return nb::none();
    nb::object report = nb::borrow(resolved.test_report).attr("from_item_and_call")(item, call);
    nb::object longrepr = report.attr("longrepr");
    if (nb::bool_(report.attr("skipped")) && nb::isinstance<nb::tuple>(longrepr) && nb::len(longrepr) == 3) {
        nb::object where = nb::borrow(item).attr("reportinfo")();
        report.attr("longrepr") = nb::make_tuple(text::plain(where[0]), where[1] + nb::int_(1), longrepr[2]);
    }
    return report;
}

/// The scenario file, at its start, so that skips and reports point there.
nb::object reportinfo(classes::Args a) {
    nb::handle self = a[0];
    return nb::make_tuple(self.attr("path"), 0,
                          text::concat({text::from("vantrel: "), text::plain(self.attr("scenario").attr("name"))}));
}
}  // namespace

VANTREL_MODULE(runbridge, m) {
    self_module = m;
    m.attr("importlib") = nb::module_::import_("importlib");
    nb::module_::import_("importlib.util");
    m.attr("Path") = classes::import_name("pathlib", "Path");
    m.attr("Any") = classes::import_name("typing", "Any");
    nb::object pytest = nb::module_::import_("pytest");
    m.attr("pytest") = pytest;
    nb::module_ loader = nb::module_::import_("vantrel.loader");
    nb::module_ report = nb::module_::import_("vantrel.report");

    resolved.skip_exception = keep(pytest.attr("skip").attr("Exception"));
    resolved.test_report = keep(pytest.attr("TestReport"));
    resolved.load_agents = keep(loader.attr("load_agents"));
    resolved.summary_lines = keep(report.attr("summary_lines"));
    resolved.placeholder_line = keep(report.attr("placeholder_line"));
    m.attr("pytest_collect_file") = classes::hookable(classes::function<collect_file>(
        m, "pytest_collect_file", "parent, file_path",
        "Collect a .yaml or .yml file whose top level holds an agents key beside a key only a scenario\n"
        "has (assertions, turns, runs, setup, inject, milestones, agents_file), in any capitals or a\n"
        "letter or two off; when it does not parse, its top-level keys as the text shows them decide."));
    m.attr("pytest_runtest_makereport") = classes::hookable(classes::function<make_report>(
        m, "pytest_runtest_makereport", "item, call",
        "The report of a scenario item's phase, as pytest makes it, with a skip placed at the scenario\n"
        "file; None for any other item."));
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
    // The loader's errors and functions, under the names the plug-in has always offered them by.
    for (const char* name : {"ScenarioSetupError", "AgentsModuleError", "AgentsFileMissing", "load_agents"})
        m.attr(name) = loader.attr(name);
    m.attr("__getattr__") = classes::function<module_getattr>(m, "__getattr__", "name");
    m.attr("_warn_explicit") = classes::import_name("warnings", "warn_explicit");
}
