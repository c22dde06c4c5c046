"""What each scanner module shows its callers: its functions with their real parameters, and its documentation."""

from __future__ import annotations

import importlib
import inspect

import pytest

MODULES = [
    pytest.param(
        "crewai",
        {"_has_crewai_import": "(tree)", "_collect_import_lines": "(tree, module_prefix)",
         "_has_crew_definition": "(tree)", "_extract_agents_from_module": "(tree, source_file)",
         "_extract_agents_from_crewbase": "(tree, source_file)", "_parse_agent_call": "(call, var_name, source_file)",
         "_extract_kwargs": "(call)", "_get_decorator_name": "(node)", "_sanitize_name": "(name)"},
        ["CrewAI framework scanner.\n\nDetects two patterns:", "Pattern 1 — Direct instantiation::",
         "Pattern 2 — Decorator-based (CrewAI 0.30+)::"],
        ("CrewAIScanner", "Scans Python source files for CrewAI agent definitions."),
        id="crewai",
    ),
    pytest.param(
        "langgraph",
        {"_has_langgraph_import": "(tree)", "_collect_langgraph_imports": "(tree)", "_find_graph_variables": "(tree)",
         "_extract_nodes": "(tree, graph_vars, source_file)", "_extract_edges": "(tree, graph_vars)",
         "_str_from_node": "(node)"},
        ["LangGraph framework scanner.", 'graph.add_edge("researcher", "writer")'],
        ("LangGraphScanner", "Scans Python source files for LangGraph graph definitions."),
        id="langgraph",
    ),
    pytest.param(
        "autogen",
        {"_has_autogen_import": "(tree)", "_collect_autogen_imports": "(tree)", "_has_groupchat": "(tree)",
         "_extract_agents": "(tree, source_file)", "_extract_kwargs": "(call)"},
        ["AutoGen (AG2) framework scanner.\n\nDetects agent instantiations and GroupChat definitions::"],
        ("AutoGenScanner", "Scans Python source files for AutoGen agent definitions."),
        id="autogen",
    ),
]


@pytest.mark.parametrize(("name", "signatures", "documented", "scanner"), MODULES)
def test_module_functions_and_documentation(name: str, signatures: dict[str, str], documented: list[str],
                                             scanner: tuple[str, str]) -> None:
    module = importlib.import_module(f"vantrel.scanner.{name}")
    assert {function: str(inspect.signature(getattr(module, function))) for function in signatures} == signatures
    assert module.__doc__.startswith(documented[0]) and all(text in module.__doc__ for text in documented)
    assert getattr(module, scanner[0]).__doc__ == scanner[1]


def test_agent_extraction_is_documented() -> None:
    from vantrel.scanner import autogen

    assert autogen._extract_agents.__doc__.endswith("Extract all AutoGen agent instantiations.")
