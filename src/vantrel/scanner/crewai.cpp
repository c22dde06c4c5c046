// crewai.cpp: finds the agents of a CrewAI project, by assignment and by @CrewBase class.
#include "vantrel/_frame/module.h"
#include "vantrel/_frame/scanners.h"
#include "vantrel/_frame/text.h"

namespace {
/// A module counts when it is crewai itself or any module under it, and both kinds
/// of import statement give lines.
constexpr scanners::Imports imports{"crewai", scanners::Match::prefix, true};

/// The simple names that make an agent, a crew and the decorators of the class layout.
constexpr std::string_view agent_call = "Agent";
constexpr std::string_view crew_call = "Crew";
constexpr std::string_view crewbase_decorator = "CrewBase";
constexpr std::string_view agent_decorator = "agent";

/// Agent names become identifiers for the starter files.
nb::str sanitize_name(nb::handle name) { return text::replace(text::replace(text::lower(name), " ", "_"), "-", "_"); }

/// The keyword text under `key`, or the empty text.
nb::object keyword(const nb::dict& kwargs, const char* key) { return kwargs.get(key, text::from("")); }

/// The record of one Agent call: its name sanitised, the goal standing in for a missing role.
nb::object parse_agent_call(nb::handle call, nb::handle var_name, nb::handle source_file) {
    nb::dict kwargs = scanners::keyword_texts(call, scanners::Formatted::placeholder);
    nb::object role = keyword(kwargs, "role"), goal = keyword(kwargs, "goal"),
               backstory = keyword(kwargs, "backstory"), name = keyword(kwargs, "name");
    // The role under "role" is the keyword itself, never the goal standing in for it.
    nb::dict extra = scanners::non_empty({{"goal", goal}, {"backstory", backstory}, {"role", role}});
    return scanners::agent_info({{"name", sanitize_name(text::absent(name) ? var_name : name)},
                                 {"role", text::absent(role) ? goal : role},
                                 {"framework", text::from(imports.word)},
                                 {"source_file", source_file},
                                 {"variable_name", var_name},
                                 {"extra", extra}});
}

/// A decorator's simple name: a name, the last part of a dotted path, or what a call calls.
nb::object decorator_name(nb::handle node) {
    if (scanners::is(node, scanners::kinds().Call)) return scanners::call_name(node);  // applied with arguments
    return scanners::simple_name(node);
}

/// True when some decorator of `node` has the simple name `name`.
bool decorated(nb::handle node, std::string_view name) {
    for (nb::handle decorator : node.attr("decorator_list"))
        if (text::equal(decorator_name(decorator), name)) return true;
    return false;
}

/// Agents assigned from an Agent call, at any depth of the module.
void extract_from_module(nb::handle nodes, nb::handle source_file, nb::list& agents) {
    for (nb::handle node : nodes)
        if (scanners::Assignment a = scanners::single_assignment(node); a && text::equal(a.name, agent_call))
            agents.append(parse_agent_call(a.call, a.variable, source_file));
}

/// The agent a decorated method builds: its first Agent call, else a record of the method alone.
nb::object method_agent(nb::handle method, nb::handle source_file) {
    nb::object method_name = method.attr("name");
    for (nb::handle node : scanners::walk(method))
        if (scanners::is(node, scanners::kinds().Call) && text::equal(scanners::call_name(node), agent_call))
            return parse_agent_call(node, method_name, source_file);
    return scanners::agent_info({{"name", method_name},
                                 {"framework", text::from(imports.word)},
                                 {"source_file", source_file},
                                 {"variable_name", method_name}});
}

/// One agent per @agent method of each @CrewBase class, in class then method order.
void extract_from_crewbase(nb::handle nodes, nb::handle source_file, nb::list& agents) {
    const scanners::Kinds& k = scanners::kinds();
    for (nb::handle node : nodes) {
        if (!scanners::is(node, k.ClassDef) || !decorated(node, crewbase_decorator)) continue;
        // Only the class's own methods: one nested in another statement is not an agent method.
        for (nb::handle item : node.attr("body"))
            if ((scanners::is(item, k.FunctionDef) || scanners::is(item, k.AsyncFunctionDef)) &&
                decorated(item, agent_decorator))
                agents.append(method_agent(item, source_file));
    }
}

/// Assigned agents, then class-built agents, then the entry test.
void steps(const scanners::File& file, scanners::Found& found) {
    extract_from_module(file.nodes, file.path, found.agents);
    extract_from_crewbase(file.nodes, file.path, found.agents);
    scanners::enter_if_calls(file, found, crew_call);
}

/// The scanner this module builds.
constexpr scanners::Framework crewai{imports, steps, false};

/// The body of `_parse_agent_call(call, var_name, source_file)`.
nb::object parse_agent_call_fn(classes::Args a) { return parse_agent_call(a[0], a[1], a[2]); }
/// The body of `_extract_kwargs(call)`: formatted strings become placeholders.
nb::object extract_kwargs(classes::Args a) { return scanners::keyword_texts(a[0], scanners::Formatted::placeholder); }
/// The body of `_get_decorator_name(node)`.
nb::object get_decorator_name(classes::Args a) { return decorator_name(a[0]); }
/// The body of `_sanitize_name(name)`.
nb::object sanitize_name_fn(classes::Args a) { return sanitize_name(a[0]); }
}  // namespace

VANTREL_MODULE(crewai, m) {
    scanners::define<crewai>(
        m, "CrewAIScanner",
        "CrewAI framework scanner.\n\n"
        "Detects two patterns:\n\n"
        "Pattern 1 — Direct instantiation::\n\n"
        "    from crewai import Agent, Crew, Task\n\n"
        "    researcher = Agent(\n"
        "        role=\"Senior Researcher\",\n"
        "        goal=\"Find the facts\",\n"
        "        backstory=\"A careful analyst\",\n"
        "    )\n"
        "    crew = Crew(agents=[researcher], tasks=[research_task])\n\n"
        "Pattern 2 — Decorator-based (CrewAI 0.30+)::\n\n"
        "    from crewai.project import CrewBase, agent, task, crew\n\n"
        "    @CrewBase\n"
        "    class ResearchCrew:\n"
        "        @agent\n"
        "        def researcher(self) -> Agent:\n"
        "            return Agent(config=self.agents_config[\"researcher\"])\n",
        {"Scans Python source files for CrewAI agent definitions.", "Check if any file imports from crewai.",
         "Extract all Agent() instantiations from CrewAI source files."},
        {},
        {{"_has_crewai_import",
          scanners::import_test<crewai>(m, "_has_crewai_import",
                                        "True when the module imports crewai or a module under it.")},
         {"_collect_import_lines",
          scanners::import_collector<crewai>(m, "_collect_import_lines", "tree, module_prefix",
                                             "The from- and import-lines of modules starting with module_prefix.")},
         {"_has_crew_definition",
          scanners::call_test<crew_call>(m, "_has_crew_definition", "True when the module calls Crew.")},
         {"_extract_agents_from_module",
          scanners::extractor<extract_from_module>(m, "_extract_agents_from_module",
                                                   "Agents assigned from an Agent call, anywhere in the module.")},
         {"_extract_agents_from_crewbase",
          scanners::extractor<extract_from_crewbase>(m, "_extract_agents_from_crewbase",
                                                     "Agents of the @agent methods of @CrewBase classes.")},
         {"_parse_agent_call", classes::function<parse_agent_call_fn>(m, "_parse_agent_call",
                                                                     "call, var_name, source_file",
                                                                     "The AgentInfo an Agent call describes.")},
         {"_extract_kwargs",
          classes::function<extract_kwargs>(m, "_extract_kwargs", "call",
                                            "The call's keyword texts; an f-string gives '<keyword>'.")},
         {"_get_call_name", scanners::call_name_function(m)},
         {"_get_decorator_name", classes::function<get_decorator_name>(m, "_get_decorator_name", "node",
                                                                       "The decorator's simple name, or ''.")},
         {"_sanitize_name", classes::function<sanitize_name_fn>(m, "_sanitize_name", "name",
                                                                "Lower-cased, spaces and hyphens made '_'.")}});
}
