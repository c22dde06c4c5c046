"""The behaviour the three scanners share: module shape, reading, skipping, the scan loop and the entry file."""

from __future__ import annotations

import ast
import importlib
import inspect
import logging
import os
import signal
from dataclasses import dataclass
from pathlib import Path
from types import ModuleType

import pytest

from vantrel.scanner import SCANNERS
from vantrel.scanner.base import FrameworkScanner, ScanResult


@dataclass(frozen=True)
class Framework:
    """One scanner and the smallest sources that exercise it."""

    module: str
    cls: str
    word: str
    agent_source: str  # imports the framework and defines one agent named "solo", no entry
    import_line: str  # the one import line agent_source gives
    entry_source: str  # imports the framework and passes the entry test, no agents


FRAMEWORKS = [
    Framework(
        "crewai",
        "CrewAIScanner",
        "crewai",
        "from crewai import Agent\nsolo = Agent(role='r')\n",
        "from crewai import Agent",
        "from crewai import Crew\ncrew = Crew(agents=[], tasks=[])\n",
    ),
    Framework(
        "langgraph",
        "LangGraphScanner",
        "langgraph",
        "from langgraph.graph import StateGraph\n\ndef build(self):\n    self.graph.add_node('solo', solo)\n",
        "from langgraph.graph import StateGraph",
        "from langgraph.graph import StateGraph\ngraph = StateGraph(dict)\n",
    ),
    Framework(
        "autogen",
        "AutoGenScanner",
        "autogen",
        "from autogen import AssistantAgent\nsolo = AssistantAgent(name='solo')\n",
        "from autogen import AssistantAgent",
        "from autogen import GroupChat\nchat = GroupChat(agents=[], messages=[])\n",
    ),
]


@pytest.fixture(params=FRAMEWORKS, ids=[f.module for f in FRAMEWORKS])
def framework(request: pytest.FixtureRequest) -> Framework:
    return request.param


def module_of(framework: Framework) -> ModuleType:
    return importlib.import_module(f"vantrel.scanner.{framework.module}")


def scanner_of(framework: Framework) -> FrameworkScanner:
    return getattr(module_of(framework), framework.cls)()


def names(result: ScanResult) -> list[str]:
    return [agent.name for agent in result.agents]


def test_registry_names_every_scanner_module() -> None:
    assert SCANNERS == tuple(f.module for f in FRAMEWORKS)


def test_module_shape(framework: Framework) -> None:
    module = module_of(framework)
    cls = getattr(module, framework.cls)
    assert issubclass(cls, FrameworkScanner) and cls.__module__ == module.__name__
    assert module.logger is logging.getLogger(f"vantrel.scanner.{framework.module}")
    assert isinstance(cls.__dict__["framework_name"], property)
    for name in ("can_scan", "scan"):
        assert str(inspect.signature(getattr(cls, name))) == "(self, python_files)"
    assert str(inspect.signature(module._get_call_name)) == "(node)"


def test_framework_name_is_read_only(framework: Framework) -> None:
    scanner = scanner_of(framework)
    assert scanner.framework_name == framework.word
    with pytest.raises(AttributeError, match=f"property 'framework_name' of '{framework.cls}' object has no setter"):
        scanner.framework_name = "other"  # type: ignore[misc]


@pytest.mark.parametrize(
    ("call", "expected"),
    [
        ("Agent()", "Agent"),
        ("crewai.core.Agent()", "Agent"),
        ("self.Agent()", "Agent"),
        ("make()()", ""),
        ("agents[0]()", ""),
        ("(lambda: 0)()", ""),
    ],
)
def test_get_call_name(framework: Framework, call: str, expected: str) -> None:
    node = ast.parse(call).body[0].value
    assert module_of(framework)._get_call_name(node) == expected


def test_empty_file_list(framework: Framework) -> None:
    scanner = scanner_of(framework)
    assert scanner.can_scan([]) is False
    assert scanner.scan([]) == ScanResult(framework=framework.word, agents=[], entry_file="", raw_imports=[])


@pytest.mark.parametrize("mention", ["# built with {word}\n", "NOTE = 'runs on {word}'\n", "import other  # {word}\n"])
def test_mention_without_import_is_skipped(framework: Framework, write, mention: str) -> None:
    body = framework.agent_source.split("\n", 1)[1]
    path = write("mention.py", mention.format(word=framework.word) + body)
    scanner = scanner_of(framework)
    assert scanner.can_scan([path]) is False
    assert scanner.scan([path]) == scanner.scan([])


def test_file_with_syntax_error_is_skipped(framework: Framework, write) -> None:
    broken = write("broken.py", f"import {framework.word}\ndef broken(:\n")
    good = write("good.py", framework.agent_source)
    scanner = scanner_of(framework)
    assert scanner.can_scan([broken]) is False
    assert scanner.can_scan([broken, good]) is True
    result = scanner.scan([broken, good])
    assert names(result) == ["solo"] and result.raw_imports == [framework.import_line]


def dangling_link(tmp_path: Path, word: str) -> Path:
    link = tmp_path / "gone.py"
    link.symlink_to(tmp_path / "missing.py")
    return link


def directory(tmp_path: Path, word: str) -> Path:
    path = tmp_path / "package.py"
    path.mkdir()
    return path


def nul_byte(tmp_path: Path, word: str) -> Path:
    path = tmp_path / "nul.py"
    path.write_bytes(f"import {word}\n".encode() + b"x = 1\x00\n")
    return path


def deeply_nested(tmp_path: Path, word: str) -> Path:
    source = f"import {word}\nx = " + " + ".join(["a"] * 100_000) + "\n"
    with pytest.raises(RecursionError, match="maximum recursion depth exceeded"):
        ast.parse(source)
    path = tmp_path / "nested.py"
    path.write_text(source)
    return path


def parser_overflow(tmp_path: Path, word: str) -> Path:
    source = f"import {word}\nx = " + "-" * 100_000 + "1\n"
    with pytest.raises(MemoryError, match="too complex to parse"):
        ast.parse(source)
    path = tmp_path / "overflow.py"
    path.write_text(source)
    return path


class LockedPath(type(Path())):
    """A file the process may not read, whatever its privileges."""

    def read_text(self, *args: object, **kwargs: object) -> str:
        raise PermissionError(13, "Permission denied", str(self))


def named_pipe(tmp_path: Path, word: str) -> Path:
    path = tmp_path / "pipe.py"
    os.mkfifo(path)
    # Reading a pipe nobody writes to would block the scan for ever; fail instead of hanging.
    signal.alarm(10)
    return path


def no_permission(tmp_path: Path, word: str) -> Path:
    path = tmp_path / "locked.py"
    path.write_text(f"import {word}\n")
    return LockedPath(path)


@pytest.mark.parametrize(
    "unusable",
    [
        dangling_link,
        directory,
        nul_byte,
        deeply_nested,
        parser_overflow,
        no_permission,
        named_pipe,
    ],
)
def test_unusable_file_is_skipped(framework: Framework, write, tmp_path: Path, unusable) -> None:
    try:
        bad = unusable(tmp_path, framework.word)
        good = write("good.py", framework.agent_source)
        scanner = scanner_of(framework)
        assert scanner.can_scan([bad]) is False
        assert scanner.can_scan([bad, good]) is True
        result = scanner.scan([bad, good, bad])
    finally:
        signal.alarm(0)
    assert names(result) == ["solo"]
    assert result.entry_file == str(good)


def test_byte_order_mark_is_dropped(framework: Framework, write) -> None:
    path = write("bom.py", b"\xef\xbb\xbf" + framework.agent_source.encode())
    scanner = scanner_of(framework)
    assert scanner.can_scan([path]) is True
    assert names(scanner.scan([path])) == ["solo"]


def test_undecodable_bytes_are_dropped(framework: Framework, write) -> None:
    path = write("latin.py", framework.agent_source.encode() + b"# caf\xe9\n")
    assert names(scanner_of(framework).scan([path])) == ["solo"]


@pytest.mark.parametrize("ending", ["\r\n", "\r"])
def test_a_plain_path_is_read_as_a_text_mode_read_gives_it(framework: Framework, write, ending: str) -> None:
    """Line ends as text mode turns them, a mark dropped, bad bytes left out: the same scan either way."""
    source = framework.agent_source.replace("\n", ending) + f'x = """one{ending}two"""{ending}'
    path = write("ends.py", b"\xef\xbb\xbf" + source.encode() + b"# caf\xe9" + ending.encode())
    scanner = scanner_of(framework)
    assert scanner.scan([path]) == scanner.scan([CountingPath(path)])
    assert names(scanner.scan([path])) == ["solo"]


def test_within_read_once_every_scanner_reads_each_file_once(write) -> None:
    from vantrel.scanner.base import read_once

    paths = [CountingPath(write(f"{f.module}.py", f.agent_source)) for f in FRAMEWORKS]
    CountingPath.reads = []
    with read_once():
        for framework in FRAMEWORKS:
            scanner = scanner_of(framework)
            assert scanner.can_scan(paths) and names(scanner.scan(paths)) == ["solo"]
        with read_once():  # an inner one keeps what the outer one read
            scanner_of(FRAMEWORKS[0]).scan(paths)
    assert CountingPath.reads == [f"{f.module}.py" for f in FRAMEWORKS]
    scanner_of(FRAMEWORKS[0]).scan(paths)
    assert len(CountingPath.reads) == 2 * len(FRAMEWORKS)


def test_error_after_parsing_ends_the_call(framework: Framework, write, monkeypatch: pytest.MonkeyPatch) -> None:
    def refuse(**fields: object) -> None:
        raise RuntimeError("record refused")

    monkeypatch.setattr(module_of(framework), "AgentInfo", refuse)
    path = write("agents.py", framework.agent_source)
    with pytest.raises(RuntimeError, match="^record refused$"):
        scanner_of(framework).scan([path])


@pytest.mark.parametrize(
    ("order", "expected"),
    [
        (["agents", "entry", "entry2"], "entry"),
        (["entry2", "agents", "entry"], "entry2"),
        (["agents", "agents2"], "agents"),
        (["plain"], ""),
    ],
)
def test_entry_file(framework: Framework, write, order: list[str], expected: str) -> None:
    sources = {
        "agents": framework.agent_source,
        "agents2": framework.agent_source,
        "entry": framework.entry_source,
        "entry2": framework.entry_source,
        "plain": f"import {framework.word}\n",
    }
    paths = {name: write(f"{name}.py", sources[name]) for name in order}
    result = scanner_of(framework).scan([paths[name] for name in order])
    assert result.entry_file == (str(paths[expected]) if expected else "")


def test_path_listed_twice_is_scanned_twice(framework: Framework, write) -> None:
    path = write("agents.py", framework.agent_source)
    result = scanner_of(framework).scan([path, path])
    assert names(result) == ["solo", "solo"]
    assert result.raw_imports == [framework.import_line] * 2


def test_path_text_is_kept_as_given(framework: Framework, write, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.chdir(write("pkg/agents.py", framework.agent_source).parent.parent)
    result = scanner_of(framework).scan([Path("pkg/agents.py")])
    assert result.entry_file == "pkg/agents.py"
    assert [agent.source_file for agent in result.agents] == ["pkg/agents.py"]


class CountingPath(type(Path())):
    """A path that records every read of its file."""

    reads: list[str] = []

    def read_text(self, *args: object, **kwargs: object) -> str:
        CountingPath.reads.append(self.name)
        return super().read_text(*args, **kwargs)


def test_each_file_is_read_once_and_can_scan_stops_early(framework: Framework, write) -> None:
    write("a.py", "print('no framework here')\n")
    write("b.py", framework.agent_source)
    write("c.py", framework.entry_source)
    paths = [CountingPath(write("x.py").parent / name) for name in ("a.py", "b.py", "c.py")]
    scanner = scanner_of(framework)
    CountingPath.reads = []
    assert scanner.can_scan(paths) is True
    assert CountingPath.reads == ["a.py", "b.py"]
    CountingPath.reads = []
    scanner.scan(paths)
    assert CountingPath.reads == ["a.py", "b.py", "c.py"]
