// autogen.cpp: finds the agents of an AutoGen (AG2) project and the file holding its group chat.
#include "vantrel/_frame/module.h"
#include "vantrel/_frame/params.h"
#include "vantrel/_frame/scanners.h"
#include "vantrel/_frame/text.h"

namespace {
/// Any module whose name holds the word counts; only from-imports give lines.
constexpr scanners::Imports imports{"autogen", scanners::Match::substring, false};

/// The framework's classes whose instances are agents; a project's own subclass is not one.
constexpr std::string_view agent_classes[] = {
    "AssistantAgent",    "UserProxyAgent",         "ConversableAgent",       "CompressibleAgent",
    "GPTAssistantAgent", "RetrieveAssistantAgent", "RetrieveUserProxyAgent", "TeachableAgent",
};

/// The group chat marks the file that wires the agents together.
constexpr std::string_view group_chat = "GroupChat";

/// The role is the system message's opening, short enough for a scenario file.
constexpr Py_ssize_t role_length = 200;

/// True when `name` is one of the framework's agent classes.
bool agent_class(nb::handle name) {
    for (std::string_view c : agent_classes)
        if (text::equal(name, c)) return true;
    return false;
}

/// One agent per instance of an agent class assigned to a plain name.
void extract_agents(nb::handle nodes, nb::handle source_file, nb::list& agents) {
    for (nb::handle node : nodes) {
        scanners::Assignment a = scanners::single_assignment(node);
        if (!a || !agent_class(a.name)) continue;
        nb::dict kwargs = scanners::keyword_texts(a.call, scanners::Formatted::skip);
        nb::object name = kwargs.get("name", a.variable);  // an explicit empty name is kept
        nb::object system_message = kwargs.get("system_message", text::from(""));
        nb::dict extra = scanners::non_empty({{"system_message", system_message}, {"class", a.name}});
        agents.append(scanners::agent_info(
            {{"name", name},
             {"role", text::absent(system_message) ? text::from("") : text::head(system_message, role_length)},
             {"framework", text::from(imports.word)},
             {"source_file", source_file},
             {"variable_name", a.variable},
             {"extra", extra}}));
    }
}

/// Agents, then the entry test.
void steps(const scanners::File& file, scanners::Found& found) {
    extract_agents(file.nodes, file.path, found.agents);
    scanners::enter_if_calls(file, found, group_chat);
}

/// The scanner this module builds.
constexpr scanners::Framework autogen{imports, steps, false};

/// The body of `_extract_kwargs(call)`: no placeholder for formatted strings here.
nb::object extract_kwargs(classes::Args a) { return scanners::keyword_texts(a[0], scanners::Formatted::skip); }
}  // namespace

VANTREL_MODULE(autogen, m) {
    scanners::define<autogen>(
        m, "AutoGenScanner",
        "AutoGen (AG2) framework scanner.\n\n"
        "Detects agent instantiations and GroupChat definitions::\n\n"
        "    from autogen import AssistantAgent, UserProxyAgent, GroupChat\n\n"
        "    researcher = AssistantAgent(name=\"researcher\", system_message=\"...\")\n"
        "    writer = AssistantAgent(name=\"writer\", system_message=\"...\")\n"
        "    group_chat = GroupChat(agents=[researcher, writer], messages=[])\n",
        {"Scans Python source files for AutoGen agent definitions.", "Check if any file imports from autogen.",
         "Extract all agent instantiations from AutoGen source files."},
        {{"_AUTOGEN_AGENT_CLASSES", params::set_of(agent_classes)}},
        {{"_has_autogen_import",
          scanners::import_test<autogen>(m, "_has_autogen_import",
                                         "True when the module imports a module whose name holds autogen.")},
         {"_collect_autogen_imports",
          scanners::import_collector<autogen>(m, "_collect_autogen_imports", "tree",
                                              "The from-lines of modules whose name holds autogen.")},
         {"_has_groupchat",
          scanners::call_test<group_chat>(m, "_has_groupchat", "True when the module calls GroupChat.")},
         {"_extract_agents",
          scanners::extractor<extract_agents>(m, "_extract_agents", "Extract all AutoGen agent instantiations.")},
         {"_extract_kwargs", classes::function<extract_kwargs>(m, "_extract_kwargs", "call",
                                                               "The call's keyword arguments whose values are texts.")},
         {"_get_call_name", scanners::call_name_function(m)}});
}
