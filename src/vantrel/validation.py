"""Reading and checking scenario files: each problem named on one line (a stand-in for the full checks)."""

from __future__ import annotations

from pathlib import Path
from typing import Any, Sequence

import yaml
from pydantic import ValidationError

from vantrel.scenario import ScenarioConfig


class ScenarioError(ValueError):
    """A scenario file that cannot be run as written; `problems` holds one line per mistake."""

    def __init__(self, path: Path | None, problems: Sequence[str]) -> None:
        self.path = path
        self.problems = list(problems)
        where = f"{path}: " if path is not None else ""
        if len(self.problems) == 1:
            text = where + self.problems[0]
        else:
            text = f"{where}{len(self.problems)} problems in the scenario:" + "".join(
                f"\n  - {problem}" for problem in self.problems)
        super().__init__(text)


def load_checked(path: Path) -> ScenarioConfig:
    """Reads the scenario file at `path` once (UTF-8, with or without a byte-order mark) and checks it."""
    path = Path(path)
    try:
        source = path.read_text(encoding="utf-8-sig")
    except UnicodeDecodeError as error:
        raise ScenarioError(path, [f"not UTF-8 text ({error.reason} at byte {error.start})"]) from None
    loader = getattr(yaml, "CSafeLoader", yaml.SafeLoader)
    try:
        raw = yaml.load(source, Loader=loader)
    except yaml.MarkedYAMLError as error:
        mark = error.problem_mark or error.context_mark
        where = f"line {mark.line + 1}, column {mark.column + 1}: " if mark is not None else ""
        raise ScenarioError(path, [f"YAML syntax error at {where}{error.problem or error.context}"]) from None
    if not isinstance(raw, dict):
        raise ScenarioError(path, [f"the top level must be a mapping, got {type(raw).__name__}"])
    try:
        scenario = ScenarioConfig.model_validate(raw)
    except ValidationError as error:
        raise ScenarioError(path, [f"{'.'.join(map(str, e['loc'])) or 'scenario'}: {e['msg']}"
                                   for e in error.errors()]) from None
    import vantrel.properties  # noqa: F401  (registers the checkers)
    from vantrel.properties.base import registry

    unknown = [f"assertion {n}: no checker is registered as {a.name!r}"
               for n, a in enumerate(scenario.assertions, start=1) if a.name not in registry.names()]
    if unknown:
        raise ScenarioError(path, unknown)
    return scenario


def check(scenario: ScenarioConfig, agents: Sequence[Any] | None = None, path: Path | None = None) -> None:
    """Checks a scenario already loaded; raises ScenarioError."""
