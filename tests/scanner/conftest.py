"""Fixtures for the scanner tests: source files written into a temporary project."""

from __future__ import annotations

import textwrap
from collections.abc import Callable
from pathlib import Path

import pytest

# The sample projects are scanned, never collected.
collect_ignore_glob = ["projects/*"]

PROJECTS = Path(__file__).parent / "projects"


@pytest.fixture
def write(tmp_path: Path) -> Callable[..., Path]:
    """Writes one source file (dedented) under the temporary directory and returns its path."""

    def write_file(name: str, source: str | bytes = "") -> Path:
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(source, bytes):
            path.write_bytes(source)
        else:
            path.write_text(textwrap.dedent(source), encoding="utf-8")
        return path

    return write_file


@pytest.fixture
def project_files(monkeypatch: pytest.MonkeyPatch) -> Callable[[str], list[Path]]:
    """Enters one sample project and returns its Python files, relative and sorted."""

    def files(name: str) -> list[Path]:
        monkeypatch.chdir(PROJECTS / name)
        return sorted(Path(".").rglob("*.py"))

    return files
