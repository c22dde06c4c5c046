"""LangGraph scanner: graph variables, nodes, edges, import lines and the entry file."""

from __future__ import annotations

import ast

import pytest

from vantrel.scanner import langgraph
from vantrel.scanner.base import AgentInfo, EdgeInfo, ScanResult

HEADER = "from langgraph.graph import END, START, StateGraph\n"
EXAMPLE = """\
from langgraph.graph import StateGraph
graph = StateGraph(AgentState)
graph.add_node("researcher", researcher_fn)
graph.add_node("writer", writer_fn)
graph.add_edge("researcher", "writer")
compiled = graph.compile()
"""


def nodes(result: ScanResult) -> list[tuple[str, str]]:
    return [(a.name, a.variable_name) for a in result.agents]


def edges(result: ScanResult) -> list[tuple[str, str]]:
    return [(e.source, e.target) for e in result.edges]


def scan_body(write, body: str) -> ScanResult:
    return langgraph.LangGraphScanner().scan([write("graph.py", HEADER + "graph = StateGraph(S)\n" + body)])


def test_documented_example(write) -> None:
    path = write("graph.py", EXAMPLE)
    scanner = langgraph.LangGraphScanner()
    assert scanner.can_scan([path]) is True
    assert scanner.scan([path]) == ScanResult(
        framework="langgraph",
        agents=[
            AgentInfo(name="researcher", framework="langgraph", source_file=str(path), variable_name="researcher_fn"),
            AgentInfo(name="writer", framework="langgraph", source_file=str(path), variable_name="writer_fn"),
        ],
        edges=[EdgeInfo(source="researcher", target="writer")],
        entry_file=str(path),
        raw_imports=["from langgraph.graph import StateGraph"],
    )


@pytest.mark.parametrize(
    ("body", "expected"),
    [
        pytest.param("graph.add_node(researcher_fn)", [("researcher_fn", "researcher_fn")], id="one plain name"),
        pytest.param('graph.add_node("writer", self.writer_fn)', [("writer", "writer")], id="function by attribute"),
        pytest.param('graph.add_node("writer", action=writer_fn)', [("writer", "writer")], id="function by keyword"),
        pytest.param("graph.add_node(node='writer', action=writer_fn)", [], id="name by keyword"),
        pytest.param('graph.add_node("", writer_fn)', [("", "writer_fn")], id="empty name"),
        pytest.param("graph.add_node(f'{x}', fn)\ngraph.add_node(nodes[0], fn)\ngraph.add_node()", [], id="no usable name"),
        pytest.param(
            'graph.add_node("a", first)\ngraph.add_node("a", second)', [("a", "first")], id="first declaration wins"
        ),
        pytest.param(
            'def extend(graph):\n    graph.add_node("late", late_fn)\ngraph.add_node("early", early_fn)',
            [("early", "early_fn"), ("late", "late_fn")],
            id="walk order",
        ),
        pytest.param(
            'compiled = graph.compile()\ncompiled.add_node("x", fn)\nother.add_node("y", fn)',
            [],
            id="receiver that is no graph variable",
        ),
        pytest.param(
            'self.graph.add_node("a", fn)\nbuild().add_node("b", fn)\ngraphs[0].add_node("c", fn)',
            [("a", "fn"), ("b", "fn"), ("c", "fn")],
            id="receivers taken on trust",
        ),
        pytest.param('graph.add_node("__end__", fn)', [("__end__", "fn")], id="node names are not sentinels"),
    ],
)
def test_nodes(write, body: str, expected: list[tuple[str, str]]) -> None:
    assert nodes(scan_body(write, body)) == expected


@pytest.mark.parametrize(
    ("body", "expected"),
    [
        pytest.param(
            'graph.add_edge(START, "writer")\ngraph.add_edge("writer", END)\n'
            'graph.add_edge("__start__", "writer")\ngraph.add_edge("writer", "__end__")',
            [],
            id="sentinels dropped",
        ),
        pytest.param('graph.add_edge("start", "writer")', [("start", "writer")], id="lower-case start is a node"),
        pytest.param('graph.add_edge("a", "b")\ngraph.add_edge("a", "b")', [("a", "b"), ("a", "b")], id="repeats kept"),
        pytest.param('graph.add_edge("a", "a")\ngraph.add_edge("a", "nowhere")', [("a", "a"), ("a", "nowhere")], id="self loop and unknown node"),
        pytest.param("graph.add_edge(researcher, writer)", [("researcher", "writer")], id="plain names"),
        pytest.param(
            'graph.add_edge(["researcher"], "writer")\ngraph.add_edge("a", graph.END)\n'
            'graph.add_edge("", "b")\ngraph.add_edge("a")\ngraph.add_edge(1, 2)',
            [],
            id="unusable ends",
        ),
        pytest.param(
            'graph.add_edge("a", "b", "c")\ngraph.add_edge("a", "b", weight=2)', [("a", "b"), ("a", "b")], id="extra arguments ignored"
        ),
        pytest.param(
            'graph.add_conditional_edges("a", route, {"x": "b"})\ngraph.set_entry_point("a")\ngraph.set_finish_point("b")',
            [],
            id="other builder methods",
        ),
        pytest.param('compiled.add_edge("a", "b")', [], id="receiver that is no graph variable"),
    ],
)
def test_edges(write, body: str, expected: list[tuple[str, str]]) -> None:
    assert edges(scan_body(write, body)) == expected


@pytest.mark.parametrize(
    ("source", "variables"),
    [
        ("graph = StateGraph(S)\nsub = langgraph.graph.StateGraph(S)", {"graph", "sub"}),
        ("def build():\n    workflow = StateGraph(S)", {"workflow"}),
        ("a = b = StateGraph(S)\ng: StateGraph = StateGraph(S)\nself.graph = StateGraph(S)", set()),
        ("graph = builders['state'](S)\nx, y = StateGraph(S), 1\ng = StateGraph(S).compile()", set()),
    ],
)
def test_graph_variables(source: str, variables: set[str]) -> None:
    assert langgraph._find_graph_variables(ast.parse(source)) == variables


@pytest.mark.parametrize(
    ("source", "imports", "lines"),
    [
        ("import langgraph", True, []),
        ("from langgraph.graph import StateGraph as SG", True, ["from langgraph.graph import StateGraph"]),
        ("from .langgraph.graph import StateGraph", True, ["from langgraph.graph import StateGraph"]),
        ("from my_langgraph_utils import *", True, ["from my_langgraph_utils import *"]),
        ("from . import langgraph", False, []),
        ("import LangGraph  # langgraph", False, []),
        ("from typing import langgraph", False, []),
    ],
)
def test_import_test_and_lines(source: str, imports: bool, lines: list[str]) -> None:
    tree = ast.parse(source)
    assert langgraph._has_langgraph_import(tree) is imports
    assert langgraph._collect_langgraph_imports(tree) == lines


@pytest.mark.parametrize(
    ("source", "expected"),
    [("'writer'", "writer"), ("writer_fn", "writer_fn"), ("graph.END", ""), ("['a']", ""), ("3", ""), ("f'{x}'", "")],
)
def test_str_from_node(source: str, expected: str) -> None:
    assert langgraph._str_from_node(ast.parse(source).body[0].value) == expected


def test_graph_variables_are_per_file(write) -> None:
    declares = write("a.py", HEADER + "graph = StateGraph(S)\n")
    uses = write("b.py", HEADER + 'graph.add_node("x", fn)\ngraph.add_edge("x", "y")\n')
    result = langgraph.LangGraphScanner().scan([declares, uses])
    assert result.agents == [] and result.edges == []


def test_same_node_in_two_files_gives_two_agents(write) -> None:
    body = HEADER + 'graph = StateGraph(S)\ngraph.add_node("shared", fn)\n'
    first, second = write("a.py", body), write("b.py", body)
    result = langgraph.LangGraphScanner().scan([first, second])
    assert [(a.name, a.source_file) for a in result.agents] == [("shared", str(first)), ("shared", str(second))]


def test_entry_file_is_the_first_file_declaring_a_graph(write) -> None:
    nodes_only = write("nodes.py", HEADER + 'self.graph.add_node("a", fn)\n')
    declares = write("graph.py", HEADER + "graph = StateGraph(S)\n")
    later = write("other.py", HEADER + "g = StateGraph(S)\n")
    scanner = langgraph.LangGraphScanner()
    assert scanner.scan([nodes_only, declares, later]).entry_file == str(declares)
    assert scanner.scan([nodes_only]).entry_file == str(nodes_only)


def test_extractors_called_directly() -> None:
    tree = ast.parse('g.add_node("a", fa)\nh.add_node("b", fb)\ng.add_edge("a", "b")\nh.add_edge("b", "a")')
    assert [a.name for a in langgraph._extract_nodes(tree, {"g"}, "x.py")] == ["a"]
    assert langgraph._extract_edges(tree, {"h"}) == [EdgeInfo(source="b", target="a")]


def test_support_graph_project(project_files) -> None:
    files = project_files("langgraph_graph")
    scanner = langgraph.LangGraphScanner()
    assert scanner.can_scan(files) is True
    graph = "agent/graph.py"

    def node(name: str, function: str) -> AgentInfo:
        return AgentInfo(name=name, framework="langgraph", source_file=graph, variable_name=function)

    assert scanner.scan(files) == ScanResult(
        framework="langgraph",
        agents=[
            node("classifier", "classify"),
            node("billing", "billing_agent"),
            node("technical", "technical_agent"),
            node("reviewer", "review_answer"),
            node("escalate", "escalate"),
        ],
        edges=[EdgeInfo(source="billing", target="reviewer"), EdgeInfo(source="technical", target="reviewer")],
        entry_file=graph,
        raw_imports=[
            "from langgraph.graph import END, START, StateGraph",
            "from langgraph.checkpoint.memory import MemorySaver",
            "from langgraph.graph.message import add_messages",
        ],
    )
