"""The loader: agents modules found, run and selected; project files run for generated agents modules."""

from __future__ import annotations

import sys
import textwrap
from pathlib import Path

import pytest

from vantrel.loader import AgentsFileMissing, load_agents, load_agents_module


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
