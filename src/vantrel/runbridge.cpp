// runbridge.cpp: the pytest plug-in that runs each scenario file as one test item, and the one
// place that finds, loads and selects a scenario's agents (the command line loads them here too).
//
// Every pytest run on a machine with Vantrel installed imports this module, so it imports only
// what pytest has already loaded. The scenario model, and with it pydantic, and the engine are
// imported when the first scenario file is collected or run (`late` says how).
#include "vantrel/_frame/classes.h"
#include "vantrel/_frame/notation.h"
#include "vantrel/_frame/text.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {
/// The module, for the names its functions look up when they run.
nb::handle self_module;
/// The item class, for the calls that go on to pytest's own methods.
nb::handle item_class;

/// What the module uses, resolved once at initialisation and held for the life of the process.
struct Resolved {
    /// The interpreter's module, pathlib's Path, the two importlib.util functions, pytest's skip outcome.
    nb::handle sys, path_type, spec_from_file_location, module_from_spec, skip_exception;
    /// Serialises loads of agents modules: each changes the process-wide module table and search path.
    nb::handle load_lock;
    /// Project modules that agents modules imported from their own folders: name -> folder.
    nb::handle project_modules;
    /// pytest's report pieces, so the short summary names the first failing property (none when
    /// this pytest lacks them: the report is then plain text).
    nb::handle exception_report, native_traceback, file_location;
    /// `os.sep` and `collections.abc.Mapping`.
    nb::handle separator, mapping_type;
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

/// A pass rate below this makes a failure line.
constexpr double pass_threshold = 1.0;
/// How many failure details a line shows.
constexpr int details_shown = 3;
/// Pass rates are printed as percentages.
constexpr int percent_factor = 100;
/// How many lines of an error's text a report shows, so that it stays within a screen.
constexpr size_t lines_shown = 12;
/// The name every agents module runs under, so code behind a main-program guard stays out.
constexpr const char* agents_module_name = "_vantrel_agents";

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

// ---- agents modules -----------------------------------------------------------------------------

/// True when the text `file` lies in the folder `folder` (a text ending in the path separator).
bool inside(nb::handle file, nb::handle folder) { return text::is_text(file) && text::starts_with(file, folder); }

/// The folder as a prefix of the paths of the files in it.
nb::str as_prefix(nb::handle folder) { return text::concat({folder, resolved.separator}); }

nb::object file_of(nb::handle module) { return nb::getattr(module, "__file__", nb::none()); }

/// An agents module runs as an ordinary module would: its folder first on the search path, so
/// that it imports the project beside it, and itself in the module table under its name, which
/// dataclasses and type-hint lookups need. Project modules that another folder's agents module
/// imported leave the table first, so each scenario gets its own `helpers.py`.
class Entry {
  public:
    Entry(nb::handle module, nb::str folder) : module_(module), folder_(folder), prefix_(as_prefix(folder)) {}

    void enter() {
        nb::dict known = nb::borrow<nb::dict>(resolved.project_modules);
        nb::object table = resolved.sys.attr("modules");
        for (nb::handle pair : nb::list(known.attr("items")())) {
            nb::object name = pair[0], folder = pair[1];
            if (text::equal(folder, folder_)) continue;
            nb::object loaded = table.attr("get")(name);
            if (!loaded.is_none() && inside(file_of(loaded), as_prefix(folder))) table.attr("pop")(name, nb::none());
            known.attr("pop")(name, nb::none());
        }
        before_ = nb::set(table);
        nb::object previous = table.attr("get")(agents_module_name);
        table[agents_module_name] = module_;
        previous_ = previous;
        resolved.sys.attr("path").attr("insert")(0, folder_);
    }

    /// Restores the search path and, when the module failed, the module table; records the
    /// project modules the run brought in.
    void leave(bool failed) {
        if (!previous_.is_valid()) return;  // entering failed before it changed anything
        nb::object search = resolved.sys.attr("path");
        nb::list entries(search);
        for (size_t i = 0; i < entries.size(); ++i) {
            nb::object item = entries[i];
            if (item.is(folder_)) {
                search.attr("pop")(i);
                break;
            }
        }
        nb::object table = resolved.sys.attr("modules");
        if (failed) {
            if (previous_.is_none()) table.attr("pop")(agents_module_name, nb::none());
            else table[agents_module_name] = previous_;
        }
        nb::dict known = nb::borrow<nb::dict>(resolved.project_modules);
        for (nb::handle name : nb::list(table)) {
            if (before_.contains(name) || text::equal(name, agents_module_name)) continue;
            nb::object loaded = table.attr("get")(name);
            if (!loaded.is_none() && inside(file_of(loaded), prefix_)) known[name] = folder_;
        }
    }

  private:
    nb::handle module_;
    nb::str folder_, prefix_;
    nb::set before_;
    nb::object previous_;
};

/// Executes the agents file at `agents_path` as a new module and returns it; what the file
/// raises passes through unchanged.
nb::object execute(nb::handle agents_path) {
    nb::object spec = nb::borrow(resolved.spec_from_file_location)(agents_module_name, agents_path);
    if (spec.is_none() || spec.attr("loader").is_none())
        classes::raise(PyExc_ImportError, text::compose("Cannot load: {}", {agents_path}));
    nb::object module = nb::borrow(resolved.module_from_spec)(spec);
    nb::object folder = nb::borrow(resolved.path_type)(agents_path).attr("parent").attr("absolute")();
    Entry entry(module, text::plain(folder));
    std::exception_ptr failure;
    resolved.load_lock.attr("acquire")();
    try {
        entry.enter();
        spec.attr("loader").attr("exec_module")(module);
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        entry.leave(failure != nullptr);
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    resolved.load_lock.attr("release")();
    if (failure) std::rethrow_exception(failure);
    return module;
}

nb::object load_agents_module(classes::Args a) {
    nb::handle agents_path = a[0];
    nb::object module = execute(agents_path);
    if (!nb::hasattr(module, "agents"))
        classes::raise(PyExc_AttributeError,
                       text::compose("'{}' must define a top-level 'agents' dict.", {agents_path}));
    return module.attr("agents");
}

/// " (at file:line)" for the innermost place in the user's own files where `error` arose, or "":
/// the engine's rule, the one that places an agent's failure in a run.
nb::str user_location(nb::handle error) {
    nb::object place = late(engine_module, "error_place")(error);
    if (place.is_none()) return nb::str("");
    return text::compose(" (at {}:{})", {place[0], place[1]});
}

/// "Type: text" of an error raised by user code, as the engine tells an agent's failure, cut to a
/// few lines so that the report stays short.
nb::str described(nb::handle error) {
    nb::object words = late(engine_module, "error_text")(error);
    nb::list lines = nb::borrow<nb::list>(words.attr("splitlines")());
    if (lines.size() <= lines_shown) return nb::borrow<nb::str>(words);
    nb::object cut = nb::object(lines)[nb::slice(nb::none(), nb::int_(lines_shown), nb::none())];
    return text::compose("{}\n... ({} more lines)", {text::join("\n", cut), nb::int_(lines.size() - lines_shown)});
}

/// Raises `type` with `message`, caused by the error `cause` (its traceback kept for who wants it).
[[noreturn]] void raise_from(nb::python_error& cause, nb::handle type, nb::handle message) {
    try {
        classes::raise(type.ptr(), message);
    } catch (nb::python_error& raised) {
        raised.value().attr("__cause__") = cause.value();
        throw;
    }
}

/// The agent objects the scenario declares, in its order. A declared agent the module does not
/// provide would leave the run judging fewer agents than the scenario names, so it fails instead.
nb::object select_agents(nb::handle agents, nb::handle scenario, nb::handle agents_path) {
    nb::handle error = attr("AgentsModuleError");
    if (!nb::isinstance(agents, resolved.mapping_type)) {
        nb::object kind = agents.type().attr("__name__");
        classes::raise(error.ptr(), text::compose("'{}' must define a top-level 'agents' dict, got {}.",
                                                  {agents_path, kind}));
    }
    nb::list chosen, missing;
    for (nb::handle declared : scenario.attr("agents")) {
        nb::object name = declared.attr("name");
        if (nb::bool_(agents.attr("__contains__")(name))) chosen.append(nb::borrow(agents)[name]);
        else missing.append(name);
    }
    if (missing.size())
        classes::raise(error.ptr(),
                       text::compose("The agents module '{}' does not define the scenario's agents {}; add them to "
                                     "its 'agents' dict.", {agents_path, notation::list(missing)}));
    return chosen;
}

/// Finds the scenario's agents module (its `agents_file` beside the scenario file, else
/// `agents.py` there), loads it and hands back the declared agents in the scenario's order.
nb::object load_agents(classes::Args a) {
    nb::handle scenario = a[0];
    nb::object scenario_path = nb::borrow(resolved.path_type)(a[1]);
    nb::object agents_file = scenario.attr("agents_file");
    nb::object agents_path =
        scenario_path.attr("parent") / (nb::bool_(agents_file) ? agents_file : nb::object(nb::str("agents.py")));
    if (!nb::bool_(agents_path.attr("exists")()))
        classes::raise(attr("AgentsFileMissing").ptr(),
                       text::compose("No agents file for scenario {}: {} does not exist (put agents.py beside the "
                                     "scenario or name one with agents_file)",
                                     {nb::repr(scenario.attr("name")), agents_path}));
    nb::object module;
    try {
        module = execute(agents_path);
    } catch (nb::python_error& e) {
        // A module that exits or raises while it loads fails this scenario, not the session.
        if (!e.matches(PyExc_Exception) && !e.matches(PyExc_SystemExit)) throw;
        nb::str message = text::compose("Cannot load agents module {}: {}{}",
                                        {agents_path, described(e.value()), user_location(e.value())});
        raise_from(e, attr("AgentsModuleError"), message);
    }
    if (!nb::hasattr(module, "agents"))
        classes::raise(attr("AgentsModuleError").ptr(),
                       text::compose("Cannot load agents module {}: AttributeError: '{}' must define a top-level "
                                     "'agents' dict.", {agents_path, agents_path}));
    return select_agents(module.attr("agents"), scenario, agents_path);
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
    nb::object agents;
    try {
        agents = load_agents(std::array<nb::handle, 2>{scenario, path});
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
        // The scenario was checked when it was collected: the engine compares only the agents.
        engine = late(engine_module, "SimulationEngine")(agents, scenario, nb::arg("validated") = true);
    } catch (nb::python_error& e) {
        // The engine refuses what it cannot run before any run starts; its words say what to change.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        raise_from(e, attr("ScenarioSetupError"), text::plain(e.value()));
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

nb::object load_agents_entry(classes::Args a) { return load_agents(a); }
}  // namespace

NB_MODULE(runbridge, m) {
    self_module = m;
    nb::module_ util = nb::module_::import_("importlib.util");
    m.attr("importlib") = nb::module_::import_("importlib");
    m.attr("Path") = classes::import_name("pathlib", "Path");
    m.attr("Any") = classes::import_name("typing", "Any");
    nb::object pytest = nb::module_::import_("pytest");
    m.attr("pytest") = pytest;

    nb::object sys = nb::module_::import_("sys");
    resolved.sys = keep(sys);
    resolved.path_type = keep(m.attr("Path"));
    resolved.spec_from_file_location = keep(util.attr("spec_from_file_location"));
    resolved.module_from_spec = keep(util.attr("module_from_spec"));
    resolved.skip_exception = keep(pytest.attr("skip").attr("Exception"));
    resolved.load_lock = keep(classes::import_name("threading", "RLock")());
    resolved.project_modules = keep(nb::dict());
    resolved.separator = keep(classes::import_name("os", "sep"));
    resolved.mapping_type = keep(classes::import_name("collections.abc", "Mapping"));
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
    nb::object setup_error = classes::define(
        m, "ScenarioSetupError", PyExc_Exception,
        "Raised when a scenario cannot run as configured; its message says what to change.", classes::Members{});
    nb::object agents_error = classes::define(
        m, "AgentsModuleError", setup_error,
        "Raised when a scenario's agents module cannot be loaded or lacks the scenario's agents.",
        classes::Members{});
    classes::define(m, "AgentsFileMissing", agents_error, "Raised when a scenario's agents file does not exist.",
                    classes::Members{});
    m.attr("load_agents") = classes::function<load_agents_entry>(
        m, "load_agents", "scenario, scenario_path",
        "The agent objects a scenario declares, in its order, from its agents module: the scenario's\n"
        "agents_file beside the scenario file, else agents.py there. Raises AgentsFileMissing when\n"
        "that file does not exist and AgentsModuleError when it fails to load or lacks an agent.");
    m.attr("_load_agents_module") = classes::function<load_agents_module>(
        m, "_load_agents_module", "agents_path",
        "Execute the agents module at `agents_path` afresh and return its top-level 'agents' dict.");
    m.attr("__getattr__") = classes::function<module_getattr>(m, "__getattr__", "name");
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
