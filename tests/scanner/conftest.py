"""Fixtures for the scanner tests: source files written into a temporary project."""

from __future__ import annotations

from collections.abc import Callable
from pathlib import Path

import pytest

# The sample projects are scanned, never collected.
collect_ignore_glob = ["projects/*"]

PROJECTS = Path(__file__).parent / "projects"


@pytest.fixture
def project_files(monkeypatch: pytest.MonkeyPatch) -> Callable[[str], list[Path]]:
    """Enters one sample project and returns its Python files, relative and sorted."""

    def files(name: str) -> list[Path]:
        monkeypatch.chdir(PROJECTS / name)
        return sorted(Path(".").rglob("*.py"))

    return files
