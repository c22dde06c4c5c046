"""The package's imports, Python's own and those the compiled modules make through the interpreter:
each goes to a module of the same or a lower layer, and none closes a circle."""

from __future__ import annotations

import ast
import fnmatch
import re
from pathlib import Path

import pytest

SOURCE = Path(__file__).parents[1] / "src" / "vantrel"

#: The picture the imports must fit, lowest layer first; a module takes the first pattern it matches.
#: The frame's imports count as its own ("vantrel._frame"): every compiled module links it.
LAYERS = (
    # What everything may use: plain records, texts, the exit statuses, the scenario model.
    ("vantrel", "vantrel.registry", "vantrel.agent", "vantrel.status", "vantrel.terminal", "vantrel.failures",
     "vantrel._tracedata", "vantrel.scenario", "vantrel.adapters", "vantrel.adapters._text", "vantrel.adapters.base",
     "vantrel.scanner", "vantrel.scanner.base", "vantrel.properties", "vantrel.faults"),
    # The trace and the interfaces that checkers and injectors implement.
    ("vantrel.trace", "vantrel.properties.base", "vantrel.faults.base"),
    # The frame, the modules built on it and the adapters; loading a project's agents.
    ("vantrel._frame", "vantrel._frameprobe", "vantrel.properties.*", "vantrel.faults.*", "vantrel.scanner.*",
     "vantrel.adapters.*", "vantrel.loader"),
    # Checking a scenario, telling verdicts, writing starter files.
    ("vantrel.validation", "vantrel.report", "vantrel.scaffold"),
    # Running scenarios and replaying saved runs.
    ("vantrel.engine", "vantrel.replay"),
    # What a user starts: the command line, its init, the pytest plug-in.
    ("vantrel.cli", "vantrel.onboard", "vantrel.runbridge"),
)

#: A compiled module's import through the interpreter: `import_name("m", ...)`, `import_("m")`, a late slot.
COMPILED_IMPORT = re.compile(r'(?:import_name|import_|Late \w+)\s*[({]\s*"(vantrel[\w.]*)"')


def _name(path: Path) -> str:
    parts = list(path.relative_to(SOURCE.parent).with_suffix("").parts)
    if parts[-1] == "__init__":
        parts.pop()
    if parts[:2] == ["vantrel", "_frame"]:
        return "vantrel._frame"
    return ".".join(parts)


def _module(dotted: str) -> bool:
    base = SOURCE.parent / dotted.replace(".", "/")
    return base.is_dir() or base.with_suffix(".py").is_file() or base.with_suffix(".cpp").is_file()


def _imports() -> dict[str, set[str]]:
    """Module -> the package's modules it imports anywhere in its source (at its top or in a function)."""
    found: dict[str, set[str]] = {}
    for path in sorted(SOURCE.rglob("*.py")):
        names = found.setdefault(_name(path), set())
        for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
            if isinstance(node, ast.Import):
                names.update(alias.name for alias in node.names if alias.name.split(".")[0] == "vantrel")
            elif isinstance(node, ast.ImportFrom) and node.level == 0 and (node.module or "").split(".")[0] == "vantrel":
                for alias in node.names:
                    full = f"{node.module}.{alias.name}"
                    names.add(full if _module(full) else str(node.module))
    for path in sorted(SOURCE.rglob("*.cpp")):
        found.setdefault(_name(path), set()).update(COMPILED_IMPORT.findall(path.read_text(encoding="utf-8")))
    return {module: names - {module} for module, names in found.items()}


def _layer(module: str) -> int:
    for number, patterns in enumerate(LAYERS):
        if any(fnmatch.fnmatchcase(module, pattern) for pattern in patterns):
            return number
    pytest.fail(f"{module} is in no layer: add it to LAYERS in {Path(__file__).name}")


def test_every_import_goes_to_the_same_or_a_lower_layer() -> None:
    imports = _imports()
    assert {"vantrel.cli", "vantrel.loader", "vantrel._frame", "vantrel.properties.deadlock"} <= set(imports)
    upward = sorted(f"{module} -> {target}" for module, targets in imports.items() for target in targets
                    if _layer(target) > _layer(module))
    assert upward == []


def test_no_import_closes_a_circle() -> None:
    imports = _imports()
    circles: list[list[str]] = []
    state: dict[str, str] = {}

    def visit(module: str, path: list[str]) -> None:
        state[module] = "open"
        for target in sorted(imports.get(module, ())):
            if state.get(target) == "open":
                circles.append(path[path.index(target):] + [target])
            elif target not in state:
                visit(target, path + [target])
        state[module] = "done"

    for module in sorted(imports):
        if module not in state:
            visit(module, [module])
    assert circles == []


@pytest.mark.parametrize(("source", "found"), [
    ('m.attr("x") = classes::import_name("vantrel.engine", "verdict");', ["vantrel.engine"]),
    ('nb::module_::import_("vantrel.report")', ["vantrel.report"]),
    ('Late engine_module{"vantrel.engine"};', ["vantrel.engine"]),
    ('classes::import_name("pathlib", "Path")', []),
])
def test_the_compiled_imports_are_found(source: str, found: list[str]) -> None:
    assert COMPILED_IMPORT.findall(source) == found
