"""`vantrel init`: which sources it reads, what it refuses, and that its writes never hurt a file."""

from __future__ import annotations

import os
import signal
import stat
import subprocess
import sys
from collections.abc import Callable, Iterator
from pathlib import Path

import pytest
import yaml

from vantrel.cli import main

GRAPH = """\
from langgraph.graph import StateGraph

def plan(state):
    return {}

graph = StateGraph(dict)
graph.add_node("planner", plan)
graph.add_node("coder", coder)
graph.add_edge("planner", "coder")
"""


@pytest.fixture
def graph_project(tmp_path: Path) -> Path:
    """A LangGraph project with its own virtual environment, caches, vendored copies and build output inside it."""
    project = tmp_path / "project"
    (project / "app").mkdir(parents=True)
    (project / "app" / "graph.py").write_text(GRAPH)
    decoy = GRAPH.replace('"planner"', '"decoy"')
    for folder in [".venv/lib/python3.13/site-packages/pkg", "env", "build/lib", "dist", "x.egg-info", ".git",
                   "lib/site-packages", "__pycache__", "vendor/langgraph", "third_party/lg", "node_modules/x"]:
        (project / folder).mkdir(parents=True)
        (project / folder / "a_first.py").write_text(decoy)
    (project / "env" / "pyvenv.cfg").write_text("home = /usr/bin\n")
    os.mkfifo(project / "app" / "a_pipe.py")
    return project


def test_init_writes_both_files_beside_the_entry_file(graph_project: Path, capsys: pytest.CaptureFixture[str],
                                                      monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.chdir(graph_project)
    assert main(["init"]) == 0
    out = capsys.readouterr().out
    assert out.startswith("Found a LangGraph project: 2 agents (planner, coder)\n  entry file: app/graph.py\n"
                          "  communication edges: 1\n  nodes whose function bears their name (wired when their file "
                          "defines it, else a placeholder in agents.py): coder\n")
    assert ("\n  ensures_handoff fails until each <expected-data> in scenario.yaml is replaced by a value that should "
            "pass between those agents\nWrote:\n  app/scenario.yaml\n  app/agents.py\nNext:\n  pytest app/scenario.yaml"
            in out)
    scenario = yaml.safe_load((graph_project / "app" / "scenario.yaml").read_text(encoding="utf-8"))
    assert [a["name"] for a in scenario["agents"]] == ["planner", "coder"]
    assert "# Source: app/graph.py\n" in (graph_project / "app" / "scenario.yaml").read_text(encoding="utf-8")
    assert (graph_project / "app" / "agents.py").read_text(encoding="utf-8").startswith(
        "# " + "=" * 76 + "\n# Vantrel agents file")
    assert sorted(p.name for p in (graph_project / "app").iterdir()) == ["a_pipe.py", "agents.py", "graph.py",
                                                                         "scenario.yaml"]


def test_init_never_overwrites_without_force(graph_project: Path, capsys: pytest.CaptureFixture[str]) -> None:
    app = graph_project / "app"
    (app / "scenario.yaml").write_text("mine")
    assert main(["init", str(graph_project)]) == 2
    assert capsys.readouterr().err == (f"vantrel: {app / 'scenario.yaml'} already exists; nothing written. "
                                       "Use --force to replace, or --output DIR to write elsewhere.\n")
    assert sorted(p.name for p in app.iterdir()) == ["a_pipe.py", "graph.py", "scenario.yaml"]
    assert main(["init", str(graph_project), "--force"]) == 0
    assert (app / "scenario.yaml").read_text().startswith("# ====")
    assert main(["init", str(graph_project), "--force"]) == 0  # its own agents.py is replaced again


def test_init_output_folder_is_created(graph_project: Path, tmp_path: Path) -> None:
    assert main(["init", str(graph_project), "--output", str(tmp_path / "out" / "here")]) == 0
    assert sorted(p.name for p in (tmp_path / "out" / "here").iterdir()) == ["agents.py", "scenario.yaml"]


def test_init_never_replaces_a_project_source(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    (tmp_path / "agents.py").write_text("from autogen import AssistantAgent\nhelper = AssistantAgent(name='helper')\n")
    assert main(["init", str(tmp_path), "--force"]) == 2
    assert capsys.readouterr().err == (f"vantrel: {tmp_path / 'agents.py'} is one of the project's own sources, and "
                                       "even --force does not replace it; remove it or choose another folder with "
                                       "--output DIR. Nothing written.\n")
    assert not (tmp_path / "scenario.yaml").exists()


@pytest.mark.parametrize(
    ("files", "message"),
    [
        ({}, "no Python files in {dir} (virtual environments, site-packages, vendored, hidden and build folders "
             "are left out); nothing written."),
        ({"main.py": "print('hello')\n", ".venv/x.py": GRAPH, "vendor/lg.py": GRAPH},
         "none of the 1 Python files in {dir} imports CrewAI, LangGraph or AutoGen; nothing written."),
        ({"crew.py": "from crewai import Crew\ncrew = Crew(agents=[], tasks=[])\n"},
         "{dir} uses CrewAI, but the scan found no agents in its sources; nothing written."),
        ({"team.py": "from autogen_agentchat.agents import AssistantAgent\n"
                     "helper = AssistantAgent(name='helper', model_client=None)\n"},
         "{dir} uses AutoGen AgentChat (autogen_agentchat), which vantrel init does not support (it reads AG2 "
         "projects, module autogen); nothing written."),
        ({"worker.py": "from autogen_core import RoutedAgent\nclass Worker(RoutedAgent):\n    pass\n"},
         "{dir} uses AutoGen AgentChat (autogen_core), which vantrel init does not support (it reads AG2 "
         "projects, module autogen); nothing written."),
        ({"main.py": "print('hello')\n", "bindings.py": GRAPH + "#" * (1 << 20)},
         "none of the 1 Python files in {dir} imports CrewAI, LangGraph or AutoGen (not read, larger than 1 MiB: "
         "{dir}/bindings.py); nothing written."),
    ],
    ids=["no-python", "no-framework", "no-agents", "agentchat", "agentchat-without-agents", "too-large"],
)
def test_init_with_nothing_to_scaffold_writes_nothing(tmp_path: Path, capsys: pytest.CaptureFixture[str],
                                                      files: dict[str, str], message: str) -> None:
    for name, source in files.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(source)
    before = sorted(tmp_path.rglob("*"))
    assert main(["init", str(tmp_path)]) == 2
    assert capsys.readouterr().err == "vantrel: " + message.format(dir=tmp_path) + "\n"
    assert sorted(tmp_path.rglob("*")) == before


def test_files_beyond_the_size_limit_are_not_read_and_named(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    def padded(node: str, size: int) -> str:
        source = GRAPH.replace('"planner"', f'"{node}"').replace('graph.add_node("coder", coder)\n', "")
        return source + "#" * (size - len(source))

    (tmp_path / "graph.py").write_text(GRAPH)
    (tmp_path / "at_limit.py").write_text(padded("kept", 1 << 20))
    (tmp_path / "generated.py").write_text(padded("left_out", (1 << 20) + 1))
    assert main(["init", str(tmp_path)]) == 0
    out = capsys.readouterr().out
    assert out.startswith("Found a LangGraph project: 3 agents (kept, planner, coder)\n")
    assert f"\n  not read, larger than 1 MiB: {tmp_path / 'generated.py'}\nWrote:\n" in out


#: A graph whose nodes are added in every way: only `plan` and `coder` are functions of their own name.
NODE_SHAPES = """from langgraph.graph import StateGraph
from langgraph.prebuilt import ToolNode

def plan(state):
    return {}

class Reviewer:
    def review(self, state):
        return {}

summarise = StateGraph(dict).compile()
graph = StateGraph(dict)
graph.add_node(plan)
graph.add_node("tools", ToolNode([]))
graph.add_node("reviewer", Reviewer().review)
graph.add_node("summarise", summarise)
graph.add_node("inner", StateGraph(dict).compile())
graph.add_node("coder", coder)
"""


def test_the_summary_tells_function_nodes_from_other_nodes(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    (tmp_path / "graph.py").write_text(NODE_SHAPES)
    assert main(["init", str(tmp_path)]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[2:4] == [
        "  nodes whose function bears their name (wired when their file defines it, else a placeholder in "
        "agents.py): plan, coder",
        "  nodes added as something other than a function of their name (a ToolNode, a subgraph, a method), run as "
        "placeholders in agents.py: tools, reviewer, summarise, inner",
    ]
    # agents.py binds none of them by name: each is its placeholder, with the reason as its entry.
    table = (tmp_path / "agents.py").read_text()
    for entry in ['"plan": ("graph.py", "plan"),',
                  '"tools": "graph.py:14 adds it as ToolNode([]), not as a function",',
                  '"reviewer": "graph.py:15 adds it as Reviewer().review, not as a function",',
                  '"summarise": "graph.py:16 adds it as summarise, an object the file assigns, not as a function",',
                  '"inner": "graph.py:17 adds it as StateGraph(dict).compile(), not as a function",',
                  '"coder": ("graph.py", "coder"),']:
        assert f"\n    {entry}\n" in table


def test_init_needs_a_directory(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    assert main(["init", str(tmp_path / "nope")]) == 2
    assert capsys.readouterr().err == (f"vantrel: {tmp_path / 'nope'} is not a directory: give the folder of your "
                                       "agent project.\n")


#: Two scripts in one folder that both define an agent named `User`.
SCRIPT = """\
from autogen import AssistantAgent, UserProxyAgent, GroupChat
user = UserProxyAgent(name="User")
helper = AssistantAgent(name="{helper}")
"""


def test_duplicate_agent_names_are_made_unique_in_both_files(tmp_path: Path,
                                                             capsys: pytest.CaptureFixture[str]) -> None:
    (tmp_path / "a.py").write_text(SCRIPT.format(helper="User_2"))
    (tmp_path / "b.py").write_text(SCRIPT.format(helper="helper"))
    assert main(["init", str(tmp_path)]) == 0
    assert "4 agents (User, User_2, User_3, helper)" in capsys.readouterr().out
    scenario = yaml.safe_load((tmp_path / "scenario.yaml").read_text(encoding="utf-8"))
    declared = [a["name"] for a in scenario["agents"]]
    assert declared == ["User", "User_2", "User_3", "helper"]
    named = [a["params"]["agent"] for a in scenario["assertions"] if "agent" in a.get("params", {})]
    assert named and set(named) <= set(declared)
    text = (tmp_path / "agents.py").read_text(encoding="utf-8")
    assert '    "User_3": ("b.py", "user"),\n' in text
    assert '    "User_3": RawAgent("User_3", _User_3_handler, initial_state={"step": 0}),\n' in text


def test_unprintable_paths_are_shown_escaped_on_a_strict_terminal(tmp_path: Path) -> None:
    project = tmp_path / os.fsdecode(b"caf\xe9")
    project.mkdir()
    (project / "crew.py").write_text("from crewai import Agent\nwriter = Agent(role='Writer')\n")
    done = subprocess.run([sys.executable, "-m", "vantrel.cli", "init", str(project)], capture_output=True,
                          env={**os.environ, "PYTHONIOENCODING": "ascii:strict"}, timeout=60)
    assert done.returncode == 0, done.stderr
    assert b"caf\\udce9" in done.stdout and (project / "agents.py").is_file()


@pytest.fixture
def locked_folder(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    """A folder whose entries cannot be listed or looked at, as for a user without permission
    (the superuser, who runs some test machines, can read every folder, so the refusals are made here)."""
    locked = tmp_path / "locked"
    (locked / "inner").mkdir(parents=True)
    (locked / "inner" / "crew.py").write_text("from crewai import Agent\nhidden = Agent(role='Hidden')\n")
    def inside(path: object, itself: bool = False) -> bool:
        if not isinstance(path, (str, bytes, os.PathLike)):
            return False  # an open file descriptor
        text = os.fsdecode(path)
        return text.startswith(str(locked) + os.sep) or (itself and text == str(locked))

    def refusing(real: Callable, refused: Callable[[object], bool]) -> Callable:
        def call(path: object = ".", *args: object, **kwargs: object) -> object:
            if refused(path):
                raise PermissionError(13, "Permission denied", os.fsdecode(path))  # type: ignore[arg-type]
            return real(path, *args, **kwargs)
        return call

    monkeypatch.setattr(os, "scandir", refusing(os.scandir, lambda path: inside(path, itself=True)))
    monkeypatch.setattr(os, "stat", refusing(os.stat, inside))
    monkeypatch.setattr(os, "lstat", refusing(os.lstat, inside))
    return locked


def test_unreadable_folders_are_skipped(tmp_path: Path, locked_folder: Path,
                                        capsys: pytest.CaptureFixture[str]) -> None:
    (tmp_path / "crew.py").write_text("from crewai import Agent\nwriter = Agent(role='Writer')\n")
    assert main(["init", str(tmp_path)]) == 0
    assert "1 agent (writer)" in capsys.readouterr().out


# ---- hostile targets ------------------------------------------------------------------------------

CREW = "from crewai import Agent\nwriter = Agent(role='Writer')\n"


def snapshot(*roots: Path) -> dict[str, object]:
    """Every entry under the roots, without following links: its kind, and a file's bytes or a link's target."""
    seen: dict[str, object] = {}
    for root in roots:
        for folder, subfolders, names in os.walk(root):
            for name in subfolders + names:
                path = os.path.join(folder, name)
                mode = os.lstat(path).st_mode
                if stat.S_ISLNK(mode):
                    seen[path] = ("link", os.readlink(path))
                elif stat.S_ISREG(mode):
                    seen[path] = ("file", Path(path).read_bytes(), os.lstat(path).st_ino)
                else:
                    seen[path] = ("other", stat.S_IFMT(mode))
    return seen


@pytest.fixture
def no_hang() -> Iterator[None]:
    """Fails the test instead of letting it block forever (a named pipe opened for writing)."""
    def expire(signum: int, frame: object) -> None:
        raise TimeoutError("vantrel init blocked")

    previous = signal.signal(signal.SIGALRM, expire)
    signal.alarm(20)
    yield
    signal.alarm(0)
    signal.signal(signal.SIGALRM, previous)


Setup = Callable[[Path, Path], None]

HOSTILE: list[tuple[str, Setup, str]] = [
    ("scenario.yaml links outside", lambda p, o: (p / "scenario.yaml").symlink_to(o / "precious.txt"),
     "scenario.yaml is a symbolic link"),
    ("agents.py links to a source", lambda p, o: (p / "agents.py").symlink_to(p / "crew.py"),
     "agents.py is a symbolic link"),
    ("agents.py dangling link", lambda p, o: (p / "agents.py").symlink_to(o / "missing.py"),
     "agents.py is a symbolic link"),
    ("agents.py hard link to a source", lambda p, o: os.link(p / "crew.py", p / "agents.py"),
     "agents.py is one of the project's own sources"),
    ("scenario.yaml hard link outside", lambda p, o: os.link(o / "precious.txt", p / "scenario.yaml"),
     "scenario.yaml has other hard links"),
    ("agents.py is a folder", lambda p, o: ((p / "scenario.yaml").write_text("mine"), (p / "agents.py").mkdir()),
     "agents.py is not a regular file"),
    ("scenario.yaml is a named pipe", lambda p, o: os.mkfifo(p / "scenario.yaml"),
     "scenario.yaml is not a regular file"),
    ("scenario.yaml links to a folder", lambda p, o: (p / "scenario.yaml").symlink_to(o),
     "scenario.yaml is a symbolic link"),
]


@pytest.mark.parametrize(("setup", "problem"), [case[1:] for case in HOSTILE], ids=[case[0] for case in HOSTILE])
def test_hostile_targets_are_refused_and_nothing_changes(tmp_path: Path, capsys: pytest.CaptureFixture[str],
                                                         no_hang: None, setup: Setup, problem: str) -> None:
    project, outside = tmp_path / "project", tmp_path / "outside"
    project.mkdir()
    outside.mkdir()
    (project / "crew.py").write_text(CREW)
    (outside / "precious.txt").write_text("keep me")
    setup(project, outside)
    before = snapshot(project, outside)
    assert main(["init", str(project), "--force"]) == 2
    err = capsys.readouterr().err
    assert err.startswith(f"vantrel: {project}/{problem}") and err.endswith("Nothing written.\n")
    assert snapshot(project, outside) == before


def test_output_that_is_a_file_is_refused(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    (tmp_path / "crew.py").write_text(CREW)
    (tmp_path / "out").write_text("a file")
    assert main(["init", str(tmp_path), "--output", str(tmp_path / "out")]) == 2
    assert capsys.readouterr().err == (f"vantrel: {tmp_path / 'out'} is not a folder; nothing written. Choose another "
                                       "with --output DIR.\n")
    assert (tmp_path / "out").read_text() == "a file"


def test_force_replaces_earlier_starter_files_without_leaving_anything_behind(tmp_path: Path) -> None:
    (tmp_path / "crew.py").write_text(CREW)
    assert main(["init", str(tmp_path)]) == 0
    (tmp_path / "scenario.yaml").write_text("edited")
    assert main(["init", str(tmp_path), "--force"]) == 0
    assert sorted(p.name for p in tmp_path.iterdir()) == ["agents.py", "crew.py", "scenario.yaml"]
    assert (tmp_path / "scenario.yaml").read_text(encoding="utf-8").startswith("# ====")
    assert (tmp_path / "crew.py").read_text() == CREW
