// runbridge.cpp: the pytest plug-in that runs each scenario file as one test item: which YAML files
// are scenarios, their items, and how an item reports. Loading the agents is the loader's, and the
// report lines are the report module's, the same for `vantrel run`.
//
// Every pytest run on a machine with Vantrel installed imports this module, so it imports only
// what pytest has already loaded. The scenario model, and with it pydantic, and the engine are
// imported when the first scenario file is collected or run (`late` says how).
#include "vantrel/_frame/classes.h"
#include "vantrel/_frame/text.h"

#include <atomic>
#include <optional>
#include <string_view>

namespace {
/// The module, for the names its functions look up when they run.
nb::handle self_module;
/// The item class, for the calls that go on to pytest's own methods.
nb::handle item_class;

/// What the module uses, resolved once at initialisation and held for the life of the process.
struct Resolved {
    /// pytest's skip outcome.
    nb::handle skip_exception;
    /// The loader's `load_agents` and the report module's `summary_lines`.
    nb::handle load_agents, summary_lines;
    /// pytest's report pieces, so the short summary names the first failing property (none when
    /// this pytest lacks them: the report is then plain text).
    nb::handle exception_report, native_traceback, file_location;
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

/// The attribute `name` of the module in `slot`, importing the module on first use.
nb::object late(Late& slot, const char* name) {
    PyObject* known = slot.value.load(std::memory_order_acquire);
    if (!known) {
        nb::object found = nb::module_::import_(slot.module);
        PyObject* expected = nullptr;
        bool first = slot.value.compare_exchange_strong(expected, found.ptr(), std::memory_order_acq_rel);
        known = first ? found.release().ptr() : expected;
    }
    return nb::handle(known).attr(name);
}

nb::object attr(const char* name) { return self_module.attr(name); }

/// Holds `value` for the life of the process.
nb::handle keep(nb::object value) { return value.release(); }

/// Raises the plug-in's own error, which pytest reports under the plug-in's header.
[[noreturn]] void fail(nb::handle message) { classes::raise(attr("VantrelAssertionError").ptr(), message); }

// ---- which YAML files are scenarios, from their text alone -------------------------------------

/// What the text of a YAML file shows at its top level.
struct Shape {
    /// The top level is a mapping whose `agents` holds a list.
    bool agents_list = false;
    /// The top level also has another key only a scenario has (`name`, `assertions`, ...): a file
    /// with both is plainly meant as a scenario, even when its assertions key is misspelt.
    bool scenario_keys = false;
};

/// Reads a text line by line, without the line ends.
struct Lines {
    std::string_view rest;
    std::optional<std::string_view> next() {
        if (rest.empty()) return std::nullopt;
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
    }
};

size_t indent_of(std::string_view line) {
    size_t i = 0;
    while (i < line.size() && line[i] == ' ') ++i;
    return i;
}

std::string_view skip_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

/// Blank lines and comments hold nothing YAML reads.
bool is_void(std::string_view line) {
    std::string_view s = skip_blanks(line);
    return s.empty() || s.front() == '#';
}

/// Directives and document markers come before the document's content.
bool is_marker(std::string_view line) {
    if (line.starts_with('%')) return true;
    if (!line.starts_with("---") && !line.starts_with("...")) return false;
    return is_void(line.substr(3));
}

/// The value after `key:` when `line` (past its indentation) is that key, plain or quoted.
std::optional<std::string_view> value_of(std::string_view line, std::string_view key) {
    if (!line.empty() && (line.front() == '"' || line.front() == '\'')) {
        char quote = line.front();
        line.remove_prefix(1);
        if (!line.starts_with(key) || line.substr(key.size()).substr(0, 1) != std::string_view(&quote, 1))
            return std::nullopt;
        line.remove_prefix(key.size() + 1);
    } else {
        if (!line.starts_with(key)) return std::nullopt;
        line.remove_prefix(key.size());
    }
    line = skip_blanks(line);
    if (!line.starts_with(':')) return std::nullopt;
    line.remove_prefix(1);
    if (!line.empty() && line.front() != ' ' && line.front() != '\t') return std::nullopt;
    return line;
}

/// A value with its anchors and tags taken off, or empty when only a comment follows.
std::string_view bare(std::string_view value) {
    for (;;) {
        value = skip_blanks(value);
        if (value.starts_with('#')) return {};
        if (!value.starts_with('&') && !value.starts_with('!')) return value;
        size_t end = value.find_first_of(" \t");
        value = end == std::string_view::npos ? std::string_view() : value.substr(end);
    }
}

/// The shape of a YAML text's top level, read from its lines without parsing it: a key at the
/// top level's indentation, `agents` with a flow list after it or block entries ("- ") below it.
/// The top-level keys beside `agents` that only a scenario file has.
constexpr const char* scenario_keys[] = {"name", "assertions", "inject", "setup", "milestones", "agents_file"};

/// A top level that is a list or a flow mapping reads as no scenario.
Shape shape_of(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    Shape found;
    Lines lines{text};
    std::optional<size_t> top;
    while (auto line = lines.next()) {
        if (is_void(*line)) continue;
        if (!top) {
            if (is_marker(*line)) continue;
            top = indent_of(*line);
            char first = (*line)[*top];
            if (first == '-' || first == '[' || first == '{') return {};
        }
        if (indent_of(*line) != *top) continue;
        std::string_view key = line->substr(*top);
        for (const char* own : scenario_keys)
            if (value_of(key, own)) found.scenario_keys = true;
        auto value = value_of(key, "agents");
        if (!value) continue;
        std::string_view rest = bare(*value);
        if (!rest.empty()) {
            found.agents_list = rest.starts_with('[');
            continue;
        }
        // A block value: the list's entries start on the next line that holds anything.
        Lines ahead = lines;
        found.agents_list = false;
        while (auto below = ahead.next()) {
            if (is_void(*below)) continue;
            size_t at = indent_of(*below);
            std::string_view entry = below->substr(at);
            found.agents_list = at >= *top && entry.starts_with('-') &&
                                (entry.size() == 1 || entry[1] == ' ' || entry[1] == '\t');
            break;
        }
    }
    return found;
}

/// The shape of the file at `path`; none when it cannot be read.
std::optional<Shape> shape_of_file(nb::handle path) {
    nb::object data;
    try {
        data = path.attr("read_bytes")();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
    if (!nb::isinstance<nb::bytes>(data)) return std::nullopt;
    nb::bytes bytes = nb::borrow<nb::bytes>(data);
    return shape_of(std::string_view(bytes.c_str(), bytes.size()));
}

// ---- collection ---------------------------------------------------------------------------------

/// A file whose name ends in ".yaml" or ".yml" and whose top level holds an `agents` list.
nb::object collect_file(classes::Args a) {
    nb::handle parent = a[0], file_path = a[1];
    nb::object suffix = file_path.attr("suffix");
    if (!text::equal(suffix, ".yaml") && !text::equal(suffix, ".yml")) return nb::none();
    std::optional<Shape> shape = shape_of_file(file_path);
    if (!shape || !shape->agents_list) return nb::none();
    return attr("ScenarioFile").attr("from_parent")(parent, nb::arg("path") = file_path);
}

/// The collector's one item. A file that cannot be loaded is this file's collection error when it
/// is plainly a scenario (an `agents` list and another scenario key), and otherwise not a scenario at all.
nb::object collect(classes::Args a) {
    nb::handle collector = a[0];
    nb::object path = collector.attr("path");
    nb::object scenario;
    try {
        scenario = late(validation, "load_checked")(path);
    } catch (nb::python_error& e) {
        bool refused = e.matches(late(validation, "ScenarioError"));
        if (!refused && !e.matches(PyExc_OSError)) throw;
        std::optional<Shape> shape = shape_of_file(path);
        if (shape && !shape->scenario_keys) return nb::list();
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

/// The verdicts of a run scenario as this item's outcome: failed with its FAIL lines and then its
/// SKIP lines (so the first line names the first failure), skipped when every assertion skipped,
/// else passed (skips then shown as a warning placed at the scenario file).
void report(nb::handle summary, nb::handle path) {
    nb::list failures, skips;
    bool passed = false;
    for (nb::handle line : nb::borrow(resolved.summary_lines)(summary)) {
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
    nb::object agents;
    try {
        agents = nb::borrow(resolved.load_agents)(scenario, path);
    } catch (nb::python_error& e) {
        if (!e.matches(attr("AgentsFileMissing"))) throw;
        nb::str reason = text::compose("No agents file found next to {}", {path.attr("name")});
        try {
            classes::raise(resolved.skip_exception.ptr(), reason);
        } catch (nb::python_error& skip) {
            // Placed at the item, so the skip points at the scenario file rather than into pytest.
            skip.value().attr("_use_item_location") = nb::bool_(true);
            throw;
        }
    }
    nb::object engine;
    try {
        engine = late(engine_module, "SimulationEngine")(agents, scenario);
    } catch (nb::python_error& e) {
        // The engine refuses what it cannot run before any run starts; its words say what to change.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        classes::raise_from(e, attr("ScenarioSetupError"), text::plain(e.value()));
    }
    // Each run is judged as it ends, so one run is held at a time.
    report(engine.attr("run_and_summarize")(), path);
    return nb::none();
}

/// The plug-in's report of failed properties, as pytest's own report of a failure, so that the
/// short summary line names the first failing property and not the header.
nb::object failure_report(nb::handle self, nb::handle error) {
    nb::str body = text::plain(error);
    nb::str whole = text::concat({text::from("Vantrel scenario FAILED:\n"), body});
    if (!resolved.exception_report.is_valid() || text::absent(body)) return whole;
    nb::object first = body.attr("partition")("\n")[0];
    nb::object lines = nb::make_tuple(text::concat({whole, text::from("\n")}));
    nb::object location = nb::borrow(resolved.file_location)(text::plain(self.attr("path")), 1, first);
    return nb::borrow(resolved.exception_report)(nb::borrow(resolved.native_traceback)(nb::list(lines)), location);
}

nb::object repr_failure(classes::Args a) {
    nb::handle self = a[0], excinfo = a[1];
    nb::object error = excinfo.attr("value");
    if (nb::isinstance(error, attr("VantrelAssertionError"))) return failure_report(self, error);
    // A scenario that cannot run as configured: its message says what to change.
    if (nb::isinstance(error, attr("ScenarioSetupError")) || nb::isinstance(error, late(validation, "ScenarioError")))
        return text::plain(error);
    return classes::next_in_line(item_class, self).attr("repr_failure")(excinfo);
}

/// The scenario file, at its start, so that skips and reports point there.
nb::object reportinfo(classes::Args a) {
    nb::handle self = a[0];
    return nb::make_tuple(self.attr("path"), 0,
                          text::concat({text::from("vantrel: "), text::plain(self.attr("scenario").attr("name"))}));
}
}  // namespace

NB_MODULE(runbridge, m) {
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
    resolved.load_agents = keep(loader.attr("load_agents"));
    resolved.summary_lines = keep(report.attr("summary_lines"));
    try {
        nb::module_ code = nb::module_::import_("_pytest._code.code");
        resolved.exception_report = keep(code.attr("ReprExceptionInfo"));
        resolved.native_traceback = keep(code.attr("ReprTracebackNative"));
        resolved.file_location = keep(code.attr("ReprFileLocation"));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
    }

    m.attr("pytest_collect_file") = classes::hookable(classes::function<collect_file>(
        m, "pytest_collect_file", "parent, file_path",
        "Collect a .yaml or .yml file whose top level is a mapping with an 'agents' list as a scenario."));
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
    m.attr("_load_agents_module") = loader.attr("load_agents_module");
    m.attr("__getattr__") = classes::function<module_getattr>(m, "__getattr__", "name");
    m.attr("_warn_explicit") = classes::import_name("warnings", "warn_explicit");
    m.attr("_PASS_THRESHOLD") = report.attr("PASS_THRESHOLD");
    m.attr("_DETAILS_SHOWN") = report.attr("DETAILS_SHOWN");
    m.attr("_PERCENT") = report.attr("PERCENT");
}
