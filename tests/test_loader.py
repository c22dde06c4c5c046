"""The loader: agents modules found, run and selected; project files run for generated agents modules."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
import warnings
from pathlib import Path

import pytest

from vantrel.adapters.raw import RawAgent
from vantrel.loader import (AgentsFileMissing, AgentsModuleError, load_agents, load_agents_module, load_real_agents,
                            placeholder_reason)


@pytest.fixture
def agents_module_using_its_own_name(tmp_path: Path) -> Path:
    """Dataclasses with postponed annotations and TypedDict hints look the module up by name."""
    path = tmp_path / "agents.py"
    path.write_text(textwrap.dedent("""
        from __future__ import annotations
        import sys, typing
        from dataclasses import dataclass

        class State(typing.TypedDict):
            step: int

        @dataclass
        class Settings:
            name: str

        hints = typing.get_type_hints(State)
        folder_first = sys.path[0]
        agents = {"settings": Settings("a"), "module": sys.modules[__name__], "hints": hints}
    """))
    return path


def test_the_agents_module_runs_afresh_as_a_module_and_leaves_the_search_path(
        agents_module_using_its_own_name: Path) -> None:
    path = agents_module_using_its_own_name
    saved = list(sys.path)
    try:
        first, second = load_agents_module(path), load_agents_module(agents_path=path)
        assert first["module"].__name__ == "_vantrel_agents" and first["module"] is not second["module"]
        assert first["module"].folder_first == str(path.parent) and first["hints"] == {"step": int}
        assert sys.path == saved and sys.modules["_vantrel_agents"] is second["module"]
        (path.parent / "agents.txt").write_text("agents = {}")
        with pytest.raises(ImportError, match=r"^Cannot load: .*agents\.txt$"):
            load_agents_module(path.parent / "agents.txt")
        path.write_text("import sys\nraise SystemExit(1)\n")
        with pytest.raises(SystemExit):
            load_agents_module(path)
        assert sys.path == saved and sys.modules["_vantrel_agents"] is second["module"]
    finally:
        sys.modules.pop("_vantrel_agents", None)


def test_the_agents_module_is_compiled_once_per_file_version_and_run_afresh(
        tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    """Without written bytecode each load compiled the file again; an edit is compiled anew."""
    import importlib.machinery

    compiled: list[str] = []
    compile_source = importlib.machinery.SourceFileLoader.source_to_code

    def counted(self, data, path, *args, **kwargs):
        compiled.append(path)
        return compile_source(self, data, path, *args, **kwargs)

    monkeypatch.setattr(importlib.machinery.SourceFileLoader, "source_to_code", counted)
    monkeypatch.setattr(sys, "dont_write_bytecode", True)
    path = tmp_path / "agents.py"
    path.write_text("agents = {'a': object()}\n")
    try:
        first, second = load_agents_module(path), load_agents_module(path)
        assert first["a"] is not second["a"] and compiled == [str(path)]
        path.write_text("agents = {'a': object(), 'b': 2}\n")
        assert load_agents_module(path)["b"] == 2 and len(compiled) == 2
    finally:
        sys.modules.pop("_vantrel_agents", None)


def test_load_agents_finds_loads_and_selects(tmp_path: Path) -> None:
    from vantrel.scenario import ScenarioConfig

    team = ScenarioConfig(name="t", agents=[{"name": "b"}, {"name": "a"}])
    (tmp_path / "agents.py").write_text("agents = {'a': 1, 'b': 2, 'c': 3}\n")
    try:
        assert load_agents(team, tmp_path / "scenario.yaml") == [2, 1]
        with pytest.raises(AgentsFileMissing, match=r"^No agents file for scenario 't': .*nowhere.py does not exist"):
            load_agents(team.model_copy(update={"agents_file": "nowhere.py"}), tmp_path / "scenario.yaml")
    finally:
        sys.modules.pop("_vantrel_agents", None)


# ---- an agents module whose own code fails is the user's error, in one line -----------------------

#: (agents module, the start of the one line that refuses it; the scenario declares agents a and b)
FAILING_AGENTS = [
    ("class Stop(BaseException):\n    pass\nraise Stop('halt')\n", "Cannot load agents module {agents}: Stop: halt (agents.py:3)"),
    ("class Agent:\n    @property\n    def name(self):\n        raise RuntimeError('no name')\n"
     "agents = {'a': Agent(), 'b': Agent()}\n",
     "The agents module {agents} raised reading or comparing the name of the agent 'a': RuntimeError: no name"),
    ("class Name(str):\n    def __eq__(self, other):\n        raise TypeError('no comparing')\n    __hash__ = str.__hash__\n"
     "class Agent:\n    name = Name('a')\nagents = {'a': Agent(), 'b': Agent()}\n",
     "The agents module {agents} raised reading or comparing the name of the agent 'a': TypeError: no comparing"),
    ("class Team(dict):\n    def __contains__(self, key):\n        raise KeyError('locked')\nagents = Team()\n",
     "The agents module {agents} raised looking up the agent 'a' in its 'agents' mapping: KeyError: 'locked'"),
    ("class Team(dict):\n    def __getitem__(self, key):\n        raise LookupError('gone')\nagents = Team(a=1, b=2)\n",
     "The agents module {agents} raised looking up the agent 'a' in its 'agents' mapping: LookupError: gone"),
]


@pytest.mark.parametrize(("source", "line"), FAILING_AGENTS)
def test_an_agents_module_whose_code_fails_is_refused_in_one_line(tmp_path: Path, monkeypatch: pytest.MonkeyPatch,
                                                                  source: str, line: str) -> None:
    from vantrel.scenario import ScenarioConfig

    monkeypatch.chdir(tmp_path)
    (tmp_path / "agents.py").write_text(source)
    team = ScenarioConfig(name="t", agents=[{"name": "a"}, {"name": "b"}])
    try:
        with pytest.raises(AgentsModuleError) as refused:
            load_agents(team, tmp_path / "scenario.yaml")
    finally:
        sys.modules.pop("_vantrel_agents", None)
    assert str(refused.value).startswith(line.format(agents=tmp_path / "agents.py"))
    assert "\n" not in str(refused.value)


def test_an_agents_file_that_is_no_regular_file_is_refused_without_reading_it(tmp_path: Path) -> None:
    from vantrel.scenario import ScenarioConfig

    os.mkfifo(tmp_path / "pipe.py")
    team = ScenarioConfig(name="t", agents=[{"name": "a"}], agents_file="pipe.py")
    with pytest.raises(AgentsModuleError, match=r"^Cannot load agents module .*pipe\.py: it is not a regular file; "
                                                r"name a Python file in agents_file$"):
        load_agents(team, tmp_path / "scenario.yaml")


# ---- the project files of a generated agents module ----------------------------------------------


def placeholder(name: str) -> RawAgent:
    return RawAgent(name, lambda msg, state: "acknowledged")


@pytest.fixture
def flow_layout(tmp_path: Path) -> Path:
    """A project installed from `src` (its pyproject.toml says so), whose crew file sits in folders
    without __init__.py and imports the package by its own absolute name and its sibling relatively."""
    root = tmp_path / "flow"
    crew = root / "src" / "flowpkg" / "crews" / "poem_crew"
    crew.mkdir(parents=True)
    (root / "pyproject.toml").write_text("[project]\nname = 'flowpkg'\n")
    (root / "src" / "flowpkg" / "__init__.py").write_text("")
    (root / "src" / "flowpkg" / "constants.py").write_text("TOPIC = 'notes'\n")
    (crew / "tools.py").write_text("TOOL = 'pen'\n")
    (crew / "poem_crew.py").write_text("from flowpkg.constants import TOPIC\nfrom .tools import TOOL\n"
                                       "writer = (TOPIC, TOOL)\n")
    return crew


@pytest.fixture
def flat_layout(tmp_path: Path) -> Path:
    """A project installed from its own folder (setup.cfg), whose app/ folder is no package."""
    root = tmp_path / "flat"
    (root / "app").mkdir(parents=True)
    (root / "setup.cfg").write_text("[metadata]\nname = flat\n")
    (root / "app" / "tools.py").write_text("TOOL = 'hammer'\n")
    (root / "app" / "main.py").write_text("from app.tools import TOOL\nwriter = (TOOL,)\n")
    return root / "app"


@pytest.fixture
def package_setup_layout(tmp_path: Path) -> Path:
    """A package holding a module named setup.py, under the project's pyproject.toml: the package
    is no project root, so its relative imports work."""
    root = tmp_path / "pkgsetup"
    package = root / "app"
    package.mkdir(parents=True)
    (root / "pyproject.toml").write_text("[project]\nname = 'app'\n")
    (package / "__init__.py").write_text("")
    (package / "setup.py").write_text("def build():\n    return 'graph'\n")
    (package / "tools.py").write_text("TOOL = 'saw'\n")
    (package / "graph.py").write_text("from .setup import build\nfrom .tools import TOOL\nwriter = (build(), TOOL)\n")
    return package


@pytest.mark.parametrize(("layout", "file", "found"), [
    ("flow_layout", "poem_crew.py", ("notes", "pen")),
    ("flat_layout", "main.py", ("hammer",)),
    ("package_setup_layout", "graph.py", ("graph", "saw")),
])
def test_project_files_import_the_project_as_it_is_installed(request: pytest.FixtureRequest, layout: str, file: str,
                                                             found: tuple[str, ...]) -> None:
    folder: Path = request.getfixturevalue(layout)
    saved_path, saved = list(sys.path), set(sys.modules)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            agents = load_real_agents(str(folder / "agents.py"), "autogen", {"writer": (file, "writer")},
                                      {"writer": placeholder("writer")})
        assert sys.path == saved_path
    finally:
        for name in set(sys.modules) - saved:
            del sys.modules[name]
    assert agents["writer"].agent == found and placeholder_reason(agents["writer"]) is None


SCRIPT = """\
import warnings
warnings.filterwarnings("ignore")

writer = "the writer"

def main():
    helper = "made inside main"
    return helper

if __name__ == "__main__":
    reviewer, other = "made under the main-program guard", None
"""


def test_each_agent_that_cannot_be_reached_gets_its_own_placeholder_marked_whatever_the_filters(
        tmp_path: Path) -> None:
    (tmp_path / "team.py").write_text(SCRIPT)
    stand_ins = {name: placeholder(name) for name in ("writer", "helper", "reviewer", "absent", "extra")}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        agents = load_real_agents(str(tmp_path / "agents.py"), "autogen",
                                  {name: ("team.py", name) for name in ("writer", "helper", "reviewer", "absent")},
                                  stand_ins)
    assert list(agents) == ["writer", "helper", "reviewer", "absent", "extra"]
    assert agents["writer"].agent == "the writer"
    assert placeholder_reason(agents["helper"]) == ("ImportError: team.py makes 'helper' inside the function main "
                                                    "(line 6), which agents.py cannot reach: make it at the top level")
    assert placeholder_reason(agents["reviewer"]) == (
        "ImportError: team.py makes 'reviewer' inside an `if` block (line 10), which did not run when agents.py loaded "
        "the file (it loads it under a name of its own, so a main-program guard is false): make it at the top level")
    assert placeholder_reason(agents["absent"]) == ("ImportError: team.py defines no 'absent' at its top level (one "
                                                    "made inside a function cannot be reached from agents.py)")
    assert placeholder_reason(agents["extra"]) == "agents.py names no real agent 'extra' in REAL_AGENTS"
    # The project silenced every warning as it loaded: the marks on the agents still say it.
    assert [str(w.message) for w in caught] == []


def test_an_agent_without_placeholder_whose_real_one_fails_is_an_import_error(tmp_path: Path) -> None:
    with pytest.raises(ImportError, match=r"agent 'writer' has no placeholder in PLACEHOLDERS, and its real agent "
                                          r"could not be loaded: ImportError: .*missing\.py is not there"):
        load_real_agents(str(tmp_path / "agents.py"), "autogen", {"writer": ("missing.py", "writer")}, {})


def test_installed_packages_inside_a_project_folder_are_never_set_aside(tmp_path: Path) -> None:
    """A project's `.venv` often lies in its own folder: what is installed there stays loaded when
    another project loads (an extension such as numpy's cannot load twice in one process)."""
    for project in ("one", "two"):
        (tmp_path / project).mkdir()
        (tmp_path / project / "pyproject.toml").write_text("")
        (tmp_path / project / "main.py").write_text("import installed_lib\na = installed_lib.VALUE\n")
    site = tmp_path / "one" / ".venv" / "site"
    site.mkdir(parents=True)
    (site / "installed_lib.py").write_text("VALUE = 'installed'\n")
    script = textwrap.dedent("""
        import sys, sysconfig
        root, site = sys.argv[1], sys.argv[2]
        paths = sysconfig.get_paths
        sysconfig.get_paths = lambda *args, **kwargs: {**paths(*args, **kwargs), "purelib": site}
        sys.path.append(site)
        from vantrel.adapters.raw import RawAgent
        from vantrel.loader import load_real_agents

        def load(project):
            stand_in = {"a": RawAgent("a", lambda msg, state: "x")}
            return load_real_agents(f"{root}/{project}/agents.py", "autogen", {"a": ("main.py", "a")}, stand_in)

        load("one")
        installed = sys.modules["installed_lib"]
        assert load("two")["a"].agent == "installed"
        assert sys.modules["installed_lib"] is installed, "set aside and imported again"
    """)
    subprocess.run([sys.executable, "-c", script, str(tmp_path), str(site)], check=True, timeout=60)


def test_a_project_file_beside_its_pyproject_is_reached(tmp_path: Path) -> None:
    # The file's folder is the one the project is installed from: its package path is empty.
    (tmp_path / "pyproject.toml").write_text("[project]\nname = 'desk'\n")
    (tmp_path / "team.py").write_text("helper = 'from the file'\n")
    saved = set(sys.modules)
    try:
        agents = load_real_agents(str(tmp_path / "agents.py"), "autogen", {"helper": ("team.py", "helper")},
                                  {"helper": placeholder("helper")})
    finally:
        for name in set(sys.modules) - saved:
            del sys.modules[name]
    assert agents["helper"].agent == "from the file"


#: A graph built at the top level: a ToolNode over a list named like a function, and a node function
#: that the file defines again after building the graph.
TOOL_GRAPH = """\
from typing import TypedDict
from langgraph.graph import StateGraph, START
from langgraph.prebuilt import ToolNode

def multiply(a: int, b: int) -> int:
    \"\"\"Multiplies.\"\"\"
    return a * b

{tools}

class State(TypedDict):
    messages: list

def summary(state):
    return {{"messages": [{{"role": "assistant", "content": "the graph's summary"}}]}}

builder = StateGraph(State)
builder.add_node("tools", ToolNode([multiply]))
builder.add_node("summary", summary)
builder.add_edge(START, "summary")
graph = builder.compile()

def summary(state):
    return {{"messages": [{{"role": "assistant", "content": "a later summary"}}]}}
"""


@pytest.mark.parametrize("tools", ["tools = [multiply]", "def tools():\n    return [multiply]"], ids=["list", "function"])
def test_graph_nodes_are_bound_as_the_top_level_graph_holds_them(tmp_path: Path, tools: str) -> None:
    pytest.importorskip("langgraph")
    (tmp_path / "graph.py").write_text(TOOL_GRAPH.format(tools=tools))
    real = {"tools": ("graph.py", "tools"), "summary": ("graph.py", "summary")}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        agents = load_real_agents(str(tmp_path / "agents.py"), "langgraph", real,
                                  {name: placeholder(name) for name in real})
    assert agents["summary"].respond({"turn": 1, "sender": "a", "content": "hi"}) == "the graph's summary"
    assert placeholder_reason(agents["tools"]) == ("ImportError: graph.py: its graph adds the node 'tools' as a "
                                                   "ToolNode, not as a function; name a node function for it in "
                                                   "REAL_AGENTS to run one")


def test_a_text_in_real_agents_is_the_reason_its_agent_is_a_placeholder(tmp_path: Path) -> None:
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        agents = load_real_agents(str(tmp_path / "agents.py"), "langgraph",
                                  {"tools": "graph.py:25 adds it as ToolNode(tools), not as a function"},
                                  {"tools": placeholder("tools")})
    assert placeholder_reason(agents["tools"]) == "graph.py:25 adds it as ToolNode(tools), not as a function"
    assert [str(w.message) for w in caught] == ["Could not import real agents (graph.py:25 adds it as ToolNode(tools), "
                                                "not as a function). Falling back to placeholder agents."]


#: A child forked while another thread loads an agents module (holding the load lock) loads another.
FORK_WHILE_LOADING = """
import builtins, os, signal, sys, threading
from vantrel.loader import load_agents_module

builtins.held, builtins.done = threading.Event(), threading.Event()
slow, quick = sys.argv[1:]
threading.Thread(target=load_agents_module, args=(slow,)).start()
builtins.held.wait()
pid = os.fork()
if pid == 0:
    signal.alarm(20)
    os._exit(0 if list(load_agents_module(quick)) == ["q"] else 1)
builtins.done.set()
sys.exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork on this platform")
def test_a_child_forked_while_another_thread_loads_can_load(tmp_path: Path) -> None:
    (tmp_path / "slow").mkdir()
    (tmp_path / "quick").mkdir()
    (tmp_path / "slow" / "agents.py").write_text("import builtins\nbuiltins.held.set()\nbuiltins.done.wait()\nagents = {}\n")
    (tmp_path / "quick" / "agents.py").write_text("agents = {'q': None}\n")
    done = subprocess.run([sys.executable, "-W", "ignore", "-c", FORK_WHILE_LOADING, str(tmp_path / "slow" / "agents.py"),
                           str(tmp_path / "quick" / "agents.py")], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stderr) == (0, "")
