// langgraph.cpp: reads a LangGraph project's graph: its StateGraph variables, nodes and edges.
#include "vantrel/_frame/module.h"
#include "vantrel/_frame/scanners.h"
#include "vantrel/_frame/text.h"

namespace {
/// Any module whose name holds the word counts; only from-imports give lines.
constexpr scanners::Imports imports{"langgraph", scanners::Match::substring, false};

/// The graph class and the two builder methods that declare the topology.
constexpr std::string_view graph_class = "StateGraph";
constexpr std::string_view node_method = "add_node";
constexpr std::string_view edge_method = "add_edge";

/// The graph's own start and end: an edge touching one is no edge between agents.
constexpr std::string_view sentinels[] = {"__start__", "__end__", "START", "END"};

/// True for one of the graph's own start and end names.
bool sentinel(nb::handle name) {
    for (std::string_view s : sentinels)
        if (text::equal(name, s)) return true;
    return false;
}

/// A text constant's text, a plain name's id, else the empty text.
nb::object str_from_node(nb::handle node) {
    if (nb::object t = scanners::constant_text(node); t.is_valid()) return t;
    if (scanners::is(node, scanners::kinds().Name)) return node.attr("id");
    return text::from("");
}

/// The names assigned a StateGraph call, anywhere in the module.
nb::set find_graph_variables(nb::handle nodes) {
    nb::set graph_vars;
    for (nb::handle node : nodes)
        if (scanners::Assignment a = scanners::single_assignment(node); a && text::equal(a.name, graph_class))
            graph_vars.add(a.variable);
    return graph_vars;
}

/// A call of `method` on a graph: a plain-name receiver must be a graph variable of
/// this file; any other receiver (`self.graph`, a call's result) is taken on trust.
bool builder_call(nb::handle node, std::string_view method, const nb::set& graph_vars) {
    const scanners::Kinds& k = scanners::kinds();
    if (!scanners::is(node, k.Call)) return false;
    nb::object func = node.attr("func");
    if (!scanners::is(func, k.Attribute) || !text::equal(func.attr("attr"), method)) return false;
    nb::object receiver = func.attr("value");
    return !scanners::is(receiver, k.Name) || graph_vars.contains(receiver.attr("id"));
}

/// One agent per node name added to a graph; the node's function is its variable.
void extract_nodes(nb::handle nodes, const nb::set& graph_vars, nb::handle source_file, nb::list& agents) {
    nb::set seen;  // a node added twice in one file is one agent: the first declaration's
    for (nb::handle node : nodes) {
        if (!builder_call(node, node_method, graph_vars)) continue;
        nb::object args = node.attr("args");
        size_t count = nb::len(args);
        if (count == 0) continue;
        nb::object first = args[0];
        nb::object name = scanners::constant_text(first);
        if (!name.is_valid()) {
            if (!scanners::is(first, scanners::kinds().Name)) continue;
            name = first.attr("id");
        }
        if (seen.contains(name)) continue;
        seen.add(name);
        nb::object function = text::from("");
        if (count >= 2) {
            nb::object second = args[1];
            if (scanners::is(second, scanners::kinds().Name)) function = second.attr("id");
        }
        agents.append(scanners::agent_info({{"name", name},
                                            {"role", text::from("")},
                                            {"framework", text::from(imports.word)},
                                            {"source_file", source_file},
                                            {"variable_name", text::absent(function) ? name : function}}));
    }
}

/// One edge per add_edge call whose two ends are named nodes.
void extract_edges(nb::handle nodes, const nb::set& graph_vars, nb::list& edges) {
    for (nb::handle node : nodes) {
        if (!builder_call(node, edge_method, graph_vars)) continue;
        nb::object args = node.attr("args");
        if (nb::len(args) < 2) continue;
        nb::object source = str_from_node(args[0]), target = str_from_node(args[1]);
        if (text::absent(source) || text::absent(target) || sentinel(source) || sentinel(target)) continue;
        edges.append(scanners::edge_info(source, target));
    }
}

/// Graph variables, the entry test, then nodes and edges.
void steps(const scanners::File& file, scanners::Found& found) {
    nb::set graph_vars = find_graph_variables(file.nodes);
    if (graph_vars.size() && found.entry_open()) found.entry_file = nb::borrow(file.path);
    extract_nodes(file.nodes, graph_vars, file.path, found.agents);
    extract_edges(file.nodes, graph_vars, found.edges);
}

/// The scanner this module builds.
constexpr scanners::Framework langgraph{imports, steps, true};

/// The body of `_find_graph_variables(tree)`.
nb::object find_graph_variables_fn(classes::Args a) { return find_graph_variables(scanners::walk(a[0])); }
/// The body of `_extract_nodes`; the given `graph_vars` is copied into a set for the membership tests.
nb::object extract_nodes_fn(classes::Args a) {
    nb::list agents;
    extract_nodes(scanners::walk(a[0]), nb::set(a[1]), a[2], agents);
    return agents;
}
/// The body of `_extract_edges`, with `graph_vars` copied as for the nodes.
nb::object extract_edges_fn(classes::Args a) {
    nb::list edges;
    extract_edges(scanners::walk(a[0]), nb::set(a[1]), edges);
    return edges;
}
/// The body of `_str_from_node(node)`.
nb::object str_from_node_fn(classes::Args a) { return str_from_node(a[0]); }
}  // namespace

VANTREL_MODULE(langgraph, m) {
    scanners::define<langgraph>(
        m, "LangGraphScanner",
        "LangGraph framework scanner.\n\n"
        "Detects StateGraph definitions and extracts the topology from add_node/add_edge calls::\n\n"
        "    from langgraph.graph import StateGraph\n\n"
        "    graph = StateGraph(AgentState)\n"
        "    graph.add_node(\"researcher\", researcher_fn)\n"
        "    graph.add_node(\"writer\", writer_fn)\n"
        "    graph.add_edge(\"researcher\", \"writer\")\n"
        "    compiled = graph.compile()\n",
        {"Scans Python source files for LangGraph graph definitions.", "Check if any file imports from langgraph.",
         "Extract graph nodes and edges from LangGraph source files."},
        {},
        {{"_has_langgraph_import",
          scanners::import_test<langgraph>(m, "_has_langgraph_import",
                                           "True when the module imports a module whose name holds langgraph.")},
         {"_collect_langgraph_imports",
          scanners::import_collector<langgraph>(m, "_collect_langgraph_imports", "tree",
                                                "The from-lines of modules whose name holds langgraph.")},
         {"_find_graph_variables",
          classes::function<find_graph_variables_fn>(m, "_find_graph_variables", "tree",
                                                     "The names assigned a StateGraph call.")},
         {"_extract_nodes",
          classes::function<extract_nodes_fn>(m, "_extract_nodes", "tree, graph_vars, source_file",
                                              "One AgentInfo per graph node, first declaration wins.")},
         {"_extract_edges", classes::function<extract_edges_fn>(m, "_extract_edges", "tree, graph_vars",
                                                                "One EdgeInfo per add_edge between two named nodes.")},
         {"_str_from_node", classes::function<str_from_node_fn>(m, "_str_from_node", "node",
                                                                "A text constant's text, a name's id, else ''.")},
         {"_get_call_name", scanners::call_name_function(m)}});
}
