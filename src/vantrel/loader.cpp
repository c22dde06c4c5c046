// loader.cpp: finds and loads a scenario's agents module, and loads the project files that a
// generated agents module takes the real agents from.
//
// One rule keeps the modules of different projects apart, for agents modules and project files
// alike: while a file runs, its import roots are first on the search path; the modules it brings
// in from those roots are recorded as that project's, and a later load from other roots sets the
// recorded ones aside, so that each project imports its own `helpers.py` or `config.py`.
#include "vantrel/_frame/classes.h"
#include "vantrel/_frame/module.h"
#include "vantrel/_frame/modulecode.h"
#include "vantrel/_frame/notation.h"
#include "vantrel/_frame/text.h"

#include <exception>
#include <string>

namespace {
/// The module, for the names its functions look up when they run.
nb::handle self_module;

/// What the module uses, resolved once at initialisation and held for the life of the process.
struct Resolved {
    /// The interpreter's module, pathlib's Path, the two importlib.util functions.
    nb::handle sys, path_type, spec_from_file_location, module_from_spec;
    /// Serialises loads: each changes the process-wide module table and search path. Re-entrant,
    /// because an agents module loads project files while it runs.
    nb::handle load_lock;
    /// Project modules that loads brought in: name -> the import root they came from.
    nb::handle project_modules;
    /// The import roots of the loads running now, innermost last.
    nb::handle active_roots;
    /// `os.sep`, `collections.abc.Mapping`, `warnings.warn`, `hashlib.sha256`, `importlib.import_module`.
    nb::handle separator, mapping_type, warn, sha256, import_module;
} resolved;

/// A function of `vantrel.failures`, which tells the user's errors and knows where the user's own
/// code lies; imported on use, since only loads need it and every pytest run imports this module.
nb::object failures(const char* name) { return nb::module_::import_("vantrel.failures").attr(name); }

/// How many lines of an error's text a report shows, so that it stays within a screen.
constexpr size_t lines_shown = 12;
/// The name every agents module runs under, so code behind a main-program guard stays out.
constexpr const char* agents_module_name = "_vantrel_agents";
/// The attribute that marks an agent object as a placeholder; its value says why.
constexpr const char* placeholder_mark = "vantrel_placeholder";
/// Files whose presence marks the folder a project is installed from.
constexpr const char* project_markers[] = {"pyproject.toml", "setup.cfg", "setup.py"};

nb::object attr(const char* name) { return self_module.attr(name); }

/// Holds `value` for the life of the process.
nb::handle keep(nb::object value) { return value.release(); }

nb::object path_of(nb::handle value) { return nb::borrow(resolved.path_type)(value); }

// ---- one project's modules, kept apart from another's -------------------------------------------

/// True when the text `file` lies in the folder `folder` (a text ending in the path separator).
bool inside(nb::handle file, nb::handle folder) { return text::is_text(file) && text::starts_with(file, folder); }

/// The folder as a prefix of the paths of the files in it.
nb::str as_prefix(nb::handle folder) { return text::concat({folder, resolved.separator}); }

nb::object file_of(nb::handle module) { return nb::getattr(module, "__file__", nb::none()); }

/// True for a module file that is the project's own source: Python source, outside the standard
/// library and the installed packages. A project's `.venv` often lies inside its folder, and an
/// installed package set aside and imported again (numpy, say) cannot load its extension twice.
bool project_source(nb::handle file) {
    if (!text::is_text(file) || !nb::bool_(file.attr("endswith")(".py"))) return false;
    return !nb::bool_(failures("installed")(file));
}

/// A fresh load lock in a child process: a fork while another thread held the lock leaves the
/// child's copy held by a thread the child does not have. A load that forked keeps its own lock:
/// the forking thread holds it in the child too.
nb::object renew_load_lock(classes::Args) {
    nb::handle old = resolved.load_lock;
    if (nb::bool_(old.attr("_is_owned")())) return nb::none();
    resolved.load_lock = keep(classes::import_name("threading", "RLock")());
    nb::steal(old);  // the old lock is dropped with the parent's state
    return nb::none();
}

/// Holds the load lock for its lifetime.
class Locked {
  public:
    Locked() { resolved.load_lock.attr("acquire")(); }
    ~Locked() {
        try {
            resolved.load_lock.attr("release")();
        } catch (nb::python_error& e) {
            e.restore();
            PyErr_WriteUnraisable(resolved.load_lock.ptr());
        }
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

/// One load's import roots, first on the search path while the load runs (see the file's head).
class Scope {
  public:
    explicit Scope(nb::list roots) : roots_(roots) {}

    void enter() {
        nb::object table = resolved.sys.attr("modules");
        nb::set active;
        for (nb::handle root : roots_) active.add(root);
        for (nb::handle root : nb::borrow<nb::list>(resolved.active_roots)) active.add(root);
        nb::dict known = nb::borrow<nb::dict>(resolved.project_modules);
        for (nb::handle pair : nb::list(known.attr("items")())) {
            nb::object name = pair[0], root = pair[1];
            if (active.contains(root)) continue;
            nb::object loaded = table.attr("get")(name);
            if (!loaded.is_none() && inside(file_of(loaded), as_prefix(root))) table.attr("pop")(name, nb::none());
            known.attr("pop")(name, nb::none());
        }
        before_ = nb::set(table);
        nb::object search = resolved.sys.attr("path");
        for (size_t i = roots_.size(); i-- > 0;) search.attr("insert")(0, roots_[i]);
        entered_ = true;
        nb::borrow<nb::list>(resolved.active_roots).extend(roots_);
    }

    /// Takes the roots off the search path again and records the project modules the load brought in.
    void leave() {
        if (!entered_) return;
        entered_ = false;
        nb::object search = resolved.sys.attr("path");
        for (nb::handle root : roots_) {
            nb::list entries(search);
            for (size_t i = 0; i < entries.size(); ++i) {
                nb::object item = entries[i];
                if (item.is(root)) {
                    search.attr("pop")(i);
                    break;
                }
            }
        }
        nb::list active = nb::borrow<nb::list>(resolved.active_roots);
        for (size_t i = 0; i < roots_.size() && active.size(); ++i) active.attr("pop")();
        nb::object table = resolved.sys.attr("modules");
        nb::dict known = nb::borrow<nb::dict>(resolved.project_modules);
        for (nb::handle name : nb::list(table)) {
            if (before_.contains(name) || known.contains(name)) continue;
            nb::object file = file_of(table.attr("get")(name));
            if (!project_source(file)) continue;
            for (nb::handle root : roots_) {
                if (!inside(file, as_prefix(root))) continue;
                known[name] = root;
                break;
            }
        }
    }

  private:
    nb::list roots_;
    nb::set before_;
    bool entered_ = false;
};

/// Runs `module` from its spec inside `scope`, with `name` in the module table while it runs;
/// on failure the table gets back what it held under `name`. What the file raises passes through.
void run_in(Scope& scope, nb::handle spec, nb::handle module, const char* name) {
    nb::object table = resolved.sys.attr("modules");
    Locked locked;
    std::exception_ptr failure;
    nb::object previous;
    try {
        scope.enter();
        previous = table.attr("get")(name);
        table[name] = module;
        modulecode::run(spec, module);
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        if (previous.is_valid() && failure) {
            if (previous.is_none()) table.attr("pop")(name, nb::none());
            else table[name] = previous;
        }
        scope.leave();
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
}

// ---- agents modules -----------------------------------------------------------------------------

/// A new module from the file at `path` under `name`; ImportError when there is no loader for it.
std::pair<nb::object, nb::object> module_for(const char* name, nb::handle path) {
    nb::object spec = nb::borrow(resolved.spec_from_file_location)(name, path);
    if (spec.is_none() || spec.attr("loader").is_none())
        classes::raise(PyExc_ImportError, text::compose("Cannot load: {}", {path}));
    return {spec, nb::borrow(resolved.module_from_spec)(spec)};
}

/// Executes the agents file at `agents_path` as a new module and returns it: its folder first on
/// the search path, and itself in the module table under its name (dataclasses and type-hint
/// lookups need that) from then on.
nb::object execute(nb::handle agents_path) {
    auto [spec, module] = module_for(agents_module_name, agents_path);
    nb::list roots;
    roots.append(text::plain(path_of(agents_path).attr("parent").attr("absolute")()));
    Scope scope(roots);
    run_in(scope, spec, module, agents_module_name);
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

/// " (file:line)" for the innermost place in the user's own files where `error` arose, or "":
/// the rule and form that place an agent's failure in a run.
nb::str user_location(nb::handle error) {
    nb::object place = failures("error_where")(error);
    if (place.is_none()) return nb::str("");
    return text::compose(" ({})", {place});
}

/// "Type: text" of an error raised by user code, as a run tells an agent's failure.
nb::str error_text(nb::handle error) { return nb::borrow<nb::str>(failures("error_text")(error)); }

/// `error_text`, cut to a few lines so that a report stays short.
nb::str described(nb::handle error) {
    nb::str words = error_text(error);
    nb::list lines = nb::borrow<nb::list>(words.attr("splitlines")());
    if (lines.size() <= lines_shown) return words;
    nb::object cut = nb::object(lines)[nb::slice(nb::none(), nb::int_(lines_shown), nb::none())];
    return text::compose("{}\n... ({} more lines)", {text::join("\n", cut), nb::int_(lines.size() - lines_shown)});
}

/// The user's code failed while its agents were being taken: one line naming the agents file,
/// what was being done and the error, placed in the user's code.
[[noreturn]] void refuse(nb::python_error& e, nb::handle agents_path, nb::handle doing) {
    if (e.matches(PyExc_KeyboardInterrupt)) throw;
    nb::str message = text::compose("The agents module {} raised {}: {}{}",
                                    {agents_path, doing, described(e.value()), user_location(e.value())});
    classes::raise_from(e, attr("AgentsModuleError"), message);
}

/// The agent objects the scenario declares, in its order. A declared agent the module does not
/// provide would leave the run judging fewer agents than the scenario names, so it fails instead.
/// Each agent's name is read and compared here once, so a name that raises is the user's error.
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
        nb::object agent;
        try {
            if (!nb::bool_(agents.attr("__contains__")(name))) {
                missing.append(name);
                continue;
            }
            agent = nb::borrow(agents)[name];
        } catch (nb::python_error& e) {
            refuse(e, agents_path, text::compose("looking up the agent {} in its 'agents' mapping",
                                                 {nb::repr(name)}));
        }
        try {
            nb::object own;
            try {
                own = agent.attr("name");
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_AttributeError)) throw;  // no name at all: the engine says what to add
            }
            if (own.is_valid() && text::is_text(own)) (void)own.equal(name);
        } catch (nb::python_error& e) {
            refuse(e, agents_path, text::compose("reading or comparing the name of the agent {}",
                                                 {nb::repr(name)}));
        }
        chosen.append(agent);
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
    nb::object scenario_path = path_of(a[1]);
    nb::object agents_file = scenario.attr("agents_file");
    nb::object agents_path =
        scenario_path.attr("parent") / (nb::bool_(agents_file) ? agents_file : nb::object(nb::str("agents.py")));
    if (!nb::bool_(agents_path.attr("exists")()))
        classes::raise(attr("AgentsFileMissing").ptr(),
                       text::compose("No agents file for scenario {}: {} does not exist (put agents.py beside the "
                                     "scenario or name one with agents_file)",
                                     {nb::repr(scenario.attr("name")), agents_path}));
    // Reading anything but a regular file (a named pipe, a device) could block for ever.
    if (!nb::bool_(agents_path.attr("is_file")()))
        classes::raise(attr("AgentsModuleError").ptr(),
                       text::compose("Cannot load agents module {}: it is not a regular file; name a Python file in "
                                     "agents_file", {agents_path}));
    nb::object module;
    try {
        module = execute(agents_path);
    } catch (nb::python_error& e) {
        // A module that exits or raises while it loads, whatever it raises, fails this scenario,
        // not the session; only an interrupt stops everything.
        if (e.matches(PyExc_KeyboardInterrupt)) throw;
        nb::str message = text::compose("Cannot load agents module {}: {}{}",
                                        {agents_path, described(e.value()), user_location(e.value())});
        classes::raise_from(e, attr("AgentsModuleError"), message);
    }
    if (!nb::hasattr(module, "agents"))
        classes::raise(attr("AgentsModuleError").ptr(),
                       text::compose("Cannot load agents module {}: AttributeError: '{}' must define a top-level "
                                     "'agents' dict.", {agents_path, agents_path}));
    return select_agents(module.attr("agents"), scenario, agents_path);
}

// ---- project files, for generated agents modules --------------------------------------------------

/// True when `path / name` is a regular file.
bool has_file(nb::handle folder, const char* name) {
    return nb::cast<bool>(nb::bool_((nb::borrow(folder) / nb::str(name)).attr("is_file")()));
}

/// A dict of our own holding the entries of the mapping `mapping`, so walking it runs no code of the caller's.
nb::dict copied(nb::handle mapping) {
    nb::dict own;
    own.attr("update")(mapping);
    return own;
}

/// Where a project file is imported from, as the project itself is installed.
struct Roots {
    /// The search path entries, most particular first: the file's own folder (its siblings), the
    /// top of the package it sits in, the folder the project is installed from.
    nb::list folders;
    /// The package the file belongs to, as dotted names from its import root (for relative imports).
    nb::list package;
};

/// True when every entry of `names` is an identifier, so the dotted name they make is importable.
bool identifiers(const nb::list& names) {
    for (nb::handle name : names)
        if (!nb::bool_(name.attr("isidentifier")())) return false;
    return true;
}

Roots roots_of(nb::handle file) {
    Roots found;
    nb::object folder = file.attr("parent");
    // The top of the package: the nearest folder up that is no package itself.
    nb::object top = folder;
    nb::list by_init;
    while (has_file(top, "__init__.py")) {
        by_init.insert(0, top.attr("name"));
        nb::object up = top.attr("parent");
        if (up.equal(top)) break;
        top = up;
    }
    // The folder the project is installed from: the nearest one up, and no package, with a project
    // file; its `src` when the file lies there (the src layout).
    nb::object installed = nb::none();
    for (nb::object at = folder;;) {
        // A package's own `setup.py` (a module of the package) marks no project: the project is
        // installed from above its packages.
        bool marked = false;
        if (!has_file(at, "__init__.py"))
            for (const char* marker : project_markers) marked = marked || has_file(at, marker);
        if (marked) {
            nb::object src = at / nb::str("src");
            installed = inside(text::plain(file), as_prefix(text::plain(src))) ? src : at;
            break;
        }
        nb::object up = at.attr("parent");
        if (up.equal(at)) break;
        at = up;
    }
    nb::set seen;
    for (nb::handle candidate : {nb::handle(folder), nb::handle(top), nb::handle(installed)}) {
        if (candidate.is_none()) continue;
        nb::str entry = text::plain(candidate);
        if (seen.contains(entry)) continue;
        seen.add(entry);
        found.folders.append(entry);
    }
    found.package = by_init;
    if (!installed.is_none()) {
        nb::object relative = folder.attr("relative_to")(installed);
        nb::list parts(nb::handle(nb::object(relative.attr("parts"))));
        if (identifiers(parts)) found.package = parts;
    }
    return found;
}

/// The project file `path` (relative to the folder `here`) run as a module of its own name, once
/// per process. For a graph file (`graph`), an error other than an import error while it runs is
/// a warning: the node functions it defined before the error still serve.
nb::object load_project_file(nb::handle here, nb::handle path, bool graph) {
    nb::object file = (nb::borrow(here) / nb::borrow(path)).attr("resolve")();
    if (!nb::bool_(file.attr("is_file")()))
        classes::raise(PyExc_ImportError,
                       text::compose(nb::bool_(file.attr("exists")())
                                         ? "{} is not a regular file"
                                         : "{} is not there: run vantrel init again after moving the project",
                                     {file}));
    Roots roots = roots_of(file);
    nb::str whole = text::plain(file);
    if (!resolved.sha256.is_valid()) {
        // Loaded at the first project file, so a run of an agents module alone loads neither. The
        // interpreter's own SHA-256 gives hashlib's digest without loading OpenSSL's library, three
        // megabytes of every run's memory for one name per project file; hashlib where it is not built.
        try {
            resolved.sha256 = keep(classes::import_name("_sha2", "sha256"));
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_ImportError)) throw;
            resolved.sha256 = keep(classes::import_name("hashlib", "sha256"));
        }
    }
    nb::object digest =
        nb::borrow(resolved.sha256)(whole.attr("encode")("utf-8", "surrogatepass")).attr("hexdigest")();
    nb::str leaf = text::concat({text::from("_vantrel_"), digest[nb::slice(nb::none(), nb::int_(16), nb::none())]});
    nb::list parts(nb::handle(roots.package));  // a copy: the leaf is added to it
    parts.append(leaf);
    nb::str name = text::join(".", parts);
    nb::object table = resolved.sys.attr("modules");
    nb::object known = table.attr("get")(name);
    if (!known.is_none()) return known;
    auto [spec, module] = module_for(name.c_str(), file);
    Scope scope(roots.folders);
    try {
        run_in(scope, spec, module, name.c_str());
    } catch (nb::python_error& e) {
        if (!graph || !e.matches(PyExc_Exception) || e.matches(PyExc_ImportError)) throw;
        nb::str message = text::compose("{}: graph setup failed during import (node functions may still work): {}",
                                        {file.attr("name"), nb::repr(e.value())});
        nb::borrow(resolved.warn)(message, nb::handle(PyExc_UserWarning), nb::arg("stacklevel") = 1);
    }
    return module;
}

/// A framework whose agents a generated agents module reaches: the module a project imports it
/// by, the package to install, and the adapter that wraps its agents.
struct Framework {
    std::string_view word, top_module, pip_name, adapter_module, adapter_class;
    /// Its files build graphs: an error while one runs leaves the node functions defined before it.
    bool graph;
    /// Its agents may be built by the methods of crew classes.
    bool crews;
};
constexpr Framework frameworks[] = {
    {"crewai", "crewai", "crewai", "vantrel.adapters.crewai", "CrewAIAgent", false, true},
    {"langgraph", "langgraph", "langgraph", "vantrel.adapters.langgraph", "LangGraphNodeAgent", true, false},
    // AG2 publishes the `autogen` module as "ag2".
    {"autogen", "autogen", "ag2", "vantrel.adapters.autogen", "AutoGenAgent", false, false},
};

const Framework* framework_of(nb::handle word) {
    for (const Framework& f : frameworks)
        if (text::equal(word, f.word)) return &f;
    return nullptr;
}

/// An error a project raises while it loads that makes its agents placeholders: any ordinary
/// error, and an exit (a script that stops when a key is unset); never an interrupt.
bool falls_back(nb::python_error& e) { return e.matches(PyExc_Exception) || e.matches(PyExc_SystemExit); }

/// What loading one project file gave: its module, or the error that stopped it.
struct Loaded {
    nb::object module, error;
};

/// The graphs `module` holds at its top level, in the order it defines them: each `StateGraph`
/// builder, and the builder of each compiled graph, once each; none without LangGraph.
nb::list top_level_graphs(nb::handle module) {
    nb::list graphs;
    nb::object builder_type, compiled_type;
    try {
        builder_type = classes::import_name("langgraph.graph.state", "StateGraph");
        compiled_type = classes::import_name("langgraph.graph.state", "CompiledStateGraph");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return graphs;
    }
    for (nb::handle value : nb::list(copied(module.attr("__dict__")).attr("values")())) {
        nb::object graph;
        try {
            if (nb::isinstance(value, builder_type)) graph = nb::borrow(value);
            else if (nb::isinstance(value, compiled_type)) graph = value.attr("builder");
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            continue;
        }
        if (!graph.is_valid() || !nb::isinstance(graph, builder_type)) continue;
        bool known = false;
        for (nb::handle seen : graphs) known = known || seen.is(graph);
        if (!known) graphs.append(graph);
    }
    return graphs;
}

/// The plain function a graph node runs (its own, or its own coroutine function), or None when
/// it runs something else: a `ToolNode`, a subgraph, a bound method.
nb::object held_function(nb::handle spec) {
    nb::object runnable = nb::getattr(spec, "runnable", nb::none());
    for (const char* which : {"func", "afunc"}) {
        nb::object held = nb::getattr(runnable, which, nb::none());
        if (PyFunction_Check(held.ptr())) return held;
    }
    return nb::none();
}

/// What a node a graph adds runs, for a person: "a ToolNode", "a bound method".
nb::str node_kind(nb::handle spec) {
    nb::object runnable = nb::getattr(spec, "runnable", nb::none());
    nb::object kind = runnable.type().attr("__name__");
    if (!text::equal(kind, "RunnableCallable")) return text::compose("a {}", {kind});
    // A callable LangGraph wrapped itself: say what it wraps.
    nb::object held = nb::getattr(runnable, "func", nb::none());
    if (held.is_none()) held = nb::getattr(runnable, "afunc", nb::none());
    if (PyMethod_Check(held.ptr())) return nb::str("a bound method");
    return text::compose("a {}", {held.type().attr("__name__")});
}

/// The node function `variable` as the module's top-level graphs hold it: the function of that
/// name the first graph runs (the one the graph was built with, even when the file defines the
/// name again later). A node of that name that runs no function is no function to bind: an
/// ImportError says what it is. An invalid handle when no top-level graph has either.
nb::object graph_held(nb::handle module, nb::handle file, nb::handle variable) {
    nb::list graphs = top_level_graphs(module);
    for (nb::handle graph : graphs)
        for (auto [name, spec] : copied(graph.attr("nodes"))) {
            nb::object held = held_function(spec);
            if (!held.is_none() && text::equal(nb::getattr(held, "__name__", nb::none()), variable)) return held;
        }
    for (nb::handle graph : graphs) {
        nb::dict nodes = copied(graph.attr("nodes"));
        if (nodes.contains(variable) && held_function(nodes[variable]).is_none())
            classes::raise(PyExc_ImportError,
                           text::compose("{}: its graph adds the node {} as {}, not as a function; name a node "
                                         "function for it in REAL_AGENTS to run one",
                                         {file, nb::repr(variable), node_kind(nodes[variable])}));
    }
    return nb::object();
}

/// The statement kinds that hold other statements, as a person names the block: a name made in
/// one of them is not made at the top level, or not always.
constexpr std::pair<const char*, const char*> blocks[] = {
    {"FunctionDef", "the function"}, {"AsyncFunctionDef", "the function"}, {"ClassDef", "the class"},
    {"If", "an `if` block"}, {"For", "a `for` loop"}, {"AsyncFor", "a `for` loop"}, {"While", "a `while` loop"},
    {"With", "a `with` block"}, {"AsyncWith", "a `with` block"}, {"Try", "a `try` block"},
    {"TryStar", "a `try` block"}, {"Match", "a `match` block"},
};

/// True when the assignment-like statement `node` binds the plain name `variable`.
bool binds(nb::handle node, nb::handle variable) {
    nb::list targets;
    nb::object kind = node.type().attr("__name__");
    if (text::equal(kind, "Assign")) targets = nb::list(node.attr("targets"));
    else if (text::equal(kind, "AnnAssign") || text::equal(kind, "AugAssign")) targets.append(node.attr("target"));
    for (size_t i = 0; i < targets.size(); ++i) {
        nb::object target = targets[i];
        nb::object target_kind = target.type().attr("__name__");
        if (text::equal(target_kind, "Name") && text::equal(target.attr("id"), variable)) return true;
        if (text::equal(target_kind, "Tuple") || text::equal(target_kind, "List"))
            for (nb::handle element : target.attr("elts")) targets.append(element);
    }
    return false;
}

/// Where, below `node`, the first statement binding `variable` stands: the innermost block
/// holding it ("the function main (line 12)", "an `if` block (line 30)"), `block` when it stands
/// directly below `node`; None when no statement binds it.
nb::object made_in(nb::handle node, nb::handle variable, nb::handle block, nb::handle iter_children) {
    for (nb::handle child : nb::borrow(iter_children)(node)) {
        if (binds(child, variable)) return nb::borrow(block);
        nb::object kind = child.type().attr("__name__");
        nb::object inner = nb::borrow(block);
        for (auto [name, words] : blocks) {
            if (!text::equal(kind, name)) continue;
            nb::object own = nb::getattr(child, "name", nb::none());
            inner = text::is_text(own) ? text::compose("{} {} (line {})", {text::from(words), own, child.attr("lineno")})
                                       : text::compose("{} (line {})", {text::from(words), child.attr("lineno")});
            break;
        }
        nb::object found = made_in(child, variable, inner, iter_children);
        if (!found.is_none()) return found;
    }
    return nb::none();
}

/// Why the project file at `path` (`file` as agents.py names it) has no `variable` at its top
/// level when it makes one elsewhere:
/// where it makes it, and what to do; None when that cannot be told (the file unreadable, no such
/// statement, or one at the top level that did not run).
nb::object made_elsewhere(nb::handle path, nb::handle file, nb::handle variable) {
    nb::object found;
    try {
        nb::module_ ast = nb::module_::import_("ast");
        nb::object source = path_of(path).attr("read_text")(nb::arg("encoding") = "utf-8",
                                                            nb::arg("errors") = "replace");
        found = made_in(ast.attr("parse")(source), variable, nb::str(""), ast.attr("iter_child_nodes"));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::none();
    }
    if (found.is_none() || !nb::bool_(found)) return nb::none();
    bool callable = nb::cast<bool>(found.attr("startswith")(nb::make_tuple("the function", "the class")));
    return text::compose(callable ? "{} makes {} inside {}, which agents.py cannot reach: make it at the top level"
                                  : "{} makes {} inside {}, which did not run when agents.py loaded the file (it "
                                    "loads it under a name of its own, so a main-program guard is false): make it "
                                    "at the top level",
                         {file, nb::repr(variable), found});
}

/// The object that the `occurrence`-th agent entry naming `variable` in this file stands for:
/// the file's top-level object of that name, then what the method of that name of each crew class
/// builds, in the order the file defines them (two crew classes may each have a `researcher`).
nb::object reach(const Framework& f, nb::handle module, nb::handle file, nb::handle variable, size_t occurrence,
                 nb::dict& crews) {
    if (f.graph) {
        nb::object held = graph_held(module, file, variable);
        if (held.is_valid()) return held;
    }
    nb::dict members = copied(module.attr("__dict__"));
    nb::list candidates;
    if (members.contains(variable)) candidates.append(nb::make_tuple(nb::none(), members[variable]));
    if (f.crews)
        for (nb::handle value : nb::list(members.attr("values")()))
            if (PyType_Check(value.ptr()) && nb::bool_(nb::getattr(value, "is_crew_class", nb::bool_(false))) &&
                nb::hasattr(value, variable))
                candidates.append(nb::make_tuple(value, nb::none()));
    if (occurrence >= candidates.size()) {
        nb::handle where = file;
        if (candidates.size())
            classes::raise(PyExc_ImportError, text::compose("{} defines {} {} but this is entry {} naming it",
                                                            {where, nb::int_(candidates.size()), nb::repr(variable),
                                                             nb::int_(occurrence + 1)}));
        nb::object made = f.graph ? nb::none() : made_elsewhere(file_of(module), where, variable);
        if (!made.is_none()) classes::raise(PyExc_ImportError, made);
        // A graph's node taken by its own name was most often added as no function at all.
        classes::raise(PyExc_ImportError,
                       text::compose(f.crews   ? "{} defines no {} at its top level, nor a crew class with such a method"
                                     : f.graph ? "{} defines no {} at its top level: a node added as a ToolNode, a "
                                                 "subgraph or a method has no function of its name; name the node's "
                                                 "function in REAL_AGENTS"
                                               : "{} defines no {} at its top level (one made inside a function cannot "
                                                 "be reached from agents.py)",
                                     {where, nb::repr(variable)}));
    }
    nb::object chosen = candidates[occurrence];
    nb::object crew = chosen[0];
    if (crew.is_none()) return chosen[1];
    if (!crews.contains(crew)) crews[crew] = crew();
    return crews[crew].attr(variable)();
}

/// "the real agents" texts of the fallback warning: one part per reason, naming its agents unless
/// every agent fell back for it.
nb::str fallback_warning(const Framework* f, nb::dict& reasons, nb::dict& errors, size_t agents) {
    nb::dict by_reason;  // reason -> names
    for (auto [name, reason] : reasons) {
        if (!by_reason.contains(reason)) by_reason[reason] = nb::list();
        nb::borrow<nb::list>(by_reason[reason]).append(name);
    }
    bool all = by_reason.size() == 1 && reasons.size() == agents;
    nb::list parts;
    for (auto [reason, names] : by_reason) {
        if (all) parts.append(text::compose("({})", {reason}));
        else parts.append(text::compose("for {} ({})", {text::join(", ", names), reason}));
    }
    nb::str message = text::compose("Could not import real agents {}. Falling back to placeholder agents{}.",
                                    {text::join("; ", parts), text::from(all ? "" : " for them")});
    if (!f) return message;
    // Only the framework's own top module missing calls for installing it: a name or submodule
    // that an installed framework lacks (`from crewai import Newer`) is no such reason.
    for (auto [name, error] : errors) {
        if (!nb::isinstance(error, nb::handle(PyExc_ModuleNotFoundError))) continue;
        nb::object missing = nb::getattr(error, "name", nb::none());
        if (text::equal(missing, f->top_module))
            return text::concat({message, text::from("\n  To fix: pip install " + std::string(f->pip_name))});
    }
    return message;
}

/// Marks `placeholder` as standing in for the agent `name`, for the reason given.
nb::object marked(nb::handle name, nb::handle placeholder, nb::handle reason, nb::handle agents_file) {
    if (!placeholder.is_valid())
        classes::raise(PyExc_ImportError,
                       text::compose("{}: agent {} has no placeholder in PLACEHOLDERS, and its real agent could not "
                                     "be loaded: {}", {agents_file, nb::repr(name), reason}));
    nb::setattr(placeholder, placeholder_mark, reason);
    return nb::borrow(placeholder);
}

nb::object load_real_agents(classes::Args a) {
    nb::handle agents_file = a[0], framework = a[1];
    nb::dict real = copied(a[2]), placeholders = copied(a[3]);
    bool use_real = a[4].is_none() || nb::bool_(a[4]);
    nb::object own = path_of(agents_file);
    nb::object here = own.attr("resolve")().attr("parent");
    nb::dict agents, reasons, errors;
    if (!use_real) {
        nb::str reason = text::compose("USE_REAL_AGENTS is False in {}", {own.attr("name")});
        for (auto [name, placeholder] : placeholders) agents[name] = marked(name, placeholder, reason, agents_file);
        return agents;
    }
    const Framework* f = framework_of(framework);
    nb::dict files, crews, seen;
    nb::object adapter;
    for (auto [name, entry] : real) {
        try {
            if (!f)
                classes::raise(PyExc_ImportError,
                               text::compose("vantrel has no adapter for the framework {}", {nb::repr(framework)}));
            // A text in place of (file, name): the agent has no real one to run, for the reason it gives.
            if (text::is_text(entry)) {
                reasons[name] = nb::borrow(entry);
                continue;
            }
            nb::object file = entry[0], variable = entry[1];
            if (!files.contains(file)) {
                Loaded loaded;
                try {
                    loaded.module = load_project_file(here, file, f->graph);
                } catch (nb::python_error& e) {
                    if (!falls_back(e)) throw;
                    loaded.error = nb::borrow(e.value());
                }
                files[file] = nb::make_tuple(loaded.module.is_valid() ? loaded.module : nb::none(),
                                             loaded.error.is_valid() ? loaded.error : nb::none());
            }
            nb::object loaded = files[file];
            if (!loaded[1].is_none()) {
                errors[name] = loaded[1];
                continue;
            }
            nb::object key = nb::make_tuple(file, variable);
            size_t occurrence = seen.contains(key) ? nb::cast<size_t>(seen[key]) : 0;
            seen[key] = nb::int_(occurrence + 1);
            nb::object found = reach(*f, loaded[0], file, variable, occurrence, crews);
            if (!adapter.is_valid())
                adapter = nb::getattr(nb::borrow(resolved.import_module)(text::from(f->adapter_module)),
                                      text::from(f->adapter_class));
            agents[name] = adapter(name, found);
        } catch (nb::python_error& e) {
            if (!falls_back(e)) throw;
            errors[name] = nb::borrow(e.value());
        }
    }
    for (auto [name, error] : errors) reasons[name] = error_text(error);
    for (auto [name, reason] : reasons) {
        nb::handle placeholder = placeholders.contains(name) ? placeholders[name] : nb::handle();
        agents[name] = marked(name, placeholder, reason, agents_file);
    }
    // Placeholders of agents that REAL_AGENTS does not name stand in for them too.
    for (auto [name, placeholder] : placeholders) {
        if (real.contains(name)) continue;
        nb::str reason = text::compose("{} names no real agent {} in REAL_AGENTS", {own.attr("name"), nb::repr(name)});
        reasons[name] = reason;
        agents[name] = marked(name, placeholder, reason, agents_file);
    }
    // In the order the agents are listed, real or not.
    nb::dict ordered;
    for (auto [name, entry] : real) ordered[name] = agents[name];
    for (auto [name, placeholder] : placeholders)
        if (!ordered.contains(name)) ordered[name] = agents[name];
    if (reasons.size()) {
        nb::str message = fallback_warning(f, reasons, errors, ordered.size());
        nb::borrow(resolved.warn)(message, nb::handle(PyExc_UserWarning), nb::arg("stacklevel") = 1);
    }
    return ordered;
}

/// The package to install for a framework word: the word itself when it names no known framework.
nb::object pip_name(classes::Args a) {
    const Framework* f = framework_of(a[0]);
    return f ? nb::object(text::from(f->pip_name)) : nb::borrow(a[0]);
}

/// Why `agent` is a placeholder, or None for an agent of the project's own.
nb::object placeholder_reason(classes::Args a) {
    try {
        nb::object reason = nb::getattr(a[0], placeholder_mark, nb::none());
        return text::is_text(reason) ? reason : nb::none();
    } catch (nb::python_error& e) {
        // An agent whose attribute lookup raises is the engine's to report, not a placeholder.
        if (!e.matches(PyExc_Exception)) throw;
        return nb::none();
    }
}
}  // namespace

VANTREL_MODULE(loader, m) {
    self_module = m;
    m.attr("__doc__") =
        "Loads a scenario's agents module, and the project files a generated agents module takes its\n"
        "real agents from, each project's modules kept apart from another's.";
    nb::module_ util = nb::module_::import_("importlib.util");
    nb::object sys = nb::module_::import_("sys");
    resolved.sys = keep(sys);
    resolved.path_type = keep(classes::import_name("pathlib", "Path"));
    resolved.spec_from_file_location = keep(util.attr("spec_from_file_location"));
    resolved.module_from_spec = keep(util.attr("module_from_spec"));
    resolved.load_lock = keep(classes::import_name("threading", "RLock")());
    classes::import_name("os", "register_at_fork")(
        nb::arg("after_in_child") = classes::function<renew_load_lock>(m, "_renew_load_lock", ""));
    resolved.project_modules = keep(nb::dict());
    resolved.active_roots = keep(nb::list());
    resolved.separator = keep(classes::import_name("os", "sep"));
    resolved.mapping_type = keep(classes::import_name("collections.abc", "Mapping"));
    resolved.warn = keep(classes::import_name("warnings", "warn"));
    resolved.import_module = keep(classes::import_name("importlib", "import_module"));
    modulecode::prepare();

    nb::object setup_error = classes::define(
        m, "ScenarioSetupError", PyExc_Exception,
        "Raised when a scenario cannot run as configured; its message says what to change.", classes::Members{});
    nb::object agents_error = classes::define(
        m, "AgentsModuleError", setup_error,
        "Raised when a scenario's agents module cannot be loaded or lacks the scenario's agents.",
        classes::Members{});
    classes::define(m, "AgentsFileMissing", agents_error, "Raised when a scenario's agents file does not exist.",
                    classes::Members{});
    m.attr("load_agents") = classes::function<load_agents>(
        m, "load_agents", "scenario, scenario_path",
        "The agent objects a scenario declares, in its order, from its agents module: the scenario's\n"
        "agents_file beside the scenario file, else agents.py there. Raises AgentsFileMissing when\n"
        "that file does not exist and AgentsModuleError when it fails to load or lacks an agent.");
    m.attr("load_agents_module") = classes::function<load_agents_module>(
        m, "load_agents_module", "agents_path",
        "Execute the agents module at `agents_path` afresh and return its top-level 'agents' dict,\n"
        "for a caller that builds its own runs. `load_agents`, which `vantrel run` and the pytest\n"
        "plug-in call, loads through the same code but not through this name: replacing this\n"
        "function changes neither.");
    m.attr("load_real_agents") = classes::function<load_real_agents>(
        m, "load_real_agents", "agents_file, framework, real_agents, placeholders, use_real=True",
        "The agents of a generated agents module: for each name of `real_agents` ((file, name in that\n"
        "file), the file taken from the folder of `agents_file`) the project's agent in its framework's\n"
        "adapter, else its entry of `placeholders` marked with the reason; one warning names the\n"
        "agents that fell back and why. With `use_real` false, every agent is its placeholder.");
    m.attr("pip_name") = classes::function<pip_name>(m, "pip_name", "framework",
                                                     "The package to install for a framework.");
    m.attr("placeholder_reason") = classes::function<placeholder_reason>(
        m, "placeholder_reason", "agent",
        "Why `agent` is a placeholder standing in for a project's agent, or None when it is not one.");
}
