// runbridge.cpp: the pytest plug-in that runs each scenario file as one test item, and the one
// place that finds, loads and selects a scenario's agents (the command line loads them here too).
//
// Every pytest run on a machine with Vantrel installed imports this module, so it imports only
// what pytest has already loaded. The scenario model, and with it pydantic, and the engine are
// imported when the first scenario file is collected or run (`late` says how).
#include "vantrel/_frame/classes.h"
#include "vantrel/_frame/notation.h"
#include "vantrel/_frame/text.h"

#include <algorithm>
#include <array>
#include <cctype>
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
Late yaml_module{"yaml"};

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

// ---- which YAML files are scenarios --------------------------------------------------------------
//
// The parsed document decides. A text scan only spares the parse of a file that cannot hold a
// top-level `agents` key at all (a CI file, a manifest, a data fixture); a false alarm costs one
// parse, a file wrongly ruled out would be a scenario that never runs.

/// The scenario's own top-level keys beside `agents`: the fields of the scenario model.
constexpr std::string_view scenario_keys[] = {"name",  "turns", "inject",      "assertions",
                                              "runs",  "setup", "agents_file", "milestones"};

/// Reads a text line by line, without the line ends; "\r\n" and a lone "\r" end a line too.
struct Lines {
    std::string_view rest;
    /// False when the text holds no "\r", so that a line ends at "\n" alone.
    bool returns;
    std::optional<std::string_view> next() {
        if (rest.empty()) return std::nullopt;
        size_t end = returns ? rest.find_first_of("\r\n") : rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (end == std::string_view::npos) rest = {};
        else rest.remove_prefix(end + (rest.substr(end, 2) == "\r\n" ? 2 : 1));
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

/// "---" or "..." at a line's start: a document starts or ends there.
bool is_document_marker(std::string_view line) {
    if (!line.starts_with("---") && !line.starts_with("...")) return false;
    return line.size() == 3 || line[3] == ' ' || line[3] == '\t';
}

/// A node's content with its anchors and tags taken off; empty when nothing but a comment follows.
std::string_view bare(std::string_view value) {
    for (;;) {
        value = skip_blanks(value);
        if (value.starts_with('#')) return {};
        if (!value.starts_with('&') && !value.starts_with('!')) return value;
        size_t end = value.find_first_of(" \t");
        value = end == std::string_view::npos ? std::string_view() : value.substr(end);
    }
}

/// A quoted key that could read "agents": its text is that, or holds an escape, or goes on past the line.
bool quoted_may_be_agents(std::string_view key) {
    char quote = key.front();
    std::string inner;
    for (size_t i = 1; i < key.size(); ++i) {
        if (quote == '"' && key[i] == '\\') return true;
        if (key[i] != quote) {
            inner += key[i];
        } else if (quote == '\'' && i + 1 < key.size() && key[i + 1] == '\'') {
            inner += key[i++];
        } else {
            return inner == "agents";
        }
    }
    return true;
}

/// A line at the top level's indentation that could start the key `agents`: the plain or quoted
/// word, or a key the scan cannot read (explicit, anchored, tagged, an alias, a merge, a flow key).
bool may_start_agents(std::string_view line) {
    if (line.empty()) return false;
    switch (line.front()) {
        case '?': case '&': case '!': case '*': case '<': case '{': case '[': case '\t': return true;
        case '"': case '\'': return quoted_may_be_agents(line);
        default: break;
    }
    if (!line.starts_with("agents")) return false;
    return skip_blanks(line.substr(6)).starts_with(':');
}

/// False only when no document of the text can hold a top-level `agents` key: the word is nowhere
/// and no escape could spell it, or every document's top level is a sequence, a block text, or a
/// block mapping none of whose keys could read `agents`.
bool may_hold_agents(std::string_view text) {
    // UTF-16 and UTF-32 texts: not read here; the parser tells.
    if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF") || text.starts_with(std::string_view("\0\0", 2)))
        return true;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    if (text.find("agents") == std::string_view::npos && text.find('\\') == std::string_view::npos) return false;
    // NEL and the Unicode line and paragraph separators end lines for YAML too.
    for (std::string_view line_break : {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"})
        if (text.find(line_break) != std::string_view::npos) return true;
    Lines lines{text, text.find('\r') != std::string_view::npos};
    std::optional<size_t> top;  // the indentation of the document's top-level keys, once known
    bool no_mapping = false;    // the document's top level is known to be no mapping
    while (auto line = lines.next()) {
        std::string_view content = *line;
        if (is_document_marker(content)) {
            top.reset();
            no_mapping = false;
            content = bare(content.substr(3));
            if (content.empty()) continue;
            if (content.starts_with('[') || content.starts_with('|') || content.starts_with('>')) {
                no_mapping = true;
                continue;
            }
            return true;  // a flow mapping or anything else on the marker's line
        }
        if (no_mapping || is_void(content)) continue;
        size_t at = indent_of(content);
        if (!top) {
            if (content.starts_with('%')) continue;  // a directive
            std::string_view node = bare(content.substr(at));
            if (node.empty()) continue;  // anchors and tags alone: the node starts below
            if (node.starts_with('{')) return true;
            if (node.starts_with('[') || node.starts_with('|') || node.starts_with('>') ||
                (node.starts_with('-') && (node.size() == 1 || node[1] == ' ' || node[1] == '\t'))) {
                no_mapping = true;
                continue;
            }
            top = at;
        }
        if (at == *top && may_start_agents(content.substr(at))) return true;
    }
    return false;
}

/// Whether a top-level key is one of the scenario's own, in any capitals or with one slip of the
/// finger (two in a long key): a misspelt key must not make a scenario vanish.
bool scenario_like(nb::handle key) {
    if (!text::is_text(key) || text::length(key) > 24) return false;
    std::string word;
    try {
        word = nb::borrow<nb::str>(key).c_str();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_UnicodeError)) throw;
        return false;  // a key holding lone surrogates is no scenario key
    }
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::string_view own : scenario_keys) {
        size_t allowed = own.size() >= 8 ? 2 : own.size() >= 4 ? 1 : 0;
        // Edit distance with transpositions, on the two short words.
        std::vector<std::vector<size_t>> d(word.size() + 1, std::vector<size_t>(own.size() + 1));
        for (size_t i = 0; i <= word.size(); ++i) d[i][0] = i;
        for (size_t j = 0; j <= own.size(); ++j) d[0][j] = j;
        for (size_t i = 1; i <= word.size(); ++i)
            for (size_t j = 1; j <= own.size(); ++j) {
                size_t cost = word[i - 1] == own[j - 1] ? 0 : 1;
                d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
                if (i > 1 && j > 1 && word[i - 1] == own[j - 2] && word[i - 2] == own[j - 1])
                    d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        if (d[word.size()][own.size()] <= allowed) return true;
    }
    return false;
}

/// A document is plainly a scenario when its top level is a mapping with `agents` and either the
/// agents are entries (a list holding a mapping) or another key is the scenario's own. A CI file's
/// `agents: {queue: ...}` or a build matrix's `agents: [linux, mac]` is left alone.
bool plainly_scenario(nb::handle document) {
    if (!nb::isinstance<nb::dict>(document)) return false;
    nb::dict top = nb::borrow<nb::dict>(document);
    nb::str agents_key("agents");
    if (!top.contains(agents_key)) return false;
    nb::object agents = top[agents_key];
    if (nb::isinstance<nb::list>(agents))
        for (nb::handle entry : nb::list(agents))
            if (nb::isinstance<nb::dict>(entry)) return true;
    for (nb::handle key : nb::list(top.attr("keys")()))
        if (!text::equal(key, "agents") && scenario_like(key)) return true;
    return false;
}

/// What the parser read of a text before its mistake, as a document of the same top level: the
/// keys it met (valued none) and `agents` as a list holding a mapping when such an entry was met.
/// A file that is plainly a scenario then becomes a collection error that names the mistake.
nb::object read_before_error(nb::handle loader, nb::handle source) {
    nb::dict top;
    nb::str agents_key("agents");
    try {
        int depth = 0;
        bool key_next = true, in_agents = false;
        nb::object key;
        for (nb::handle event : late(yaml_module, "parse")(source, nb::arg("Loader") = loader)) {
            nb::object kind = event.type().attr("__name__");
            bool opens = text::equal(kind, "MappingStartEvent") || text::equal(kind, "SequenceStartEvent");
            bool closes = text::equal(kind, "MappingEndEvent") || text::equal(kind, "SequenceEndEvent");
            if (text::equal(kind, "DocumentEndEvent") || text::equal(kind, "StreamEndEvent")) break;
            if (!opens && !closes && !text::equal(kind, "ScalarEvent") && !text::equal(kind, "AliasEvent")) continue;
            if (depth == 0) {
                if (!text::equal(kind, "MappingStartEvent")) return nb::none();
                depth = 1;
                continue;
            }
            if (closes) {
                if (--depth == 0) break;
                if (depth == 1) {
                    in_agents = false;
                    key_next = !key_next;
                }
                continue;
            }
            if (depth == 1) {
                if (key_next) {
                    key = text::equal(kind, "ScalarEvent") ? nb::object(event.attr("value")) : nb::object(nb::none());
                    if (!key.is_none()) top[key] = nb::none();
                } else if (!key.is_none() && text::equal(key, "agents") && text::equal(kind, "SequenceStartEvent")) {
                    top[agents_key] = nb::list();
                    in_agents = true;
                }
                if (opens) ++depth;
                else key_next = !key_next;
                continue;
            }
            if (in_agents && depth == 2 && text::equal(kind, "MappingStartEvent")) {
                nb::list entries;
                entries.append(nb::dict());
                top[agents_key] = entries;
            }
            if (opens) ++depth;
        }
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return top;
}

/// How the plug-in judged one file: a scenario or not, and what was read of it.
struct Judged {
    bool scenario = false;
    /// (node, document) as the C loader read the file's UTF-8 text, for the validation to take
    /// over; none when the text is not UTF-8 or did not load.
    nb::object parsed = nb::none();
};

/// Reads the file at `path` and judges it by its parsed document; a file that cannot be read is
/// no scenario.
Judged judge_file(nb::handle path) {
    nb::object data;
    try {
        data = path.attr("read_bytes")();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return {};
    }
    if (!nb::isinstance<nb::bytes>(data)) return {};
    nb::bytes bytes = nb::borrow<nb::bytes>(data);
    std::string_view view(bytes.c_str(), bytes.size());
    if (!may_hold_agents(view)) return {};
    nb::handle yaml = module_of(yaml_module);
    nb::object loader = nb::getattr(yaml, "CSafeLoader", yaml.attr("SafeLoader"));
    // The scenario loader's reading: UTF-8 with or without its byte-order mark. Other bytes go to
    // the parser as they are, which reads UTF-16 by its mark and refuses the rest.
    nb::object source = data;
    bool utf8 = true;
    try {
        std::string_view text = view.starts_with("\xEF\xBB\xBF") ? view.substr(3) : view;
        source = nb::bytes(text.data(), text.size()).attr("decode")("utf-8");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        utf8 = false;
    }
    nb::object node, document;
    try {
        nb::object reader = loader(source);
        try {
            node = reader.attr("get_single_node")();
            document = node.is_none() ? nb::none() : reader.attr("construct_document")(node);
        } catch (...) {
            reader.attr("dispose")();
            throw;
        }
        reader.attr("dispose")();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return {plainly_scenario(read_before_error(loader, source))};
    }
    if (!plainly_scenario(document)) return {};
    return {true, utf8 ? nb::object(nb::make_tuple(node, document)) : nb::object(nb::none())};
}

// ---- collection ---------------------------------------------------------------------------------

/// A file whose name ends in ".yaml" or ".yml" and whose parsed document is plainly a scenario.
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

/// The collector's one item. The file is plainly a scenario, so whatever keeps it from loading is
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
    if (!count) lines.append(nb::make_tuple("SKIP", "the scenario has no assertions"));
    // A fault that never fired tested nothing, though the scenario names it.
    for (nb::handle unfired : nb::getattr(summary, "unfired", nb::tuple())) lines.append(nb::make_tuple("WARN", shown(unfired)));
    return lines;
}

/// Skips the running item with `reason`, placed at the item, so that the skip points at the
/// scenario file rather than into pytest.
[[noreturn]] void skip_item(nb::handle reason) {
    try {
        classes::raise(resolved.skip_exception.ptr(), reason);
    } catch (nb::python_error& skip) {
        skip.value().attr("_use_item_location") = nb::bool_(true);
        throw;
    }
}

/// The verdicts of a run scenario as this item's outcome: failed with its FAIL lines and then its
/// SKIP lines (so the first line names the first failure), skipped when nothing was judged (no
/// assertions, or every one skipped), else passed (skips then shown as a warning placed at the
/// scenario file). A fault that never fired is a warning placed there, whatever the outcome.
void report(nb::handle summary, nb::handle path) {
    nb::list failures, skips;
    bool passed = false;
    for (nb::handle line : attr("summary_lines")(summary)) {
        nb::object verdict = line[0];
        if (text::equal(verdict, "FAIL")) failures.append(line[1]);
        else if (text::equal(verdict, "SKIP")) skips.append(line[1]);
        else if (text::equal(verdict, "WARN"))
            attr("_warn_explicit")(line[1], nb::handle(PyExc_UserWarning), text::plain(path), 1);
        else passed = true;
    }
    if (failures.size()) {
        for (nb::handle line : skips) failures.append(line);
        fail(text::join("\n", failures));
    }
    if (!skips.size()) return;
    if (!passed) skip_item(text::join("\n", skips));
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
        // A file the scenario names is a mistake to mend, as `vantrel run` says; only the default
        // agents.py may be absent, for a scenario written before its agents.
        nb::object named = scenario.attr("agents_file");
        if (!e.matches(attr("AgentsFileMissing")) || !text::absent(named)) throw;
        skip_item(text::compose("No agents file found next to {}", {path.attr("name")}));
    }
    nb::object engine;
    try {
        // The collector checked the scenario when it loaded it: only the agents are checked again.
        engine = late(engine_module, "SimulationEngine")(agents, scenario, nb::arg("checked") = true);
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
        "Collect a .yaml or .yml file whose parsed top level is plainly a scenario: a mapping with\n"
        "'agents' entries, or 'agents' beside another scenario key."));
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
        "agent ended, a \"SKIP\" line when every assertion was skipped or there are none, and a\n"
        "\"WARN\" line for each fault that never fired. Identical details are told once with the\n"
        "runs they came from; texts are escaped for a terminal.");
    m.attr("printable") = classes::function<printable>(
        m, "printable", "text",
        "`text` with every character that could move the cursor or reorder text shown as an escape.");
    m.attr("_ESCAPES") = build_escapes();
    escapes = m.attr("_ESCAPES");
    m.attr("_warn_explicit") = classes::import_name("warnings", "warn_explicit");
    nb::list keys;
    for (std::string_view key : scenario_keys) keys.append(text::from(key));
    m.attr("_SCENARIO_KEYS") = nb::tuple(keys);
    m.attr("_PASS_THRESHOLD") = nb::float_(pass_threshold);
    m.attr("_DETAILS_SHOWN") = nb::int_(details_shown);
    m.attr("_PERCENT") = nb::int_(percent_factor);
}
