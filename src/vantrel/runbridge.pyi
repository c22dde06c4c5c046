"""Type information for the compiled pytest plug-in."""

from pathlib import Path
from typing import Any

import pytest

from vantrel.loader import AgentsFileMissing as AgentsFileMissing
from vantrel.loader import AgentsModuleError as AgentsModuleError
from vantrel.loader import ScenarioSetupError as ScenarioSetupError
from vantrel.loader import load_agents as load_agents
from vantrel.scenario import ScenarioConfig

def pytest_collect_file(parent: pytest.Collector, file_path: Path) -> pytest.Collector | None: ...

class ScenarioFile(pytest.File):
    def collect(self) -> Any: ...

class ScenarioItem(pytest.Item):
    scenario: ScenarioConfig
    def __init__(self, *, scenario: ScenarioConfig, **kwargs: Any) -> None: ...
    def runtest(self) -> None: ...
    def repr_failure(self, excinfo: Any) -> Any: ...  # type: ignore[override]
    def reportinfo(self) -> tuple[Any, int, str]: ...

class VantrelAssertionError(Exception): ...
