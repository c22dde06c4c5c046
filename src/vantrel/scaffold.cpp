// scaffold.cpp: turns a scan result into a starter scenario.yaml and an agents.py that runs it.
//
// Every value taken from the scanned project (names, roles, paths, the framework word) reaches
// the files through sourcetext: YAML scalars quoted where a reader would take them for something
// else, Python literals fully escaped, comments kept on their line. Ordinary names come out bare,
// so a plain project gets the plain file.
#include <algorithm>
#include <string>
#include <vector>

#include "vantrel/_frame/classes.h"
#include "vantrel/_frame/module.h"
#include "vantrel/_frame/sourcetext.h"
#include "vantrel/_frame/text.h"

namespace {
namespace st = sourcetext;

/// The rule that frames both files' headers: "# " and 76 "=".
constexpr std::string_view rule = "# ============================================================================";

/// Fewest turns simulated; each agent adds this many more.
constexpr long fewest_turns = 12, turns_per_agent = 4;
/// Characters of a role kept in the scenario file.
constexpr Py_ssize_t role_kept = 100;
/// Agent counts from which the step-repetition and the message-quality checks are chosen.
constexpr size_t loopecho_from = 3, talkgrade_from = 2;
/// Detected edges that become handoff flows.
constexpr size_t flows_kept = 3;
/// The placeholder the user replaces with the data an edge should carry.
constexpr std::string_view expected_data = "<expected-data>";

/// The framework whose nodes may be added under their function's own name.
constexpr std::string_view langgraph = "langgraph";

/// What the generators call of the standard library, looked up when the module is initialised
/// and only read afterwards, so no call imports or waits on an initialisation guard.
struct Library {
    PyObject *Path, *realpath, *relpath, *split, *join, *islink;
};
Library library{};

using Lines = std::vector<std::string>;

/// The lines joined by newlines, with no newline after the last.
std::string joined(const Lines& lines, std::string_view separator = "\n") {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += separator;
        out += lines[i];
    }
    return out;
}

/// The turns of a scenario with `n` agents: also the convergence limit and the placeholders' turn count.
long total_turns(size_t n) { return std::max(fewest_turns, turns_per_agent * static_cast<long>(n)); }

/// A snapshot of the sequence `items`, so reading it runs no code that could change it under us.
nb::list snapshot(nb::handle items) { return nb::list(items); }

/// The text form of `s`, each lone surrogate in it written as its escape (`\udcff`): a YAML
/// reader refuses such a character, so a name or role holding one could not be read back.
/// Every other character stays as it is.
nb::str readable(nb::handle s) {
    return nb::str(text::plain(s).attr("encode")("utf-8", "backslashreplace").attr("decode")("utf-8"));
}

/// Refuses a scan result without agents: there is nothing to put in `file`.
void require_agents(const nb::list& agents, const char* file) {
    if (agents.size()) return;
    classes::raise(PyExc_ValueError, std::string("cannot write ") + file +
                                         ": the scan result holds no agents; scan a project whose "
                                         "sources define at least one agent");
}

/// The agents' names, each readable back from the scenario file and made unique: a name met
/// again (two scripts that each define a `User`) becomes "{name}_2", "{name}_3", ..., skipping
/// any name the scan gave, so the scenario declares every agent once and each keeps its own
/// entry in agents.py.
nb::list distinct_names(const nb::list& agents) {
    nb::list names;
    nb::set given, taken;
    for (nb::handle agent : agents) {
        nb::str name = readable(agent.attr("name"));
        names.append(name);
        given.add(name);
    }
    for (size_t i = 0; i < names.size(); ++i) {
        nb::object name = names[i];
        if (taken.contains(name)) {
            nb::str unique;
            for (long k = 2;; ++k) {
                unique = text::concat({name, text::from("_" + std::to_string(k))});
                if (!taken.contains(unique) && !given.contains(unique)) break;
            }
            names[i] = unique;
            name = unique;
        }
        taken.add(name);
    }
    return names;
}

/// `s` escaped for a comment line.
std::string line_of(nb::handle s) { return st::single_line(s); }

// ---- scenario.yaml ---------------------------------------------------------------------------

/// A scalar's YAML text: a text plain when it reads back as itself, else double-quoted and
/// escaped; booleans as YAML writes them; anything else in its text form, kept on one line.
std::string yaml_val(nb::handle value) {
    if (text::is_text(value)) return st::yaml_scalar(value);
    if (nb::isinstance<nb::bool_>(value)) return nb::cast<bool>(value) ? "true" : "false";
    return st::single_line(value);
}

/// One parameter mapping's lines, appended to `lines`: a list value one item per line, a
/// mapping item from its first entry on; anything nested deeper stays on its line.
void format_params(nb::handle params, nb::handle lines, long indent) {
    const std::string prefix(static_cast<size_t>(std::max(indent, 0L)), ' ');
    nb::object append = nb::borrow(lines).attr("append");
    auto add = [&](const std::string& line) { append(text::from(prefix + line)); };
    for (nb::handle item : snapshot(nb::borrow(params).attr("items")())) {
        nb::object key = item[0], value = item[1];
        if (!nb::isinstance<nb::list>(value)) {
            add(yaml_val(key) + ": " + yaml_val(value));
            continue;
        }
        add(yaml_val(key) + ":");
        for (nb::handle entry : snapshot(value)) {
            if (!nb::isinstance<nb::dict>(entry)) {
                add("  - " + yaml_val(entry));
                continue;
            }
            nb::list pairs = snapshot(nb::borrow(entry).attr("items")());
            if (!pairs.size()) add("  - {}");  // an empty mapping item still reads back as one
            for (size_t i = 0; i < pairs.size(); ++i) {
                nb::object pair = pairs[i];
                add((i ? "    " : "  - ") + yaml_val(pair[0]) + ": " + yaml_val(pair[1]));
            }
        }
    }
}

/// The assertions section: each entry under its comment lines, then a blank line.
std::string format_assertions(nb::handle assertions) {
    nb::list lines;
    auto add = [&](const std::string& line) { lines.append(text::from(line)); };
    for (nb::handle assertion : snapshot(assertions)) {
        nb::object get = nb::borrow(assertion).attr("get");
        nb::object comment = get("comment", nb::none());
        if (!text::absent(comment))
            for (nb::handle piece : text::plain(comment).attr("split")("\n")) {
                // A piece that is a comment already keeps its own "#" alone.
                nb::str own = text::strip(piece);
                add(text::starts_with(own, text::from("#")) ? "  " + line_of(own) : "  # " + line_of(piece));
            }
        add("  - name: " + yaml_val(nb::borrow(assertion)["name"]));
        nb::object params = get("params", nb::none());
        if (!params.is_none() && nb::len(params)) {
            add("    params:");
            format_params(params, lines, 6);
        }
        add("");
    }
    return st::utf8(text::join("\n", lines));
}

/// One assertion mapping: its property name, its comment and, when given, its parameters.
nb::dict assertion(const char* name, const char* comment, nb::handle params = nb::handle()) {
    nb::dict a;
    a["name"] = name;
    a["comment"] = comment;
    if (params.is_valid()) a["params"] = params;
    return a;
}

/// The checkers a project of this shape gets, in their fixed order: the three every project
/// gets, step repetition from three agents, handoff along the first edges between declared
/// agents, message quality from two agents. `names` are the agents' distinct names.
nb::list select_assertions(const nb::list& names, nb::handle edges_in) {
    const size_t n = names.size();
    nb::list edges = snapshot(edges_in);
    nb::set declared(names);
    nb::list chosen;
    chosen.append(assertion("no_deadlock", "Detect if agents get stuck in a messaging loop."));
    nb::dict convergence;
    convergence["max_turns"] = nb::int_(total_turns(n));
    chosen.append(
        assertion("converges_within", "Verify agents complete their task within the turn limit.", convergence));
    chosen.append(assertion("no_dataspill",
                            "Check that private setup data doesn't leak between agents.\n"
                            "    # Add secrets to the 'setup' section above to activate this check."));
    if (n >= loopecho_from) {
        nb::dict p;
        p["agent"] = names[1];
        p["max_repeats"] = nb::int_(5);
        p["min_length"] = nb::int_(20);
        chosen.append(assertion("loopecho", "Detect if an agent gets stuck repeating the same message.", p));
    }
    nb::list flows;
    for (nb::handle edge : edges) {
        if (flows.size() == flows_kept) break;
        // A flow names two agents of the scenario: an edge to a node the scan found no agent
        // for would make the starter file name an agent it does not declare.
        nb::str source = readable(edge.attr("source")), target = readable(edge.attr("target"));
        if (!declared.contains(source) || !declared.contains(target)) continue;
        nb::dict flow;
        flow["from"] = source;
        flow["to"] = target;
        flow["value"] = text::from(std::string(expected_data));
        flows.append(flow);
    }
    if (flows.size()) {
        nb::dict p;
        p["flows"] = flows;
        chosen.append(assertion("ensures_handoff",
                                "Verify that data flows along the detected topology edges.\n"
                                "    # Replace <expected-data> with actual values your agents should transfer.",
                                p));
    }
    if (n >= talkgrade_from) {
        nb::dict p;
        p["agent"] = names[1];
        p["min_score"] = nb::float_(0.4);
        nb::dict a = assertion("talkgrade", "", p);
        a["comment"] = text::concat({text::from("Ensure '"), text::plain(names[1]),
                                     text::from("' produces substantive messages, not empty or trivial responses.")});
        chosen.append(a);
    }
    return chosen;
}

/// The role as the scenario file quotes it: its first 100 characters, escaped, "..." when cut.
std::string role_value(nb::handle role) {
    nb::str full = readable(role);
    std::string kept = st::escaped(text::head(full, role_kept));
    if (text::length(full) > role_kept) kept += "...";
    return '"' + kept + '"';
}

/// The whole text of scenario.yaml.
std::string scenario_text(nb::handle result) {
    nb::list agents = snapshot(result.attr("agents"));
    require_agents(agents, "scenario.yaml");
    const size_t n = agents.size();
    nb::object framework = result.attr("framework");
    nb::list edges = snapshot(result.attr("edges"));
    const std::string count = std::to_string(n);

    nb::list names = distinct_names(agents);
    Lines agent_lines;
    for (size_t i = 0; i < n; ++i) {
        nb::object agent = agents[i];
        agent_lines.push_back("  - name: " + yaml_val(names[i]));
        nb::object role = agent.attr("role");
        if (!text::absent(role)) agent_lines.push_back("    role: " + role_value(role));
    }

    std::string topology;
    if (edges.size()) {
        topology = "# Detected communication topology:\n";
        for (nb::handle edge : edges)
            topology += "#   " + line_of(edge.attr("source")) + " \u2192 " + line_of(edge.attr("target")) + "\n";
        topology += "#\n";
    }

    nb::object second = n > 1 ? nb::object(names[1]) : nb::object(text::from("agent_b"));
    nb::str name = text::concat({text::plain(framework), text::from(" " + count + "-agent interaction test")});

    std::string out;
    auto line = [&](const std::string& s) { out += s + "\n"; };
    line(std::string(rule));
    line("# Vantrel scenario \u2014 auto-generated by `vantrel init`");
    line(std::string(rule));
    line("#");
    line("# Detected framework: " + line_of(framework));
    line("# Source: " + line_of(result.attr("entry_file")));
    line("# Agents found: " + count);
    out += topology;
    line("#");
    line("# HOW TO RUN:");
    line("#   vantrel run scenario.yaml --view          # single run + viewer");
    line("#   vantrel run scenario.yaml --runs 10       # 10 statistical runs");
    line("#   vantrel run scenario.yaml --thorough      # 20 runs for confidence");
    line("#");
    line("# CUSTOMIZE:");
    line("#   - Adjust turns, runs, and assertion params below");
    line("#   - Add setup data to test for information leaks");
    line("#   - Add fault injection to test resilience (see vantrel docs)");
    line(std::string(rule));
    line("");
    line("name: " + st::quoted(name));
    line("");
    line("agents:");
    line(joined(agent_lines));
    line("");
    line("# Number of interaction turns to simulate.");
    line("# Adjust based on how many exchanges your agents need to complete their task.");
    line("turns: " + std::to_string(total_turns(n)));
    line("");
    line("# Number of times to repeat the simulation for statistical confidence.");
    line("# Vantrel runs scenarios N times and reports pass rates, not single results.");
    line("runs: 5");
    line("");
    line("# Private setup data per agent. Add secrets here to test for information leaks.");
    line("# Example:");
    line("#   setup:");
    line("#     " + line_of(names[0]) + ":");
    line("#       api_key: \"zq-hidden-789\"");
    line("#     " + line_of(second) + ":");
    line("#       internal_config: \"ql-vvr-ftmsq\"");
    line("# setup: {}");
    line("");
    line("assertions:");
    line(format_assertions(select_assertions(names, edges)));
    return out;
}

// ---- agents.py -------------------------------------------------------------------------------

/// The paths of source files as the generated module finds them: relative to the folder the
/// module is written to (`output_dir`, the current folder when none), both taken with links
/// resolved, so `--output` changes where the files go and never what they load; absolute
/// where no relative path leads there (another drive). Each file's links are resolved once,
/// however many agents it defines, and the folder's once for all.
class PathsFrom {
  public:
    explicit PathsFrom(nb::handle output_dir) : output_dir_(output_dir) {}
    nb::object operator()(nb::handle source_file) {
        if (known_.contains(source_file)) return known_[source_file];
        nb::object realpath = nb::borrow(library.realpath);
        nb::object source = resolved(source_file), found = source;
        if (!base_.is_valid()) {
            const bool given = output_dir_.is_valid() && !output_dir_.is_none();
            base_ = realpath(given ? nb::borrow(output_dir_) : nb::object(text::from(".")));
        }
        try {
            found = nb::borrow(library.relpath)(source, base_);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_ValueError)) throw;
        }
        known_[source_file] = found;
        return found;
    }

  private:
    /// `realpath(source_file)`, with the links of each folder resolved once for all its files: a
    /// file that is no link itself is its resolved folder joined with its name. Where a real path
    /// may also change the name (Windows gives each part its case on disk), each file is resolved whole.
    nb::object resolved(nb::handle source_file) {
        nb::object realpath = nb::borrow(library.realpath);
#ifdef _WIN32
        return realpath(source_file);
#else
        nb::object parts = nb::borrow(library.split)(source_file);
        nb::object folder = parts[0], name = parts[1];
        if (!text::is_text(name) || text::equal(name, "") || text::equal(name, ".") || text::equal(name, "..") ||
            nb::borrow(library.islink)(source_file).is(nb::handle(Py_True)))
            return realpath(source_file);
        if (!folders_.contains(folder)) folders_[folder] = realpath(folder);
        return nb::borrow(library.join)(folders_[folder], name);
#endif
    }

    nb::handle output_dir_;
    nb::object base_;
    nb::dict known_, folders_;
};

/// True for a LangGraph node whose handler is taken by the node's own name: `add_node(f)`,
/// `add_node("f", f)`, or a second argument that is no plain name. agents.py wires it when its
/// file defines a callable of that name, and leaves it as a TODO when it does not.
bool by_own_name(nb::handle agent) { return text::equal(agent.attr("variable_name"), agent.attr("name")); }

/// The table of where each agent is defined and the call that loads them: the whole of the
/// real-agent part that is the project's own; `vantrel.loader` does the loading. `names` are the
/// distinct names of `agents`, the scan's agents in its order.
std::pair<std::string, std::string> real_agent_blocks(const nb::list& agents, const nb::list& names,
                                                      nb::handle framework, nb::handle output_dir,
                                                      nb::handle node_reasons) {
    const bool graph = text::equal(framework, langgraph);
    nb::dict reasons;
    if (node_reasons.is_valid() && !node_reasons.is_none()) reasons.attr("update")(node_reasons);
    Lines table{"REAL_AGENTS = {"};
    PathsFrom path_from(output_dir);
    for (size_t i = 0; i < agents.size(); ++i) {
        nb::object agent = agents[i];
        // A node that runs no function of the project's has nothing to bind: it stays its
        // placeholder, and the entry says why in the words every report repeats.
        if (graph && by_own_name(agent) && reasons.contains(names[i]) && text::is_text(reasons[names[i]])) {
            table.push_back("    # " + st::quoted(names[i]) +
                            ": runs as its placeholder; to run a function of yours for it, write (\"file.py\", "
                            "\"function_name\") in place of the text");
            table.push_back("    " + st::quoted(names[i]) + ": " + st::quoted(reasons[names[i]]) + ",");
            continue;
        }
        if (graph && by_own_name(agent))
            table.push_back("    # " + st::quoted(names[i]) +
                            ": a node added under its function's own name, or under none the scan could read: "
                            "if its file defines no function of that name, write the right one here");
        table.push_back("    " + st::quoted(names[i]) + ": (" +
                        st::quoted(path_from(agent.attr("source_file"))) + ", " +
                        st::quoted(agent.attr("variable_name")) + "),");
    }
    table.push_back("}");
    return {joined(table), "agents = load_real_agents(__file__, " + st::quoted(framework) +
                               ", REAL_AGENTS, PLACEHOLDERS, use_real=USE_REAL_AGENTS)"};
}

/// The name of an agent's placeholder handler: `_{name}_handler` when that is an identifier,
/// else one of its own by the agent's position (it cannot meet a `_…_handler` name).
std::string handler_name(nb::handle name, size_t position) {
    nb::str wanted = text::concat({text::from("_"), text::plain(name), text::from("_handler")});
    return st::identifier(wanted) ? st::utf8(wanted) : "_handler_" + std::to_string(position);
}

/// The whole text of agents.py; paths to the project's files are taken from `output_dir`.
std::string agents_text(nb::handle result, nb::handle output_dir, nb::handle node_reasons = nb::handle()) {
    nb::list agents = snapshot(result.attr("agents"));
    require_agents(agents, "agents.py");
    const size_t n = agents.size();
    nb::list names = distinct_names(agents);
    const long turns = total_turns(n);
    nb::object entry_file = result.attr("entry_file");
    nb::object framework = result.attr("framework");
    auto [table, call] = real_agent_blocks(agents, names, framework, output_dir, node_reasons);

    Lines handlers, entries;
    for (size_t i = 0; i < n; ++i) {
        nb::object name = names[i];
        const std::string handler = handler_name(name, i);
        const std::string reply = "    return f\"" + st::fstring_piece(name) +
                                  ": step {state['step']} acknowledged. Continuing work.\"";
        Lines block{"def " + handler + "(msg: dict, state: dict) -> str:"};
        if (i + 1 == n) {
            block.insert(block.end(), {"    t = msg[\"turn\"]",
                                       "    state[\"step\"] = state.get(\"step\", 0) + 1",
                                       "    if t >= " + std::to_string(turns - 2) + ":",
                                       "        return \"All tasks completed. Review is done. Acknowledged and agreed.\"",
                                       reply});
        } else {
            block.insert(block.end(), {"    state[\"step\"] = state.get(\"step\", 0) + 1", reply});
        }
        handlers.push_back(joined(block));
        entries.push_back("    " + st::quoted(name) + ": RawAgent(" + st::quoted(name) + ", " + handler +
                          ", initial_state={\"step\": 0}),");
    }

    std::string out;
    auto line = [&](const std::string& s) { out += s + "\n"; };
    line(std::string(rule));
    line("# Vantrel agents file \u2014 auto-generated by `vantrel init`");
    line(std::string(rule));
    line("#");
    line("# This file tries to import your REAL agents from:");
    line("#   " + line_of(entry_file));
    line("#");
    line("# If the import succeeds, `vantrel run` will exercise your actual agent code");
    line("# with real LLM calls. If it fails (missing dependency, path issue), it falls");
    line("# back to deterministic placeholders so you can still see the framework work.");
    line("#");
    line("# To run with real agents:");
    line("#   1. Keep your project's files where they are: this file loads them by path");
    line("#   2. Make sure " + line_of(framework) + " is installed");
    line("#   3. Run: vantrel run scenario.yaml --view");
    line("#");
    line("# To run with placeholders (no LLM calls, instant):");
    line("#   Set USE_REAL_AGENTS = False below.");
    line(std::string(rule));
    line("");
    line("from __future__ import annotations");
    line("");
    line("from vantrel.adapters.raw import RawAgent");
    line("from vantrel.loader import load_real_agents");
    line("");
    line("# Flip this to False to use deterministic placeholders (no LLM calls).");
    line("USE_REAL_AGENTS = True");
    line("");
    line("# ---- Your real agents --------------------------------------------------------");
    line("# Each agent's file (from this file's folder) and its name in that file.");
    line("");
    line(table);
    line("");
    line("# ---- Fallback: deterministic placeholder agents ------------------------------");
    line("# An agent whose real one cannot be loaded runs as its placeholder: a warning says");
    line("# why, and so does every report of a run.");
    line("");
    line("");
    line(joined(handlers, "\n\n\n"));
    line("");
    line("");
    line("PLACEHOLDERS = {");
    line(joined(entries));
    line("}");
    line("");
    line("# Each agent is its real one where that can be loaded, else its placeholder.");
    line(call);
    return out;
}

/// Writes `text` as UTF-8 to `output_dir / file` and returns that path.
nb::object write(nb::handle output_dir, const char* file, const std::string& text) {
    nb::object path = nb::borrow(output_dir) / nb::str(file);
    path.attr("write_text")(text::from(text), nb::arg("encoding") = "utf-8");
    return path;
}

/// The names of the LangGraph nodes whose handler agents.py takes by the node's own name, in
/// scan order (distinct names, as both files write them); empty for other frameworks.
nb::list nodes_by_own_name(nb::handle result) {
    nb::list out;
    if (!text::equal(result.attr("framework"), langgraph)) return out;
    nb::list agents = snapshot(result.attr("agents"));
    nb::list names = distinct_names(agents);
    for (size_t i = 0; i < agents.size(); ++i)
        if (by_own_name(agents[i])) out.append(names[i]);
    return out;
}

// ---- the module's functions ------------------------------------------------------------------

/// The body of `generate_scenario_yaml(result, output_dir)`.
nb::object generate_scenario_yaml(classes::Args a) { return write(a[1], "scenario.yaml", scenario_text(a[0])); }
/// The body of `_select_assertions(agents, edges, framework)`; the framework is not consulted.
nb::object select_assertions_fn(classes::Args a) {
    return select_assertions(distinct_names(snapshot(a[0])), a[1]);
}
/// The body of `_format_assertions(assertions)`.
nb::object format_assertions_fn(classes::Args a) { return text::from(format_assertions(a[0])); }
/// The body of `_format_params(params, lines, indent=6)`.
nb::object format_params_fn(classes::Args a) {
    format_params(a[0], a[1], a[2].is_none() ? 6 : nb::cast<long>(a[2]));
    return nb::none();
}
/// The body of `_yaml_val(value)`.
nb::object yaml_val_fn(classes::Args a) { return text::from(yaml_val(a[0])); }
/// The body of `generate_agents_py(result, output_dir)`.
nb::object generate_agents_py(classes::Args a) { return write(a[1], "agents.py", agents_text(a[0], a[1])); }
/// The body of `_agents_py_universal(result, output_dir=None)`.
nb::object agents_py_universal_fn(classes::Args a) { return text::from(agents_text(a[0], a[1], a[2])); }
/// The body of `_real_agent_blocks(result, module_name, output_dir=None)`; the module name is not
/// consulted, since each agent is taken from the file it is defined in.
nb::object real_agent_blocks_fn(classes::Args a) {
    nb::list agents = snapshot(a[0].attr("agents"));
    require_agents(agents, "agents.py");
    auto [imports, mapping] =
        real_agent_blocks(agents, distinct_names(agents), a[0].attr("framework"), a[2], nb::handle());
    return nb::make_tuple(text::from(imports), text::from(mapping));
}
/// The body of `_esc(s)`.
nb::object esc_fn(classes::Args a) { return text::from(st::escaped(a[0])); }
/// The body of `agent_names(result)`.
nb::object agent_names_fn(classes::Args a) { return distinct_names(snapshot(a[0].attr("agents"))); }
/// The body of `nodes_by_own_name(result)`.
nb::object nodes_by_own_name_fn(classes::Args a) { return nodes_by_own_name(a[0]); }
}  // namespace

VANTREL_MODULE(scaffold, m) {
    m.attr("__doc__") =
        "Project scaffold generator.\n\n"
        "Takes a ScanResult from a framework scanner and generates a starter scenario.yaml, with\n"
        "property checkers selected for the project, and an agents.py with framework-specific\n"
        "adapter wrappers. Both are heavily commented to teach the format.";
    sourcetext::initialise();
    nb::object path = classes::import_name("pathlib", "Path");
    nb::object realpath = classes::import_name("os.path", "realpath");
    nb::object relpath = classes::import_name("os.path", "relpath");
    nb::object split = classes::import_name("os.path", "split"), join = classes::import_name("os.path", "join");
    nb::object islink = classes::import_name("os.path", "islink");
    if (!library.Path)
        library = {path.release().ptr(),  realpath.release().ptr(), relpath.release().ptr(),
                   split.release().ptr(), join.release().ptr(),     islink.release().ptr()};
    m.attr("Path") = nb::borrow(library.Path);
    nb::module_ base = nb::module_::import_("vantrel.scanner.base");
    for (const char* name : {"ScanResult", "AgentInfo", "EdgeInfo"}) m.attr(name) = base.attr(name);
    m.attr("generate_scenario_yaml") = classes::function<generate_scenario_yaml>(
        m, "generate_scenario_yaml", "result, output_dir",
        "Write a starter scenario.yaml for the scanned project into output_dir; return its path.");
    m.attr("_select_assertions") = classes::function<select_assertions_fn>(
        m, "_select_assertions", "agents, edges, framework",
        "The assertions chosen from the number of agents and the detected edges.");
    m.attr("_format_assertions") = classes::function<format_assertions_fn>(
        m, "_format_assertions", "assertions", "The assertions section: each entry under its comment lines.");
    m.attr("_format_params") = classes::function<format_params_fn>(
        m, "_format_params", "params, lines, indent=6", "Append the YAML lines of one parameter mapping to lines.");
    m.attr("_yaml_val") =
        classes::function<yaml_val_fn>(m, "_yaml_val", "value", "The YAML text of one scalar value.");
    m.attr("generate_agents_py") = classes::function<generate_agents_py>(
        m, "generate_agents_py", "result, output_dir",
        "Write an agents.py wrapping the project's real agents, with placeholder fallbacks; return its path.");
    m.attr("_agents_py_universal") = classes::function<agents_py_universal_fn>(
        m, "_agents_py_universal", "result, output_dir=None, node_reasons=None",
        "The text of agents.py for any framework, reaching the project's files from output_dir (default: here).\n"
        "node_reasons maps a LangGraph node's name (as agent_names writes it) to why it runs no function\n"
        "of the project's: its REAL_AGENTS entry is that text, and the node runs as its placeholder.");
    m.attr("_real_agent_blocks") = classes::function<real_agent_blocks_fn>(
        m, "_real_agent_blocks", "result, module_name, output_dir=None",
        "The table of where each real agent is defined (REAL_AGENTS) and the line that loads the agents.");
    m.attr("_framework_pip_name") = classes::import_name("vantrel.loader", "pip_name");
    m.attr("_esc") = classes::function<esc_fn>(m, "_esc", "s",
                                               "s made safe for the inside of a double-quoted string literal.");
    m.attr("agent_names") = classes::function<agent_names_fn>(
        m, "agent_names", "result",
        "The agents' names as both starter files write them: in scan order, a repeated name made unique\n"
        "as name_2, name_3, ...");
    m.attr("nodes_by_own_name") = classes::function<nodes_by_own_name_fn>(
        m, "nodes_by_own_name", "result",
        "The LangGraph nodes whose handler agents.py takes by the node's own name: wired when the node's\n"
        "file defines a callable of that name, left as a TODO when it does not.");
}
