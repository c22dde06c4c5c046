"""CrewAI scanner: agents by assignment and by @CrewBase class, import lines and the entry file."""

from __future__ import annotations

import ast

import pytest

from vantrel.scanner import crewai
from vantrel.scanner.base import AgentInfo, ScanResult

HEADER = "from crewai import Agent, Crew\nfrom crewai.project import CrewBase, agent\n"


def rows(result: ScanResult) -> list[tuple[str, str, str, list[tuple[str, str]]]]:
    """Each agent as (name, role, variable_name, extra items in order)."""
    return [(a.name, a.role, a.variable_name, list(a.extra.items())) for a in result.agents]


def scan_body(write, body: str) -> ScanResult:
    return crewai.CrewAIScanner().scan([write("crew.py", HEADER + body)])


@pytest.mark.parametrize(
    ("body", "expected"),
    [
        pytest.param(
            'researcher = Agent(role="Senior Researcher", goal="Find facts", backstory="Curious by nature")',
            [
                (
                    "researcher",
                    "Senior Researcher",
                    "researcher",
                    [("goal", "Find facts"), ("backstory", "Curious by nature"), ("role", "Senior Researcher")],
                )
            ],
            id="module-level agent",
        ),
        pytest.param(
            'a = Agent(name="Lead Analyst", role="r")\nb = Agent(name="Fact-Checker")',
            [("lead_analyst", "r", "a", [("role", "r")]), ("fact_checker", "", "b", [])],
            id="name keyword sanitised",
        ),
        pytest.param(
            'Writer = Agent(name="", role=f"{topic} writer")',
            [("writer", "<role>", "Writer", [("role", "<role>")])],
            id="formatted role and empty name",
        ),
        pytest.param(
            'a = Agent(role="", goal="Ship it")',
            [("a", "Ship it", "a", [("goal", "Ship it")])],
            id="goal stands in for an empty role",
        ),
        pytest.param(
            "Chief = Agent(role=ROLE, goal=1, backstory=None, name=NAME)\nhelper = Agent(**config)",
            [("chief", "", "Chief", []), ("helper", "", "helper", [])],
            id="values that are not texts",
        ),
        pytest.param(
            "from crewai import Agent as CrewAgent\nx = CrewAgent(role='r')",
            [],
            id="aliased class",
        ),
        pytest.param(
            "a = b = Agent()\nc: Agent = Agent()\nself.d = Agent()\ne, f = Agent(), Agent()\n"
            "team = [Agent()]\ng = Agent().copy()\nAgent()\nh = wrap(Agent())",
            [],
            id="not single-name assignments",
        ),
        pytest.param(
            'def build():\n    inner = Agent(role="i")\nouter = Agent(role="o")',
            [("outer", "o", "outer", [("role", "o")]), ("inner", "i", "inner", [("role", "i")])],
            id="module level before function bodies",
        ),
        pytest.param(
            "@CrewBase\nclass Team:\n"
            "    @agent\n    def Senior_Writer(self):\n        return Agent(config=self.agents_config['w'])\n"
            "    @agent\n    def Helper(self):\n        return make_helper()\n"
            "    @agent\n    async def planner(self):\n        return Agent(role='Plan', goal='g')\n",
            [
                ("senior_writer", "", "Senior_Writer", []),
                ("Helper", "", "Helper", []),
                ("planner", "Plan", "planner", [("goal", "g"), ("role", "Plan")]),
            ],
            id="crewbase methods",
        ),
        pytest.param(
            "@CrewBase\nclass Team:\n"
            "    @agent\n    def writer(self):\n        w = Agent(role='W')\n        return w\n",
            [("w", "W", "w", [("role", "W")]), ("writer", "W", "writer", [("role", "W")])],
            id="crewbase method with a local agent gives two",
        ),
        pytest.param(
            "@CrewBase\nclass Team:\n"
            "    @agent\n    def first(self):\n        return pick(Agent(role='outer', llm=Agent(role='inner')))\n",
            [("first", "outer", "first", [("role", "outer")])],
            id="first agent call of a method in walk order",
        ),
        pytest.param(
            "class Plain:\n    @agent\n    def a(self):\n        return Agent()\n"
            "@crewbase\nclass Lower:\n    @agent\n    def b(self):\n        return Agent()\n"
            "@CrewBase\nclass Cased:\n    @Agent\n    def c(self):\n        return Agent()\n"
            "    if True:\n        @agent\n        def d(self):\n            return Agent()\n",
            [],
            id="not crewbase agent methods",
        ),
        pytest.param(
            "@CrewBase(strict=True)\nclass A:\n    @agent()\n    def a(self): ...\n"
            "@project.CrewBase\nclass B:\n    @project.agent\n    def b(self): ...\n"
            "def factory():\n    @CrewBase\n    class C:\n        @agent\n        def c(self): ...\n",
            [("a", "", "a", []), ("b", "", "b", []), ("c", "", "c", [])],
            id="crewbase reached other ways",
        ),
    ],
)
def test_agents(write, body: str, expected: list) -> None:
    assert rows(scan_body(write, body)) == expected


def test_records_carry_framework_and_file(write) -> None:
    path = write("crew.py", HEADER + "a = Agent(role='r')\n")
    [found] = crewai.CrewAIScanner().scan([path]).agents
    assert found == AgentInfo(
        name="a", role="r", framework="crewai", source_file=str(path), variable_name="a", extra={"role": "r"}
    )


@pytest.mark.parametrize(
    ("source", "imports", "lines"),
    [
        ("import crewai as c", True, ["import crewai"]),
        ("import os, crewai.tools, json", True, ["import crewai.tools"]),
        ("from crewai import Agent as A, Crew", True, ["from crewai import Agent, Crew"]),
        ("from crewai.project import *", True, ["from crewai.project import *"]),
        ("import crewai_tools", True, ["import crewai_tools"]),
        ("from ..crewai.tools import tool", True, ["from crewai.tools import tool"]),
        ("from . import crewai", False, []),
        ("import my_crewai\nfrom x.crewai import y", False, []),
        ("import CrewAI", False, []),
        ("if x:\n    import crewai\nfrom crewai import Agent", True, ["from crewai import Agent", "import crewai"]),
    ],
)
def test_import_test_and_lines(source: str, imports: bool, lines: list[str]) -> None:
    tree = ast.parse(source)
    assert crewai._has_crewai_import(tree) is imports
    assert crewai._collect_import_lines(tree, "crewai") == lines


def test_collect_import_lines_takes_its_prefix() -> None:
    tree = ast.parse("from crewai import Agent\nimport pydantic\nfrom pydantic import BaseModel")
    assert crewai._collect_import_lines(tree, "pydantic") == ["import pydantic", "from pydantic import BaseModel"]


@pytest.mark.parametrize(
    ("source", "expected"),
    [
        ("crew = Crew(agents=[])", True),
        ("crewai.Crew().kickoff()", True),
        ("def f():\n    return Crew()", True),
        ("MyCrew()", False),
        ("crew()", False),
        ("team = Crew", False),
    ],
)
def test_crew_definition(source: str, expected: bool) -> None:
    assert crewai._has_crew_definition(ast.parse(source)) is expected


@pytest.mark.parametrize(
    ("name", "expected"),
    [
        ("Lead Analyst", "lead_analyst"),
        ("fact-checker", "fact_checker"),
        ("Dr. O'Neil", "dr._o'neil"),
        ("Ärztin Team", "ärztin_team"),
        ("", ""),
    ],
)
def test_sanitize_name(name: str, expected: str) -> None:
    assert crewai._sanitize_name(name) == expected


@pytest.mark.parametrize(
    ("decorator", "expected"),
    [("agent", "agent"), ("project.agent", "agent"), ("agent()", "agent"), ("registry['agent']", "")],
)
def test_decorator_name(decorator: str, expected: str) -> None:
    node = ast.parse(f"@{decorator}\ndef f(): ...").body[0].decorator_list[0]
    assert crewai._get_decorator_name(node) == expected


def test_extract_kwargs() -> None:
    call = ast.parse('Agent(role="r", goal=f"{x}", backstory=1, **extra, name=NAME, llm="")').body[0].value
    assert crewai._extract_kwargs(call) == {"role": "r", "goal": "<goal>", "llm": ""}


def test_entry_file_is_the_first_file_calling_crew(write) -> None:
    agents = write("agents.py", HEADER + "a = Agent(role='r')\n")
    crew = write("crew.py", HEADER + "crew = Crew(agents=[a])\n")
    later = write("later.py", HEADER + "again = Crew(agents=[])\n")
    scanner = crewai.CrewAIScanner()
    assert scanner.scan([agents, crew, later]).entry_file == str(crew)
    assert scanner.scan([agents]).entry_file == str(agents)


def test_class_based_crew_project(project_files) -> None:
    files = project_files("crewai_crew")
    scanner = crewai.CrewAIScanner()
    assert scanner.can_scan(files) is True
    crew, reviewers = "src/market_research/crew.py", "src/market_research/reviewers.py"

    def found(name: str, source_file: str, variable_name: str, role: str = "", extra: dict | None = None) -> AgentInfo:
        return AgentInfo(
            name=name,
            role=role,
            framework="crewai",
            source_file=source_file,
            variable_name=variable_name,
            extra=extra or {},
        )

    assert scanner.scan(files) == ScanResult(
        framework="crewai",
        agents=[
            found("market_analyst", crew, "market_analyst"),
            found(
                "brief_writer",
                crew,
                "brief_writer",
                "Brief Writer",
                {
                    "goal": "Turn the analyst's findings into a one-page brief",
                    "backstory": "A former trade journalist who writes plainly.",
                    "role": "Brief Writer",
                },
            ),
            found("data_steward", crew, "data_steward"),
            found(
                "fact_checker",
                reviewers,
                "fact_checker",
                "Fact-Checker",
                {
                    "goal": "Make sure every figure in the brief has a source",
                    "backstory": "Spent ten years on a newspaper's research desk.",
                    "role": "Fact-Checker",
                },
            ),
            found("data_steward", reviewers, "steward", "<role>", {"role": "<role>"}),
        ],
        entry_file=crew,
        raw_imports=[
            "from crewai import Agent, Crew, Process, Task",
            "from crewai.project import CrewBase, agent, crew, task",
            "from crewai import Agent",
            "from crewai.tools import tool",
            "from crewai.tools import BaseTool",
        ],
    )
