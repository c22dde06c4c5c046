"""Type information for the compiled scenario module."""

from pathlib import Path
from typing import Any, Sequence

from pydantic import BaseModel

class AgentConfig(BaseModel):
    name: str
    role: str | None = None
    config: dict[str, Any] = ...

class FaultConfig(BaseModel):
    at_turn: int
    action: str
    target: str
    params: dict[str, Any] = ...

class PropertyConfig(BaseModel):
    name: str
    params: dict[str, Any] = ...

class MilestoneConfig(BaseModel):
    name: str
    marker: str
    agent: str | None = None

class ScenarioConfig(BaseModel):
    name: str
    agents: list[AgentConfig]
    turns: int = 20
    inject: list[FaultConfig] = ...
    assertions: list[PropertyConfig] = ...
    runs: int = 5
    setup: dict[str, Any] = ...
    agents_file: str | None = None
    milestones: list[MilestoneConfig] = ...
    def _validate_agent_references(self) -> ScenarioConfig: ...

SCENARIO_KEYS: tuple[str, ...]

def read_document(path: Path | str, repeated: list[tuple[str, int, int]] | None = None) -> Any: ...
def note_repeats(node: Any, repeated: list[tuple[str, int, int]]) -> None: ...
def closest_name(word: object, names: Sequence[str]) -> str | None: ...
def load_scenario(path: Path | str) -> ScenarioConfig: ...
