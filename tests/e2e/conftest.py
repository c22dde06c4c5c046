"""Fixtures for the end-to-end tests: a sample project copied, onboarded with `vantrel init`, then run by pytest."""

from __future__ import annotations

import shutil
from collections.abc import Callable
from pathlib import Path

import pytest
import yaml

from vantrel.cli import main

# The sample projects are onboarded and run, never collected.
collect_ignore_glob = ["projects/*"]

PROJECTS = Path(__file__).parent / "projects"


@pytest.fixture
def onboard(pytester: pytest.Pytester, capsys: pytest.CaptureFixture[str]) -> Callable[..., Path]:
    """Copies a sample project into the test's folder, runs `vantrel init` on it (with `options`),
    and returns the folder that holds the written scenario.yaml and agents.py: `written` inside the
    copy, or the `--output` folder when the options name one."""

    def run(project: str, written: str, *options: str) -> Path:
        root = pytester.path / project
        shutil.copytree(PROJECTS / project, root)
        assert main(["init", str(root), *options]) == 0, capsys.readouterr().err
        folder = Path(options[options.index("--output") + 1]) if "--output" in options else root / written
        assert (folder / "scenario.yaml").is_file() and (folder / "agents.py").is_file()
        return folder

    return run


def edit(path: Path, old: str, new: str) -> None:
    """What a user does to a starter file: replaces one text by another."""
    text = path.read_text(encoding="utf-8")
    assert old in text
    path.write_text(text.replace(old, new), encoding="utf-8")


def assert_starter_checkers_registered(scenario: Path) -> None:
    """Every assertion the starter scenario names has a registered checker, so the run judges them all."""
    from vantrel.properties.base import registry

    data = yaml.safe_load(scenario.read_text(encoding="utf-8"))
    assert [a["name"] for a in data["assertions"] if a["name"] not in registry.names()] == []


