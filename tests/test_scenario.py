"""The scenario model and the loader of scenario files."""

from __future__ import annotations

import ast
import inspect
import os
import subprocess
import sys
from pathlib import Path

import pytest
import yaml
from pydantic import BaseModel, ValidationError

from vantrel import scenario as scenario_module
from vantrel.scenario import AgentConfig, ScenarioConfig, load_scenario

AGENTS = [{"name": "planner"}, {"name": "executor"}]


def fault(target: str, **extra: object) -> dict:
    return {"at_turn": 1, "action": "drop", "target": target, **extra}


def test_models_are_pydantic_models_with_their_docs() -> None:
    for name, doc in [
        ("AgentConfig", "Configuration for one agent in a scenario."),
        ("FaultConfig", "A fault injection directive."),
        ("PropertyConfig", "An assertion to check against the simulation trace."),
        ("MilestoneConfig", "A named progress milestone that can be tracked during a simulation run."),
        ("ScenarioConfig", "Full configuration for one test scenario, loaded from YAML."),
    ]:
        model = getattr(scenario_module, name)
        assert issubclass(model, BaseModel) and model.__doc__ == doc and model.__module__ == "vantrel.scenario"
    assert list(ScenarioConfig.model_fields) == [
        "name", "agents", "turns", "inject", "assertions", "runs", "setup", "agents_file", "milestones",
    ]


def test_defaults_of_a_minimal_scenario() -> None:
    config = ScenarioConfig.model_validate({"name": "s", "agents": AGENTS})
    assert (config.turns, config.runs, config.inject, config.assertions, config.milestones) == (20, 5, [], [], [])
    assert config.setup == {} and config.agents_file is None
    assert isinstance(config.agents[0], AgentConfig) and config.agents[0].role is None and config.agents[0].config == {}
    other = ScenarioConfig.model_validate({"name": "t", "agents": []})
    assert other.inject is not config.inject and other.setup is not config.setup


@pytest.mark.parametrize(
    ("raw", "checks"),
    [
        ({"turns": "30"}, {"turns": 30}),
        ({"faults": [fault("nobody")], "extra": 1}, {"inject": []}),
        ({"agents_file": None}, {"agents_file": None}),
        ({"inject": [fault("executor", at_turn=-3, action="no-such-action")]}, {"runs": 5}),
        ({"milestones": [{"name": "m", "marker": "done", "agent": "ghost"}]}, {"turns": 20}),
        ({"agents": []}, {"agents": []}),
    ],
    ids=["text-int", "undeclared-keys-ignored", "null-agents-file", "unknown-action", "undeclared-milestone-agent",
         "no-agents"],
)
def test_accepted_documents(raw: dict, checks: dict) -> None:
    config = ScenarioConfig.model_validate({"name": "s", "agents": AGENTS, **raw})
    for key, value in checks.items():
        assert getattr(config, key) == value


@pytest.mark.parametrize(
    "raw",
    [
        {"name": "s"},
        {"name": "s", "agents": AGENTS, "turns": 2.5},
        {"name": "s", "agents": ["planner", "executor"]},
        {"name": "s", "agents": AGENTS, "inject": None},
        {"name": "s", "agents": AGENTS, "setup": None},
        {"name": "s", "agents": [{"name": None}]},
        {"name": 5, "agents": AGENTS},
    ],
    ids=["no-agents-key", "fractional-turns", "bare-agent-names", "null-inject", "null-setup", "null-agent-name", "number-for-text"],
)
def test_rejected_documents(raw: dict) -> None:
    with pytest.raises(ValidationError):
        ScenarioConfig.model_validate(raw)


@pytest.mark.parametrize(
    ("agents", "inject", "message"),
    [
        ([], [fault("executor")], "Fault target 'executor' is not a declared agent. Declared agents: []"),
        (
            [{"name": "reviewer"}, {"name": "executor"}, {"name": "reviewer"}],
            [fault("Executor")],
            "Fault target 'Executor' is not a declared agent. Declared agents: ['executor', 'reviewer']",
        ),
        (AGENTS, [fault("planner"), fault("ghost"), fault("phantom")], "Fault target 'ghost' is not a declared agent."),
        (AGENTS, [fault(" planner")], "Fault target ' planner' is not a declared agent."),
    ],
    ids=["no-agents", "case-and-repeats", "first-undeclared-only", "spaces-count"],
)
def test_fault_targets_must_be_declared(agents: list, inject: list, message: str) -> None:
    with pytest.raises(ValidationError) as caught:
        ScenarioConfig.model_validate({"name": "s", "agents": agents, "inject": inject, "setup": {"ghost": {}}})
    assert isinstance(caught.value, ValueError)
    assert caught.value.errors()[0]["loc"] == ()
    assert message in str(caught.value)
    assert "phantom" not in str(caught.value)


def test_the_fault_target_error_carries_its_fault() -> None:
    with pytest.raises(ValidationError) as caught:
        ScenarioConfig.model_validate({"name": "s", "agents": AGENTS, "inject": [fault("planner"), fault("ghost")]})
    error = caught.value.errors()[0]["ctx"]["error"]
    assert (error.fault, error.target, type(error)) == (1, "ghost", ValueError)


def test_validator_and_loader_show_their_parameters() -> None:
    assert list(inspect.signature(ScenarioConfig._validate_agent_references).parameters) == ["self"]
    config = ScenarioConfig(name="s", agents=[])
    assert list(inspect.signature(config._validate_agent_references).parameters) == []
    assert config._validate_agent_references() is config
    assert list(inspect.signature(load_scenario).parameters) == ["path"]
    assert load_scenario.__doc__.startswith("Load and validate a YAML scenario file.")


# --- the loader ---------------------------------------------------------------------------------


@pytest.fixture
def scenarios_dir(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    """A working directory holding scenarios/ with one .yaml, one .yml and one .txt file."""
    monkeypatch.chdir(tmp_path)
    folder = tmp_path / "scenarios"
    folder.mkdir()
    for name in ("a.yaml", "b.yml", "notes.txt"):
        (folder / name).write_text("name: x\n")
    return folder


def test_missing_file_proposes_yaml_files_beside_it(scenarios_dir: Path) -> None:
    (scenarios_dir / "c.yaml").write_text("")
    with pytest.raises(FileNotFoundError) as caught:
        load_scenario(Path("scenarios/smoke.yaml"))
    message = str(caught.value)
    prefix = "Scenario file not found: scenarios/smoke.yaml. Did you mean one of: ["
    assert message.startswith(prefix) and message.endswith("]?")
    proposed = yaml.safe_load(message[len(prefix) - 1 : -1])
    assert sorted(proposed[:2]) == ["scenarios/a.yaml", "scenarios/c.yaml"] and proposed[2:] == ["scenarios/b.yml"]


@pytest.mark.parametrize(
    ("path", "message"),
    [
        ("elsewhere/smoke.yaml", "Scenario file not found: elsewhere/smoke.yaml."),
        ("scenarios/empty/smoke.yaml", "Scenario file not found: scenarios/empty/smoke.yaml."),
        ("smoke.yaml", "Scenario file not found: smoke.yaml. Did you mean one of: ['top.yaml']?"),
    ],
    ids=["no-parent-dir", "no-yaml-beside", "bare-name"],
)
def test_missing_file_messages(scenarios_dir: Path, path: str, message: str) -> None:
    (scenarios_dir / "empty").mkdir()
    Path("top.yaml").write_text("")
    with pytest.raises(FileNotFoundError) as caught:
        load_scenario(Path(path))
    assert str(caught.value) == message


@pytest.mark.parametrize(
    ("content", "kind"),
    [("", "NoneType"), ("# only a comment\n", "NoneType"), ("- name: a\n", "list"), ("hello\n", "str"), ("3\n", "int"),
     ("true\n", "bool")],
)
def test_non_mapping_documents(tmp_path: Path, content: str, kind: str) -> None:
    path = tmp_path / "s.yaml"
    path.write_text(content)
    with pytest.raises(ValueError) as caught:
        load_scenario(path)
    assert str(caught.value) == f"Scenario file must be a YAML mapping, got {kind}: {path}"


def test_load_valid_file_and_pass_through_errors(tmp_path: Path) -> None:
    path = tmp_path / "s.yml"
    path.write_text("name: demo\nagents:\n  - name: a\ninject:\n  - {at_turn: 1, action: drop, target: a}\n")
    config = load_scenario(path)
    assert config.name == "demo" and config.inject[0].target == "a"
    assert load_scenario(path=str(path)) == config

    path.write_text("name: demo\n")
    with pytest.raises(ValidationError):
        load_scenario(path)
    path.write_text("name: [unclosed\n")
    with pytest.raises(yaml.YAMLError):
        load_scenario(path)
    path.write_text("name: a\n---\nname: b\n")
    with pytest.raises(yaml.YAMLError):
        load_scenario(path)
    with pytest.raises(IsADirectoryError):
        load_scenario(tmp_path)


def test_the_reader_notes_each_repeated_key_once_in_document_order(tmp_path: Path) -> None:
    """A mapping that aliases repeat is looked at once, and a merge key is no repeat."""
    path = tmp_path / "s.yaml"
    path.write_text("name: a\nbase: &b {x: 1, x: 2}\nmore: [*b, *b]\nmerged: {<<: *b, <<: *b, y: 1}\nname: b\n")
    repeated: list = []
    document = scenario_module.read_document(path, repeated)
    assert document == {"name": "b", "base": {"x": 2}, "more": [{"x": 2}, {"x": 2}], "merged": {"x": 2, "y": 1}}
    assert repeated == [("name", 5, 1), ("x", 2, 2)]
    assert scenario_module.read_document(tmp_path / "s.yaml") == document
    assert scenario_module.SCENARIO_KEYS == tuple(ScenarioConfig.model_fields)


def test_type_stub_declares_the_models_fields() -> None:
    stub = ast.parse((Path(scenario_module.__file__).parent / "scenario.pyi").read_text())
    declared = {
        node.name: [item.target.id for item in node.body if isinstance(item, ast.AnnAssign)]
        for node in stub.body
        if isinstance(node, ast.ClassDef)
    }
    assert declared == {name: list(getattr(scenario_module, name).model_fields) for name in declared}
    assert set(declared) == {"AgentConfig", "FaultConfig", "PropertyConfig", "MilestoneConfig", "ScenarioConfig"}


@pytest.mark.parametrize("reader", ["vantrel.scenario import load_scenario as read",
                                    "vantrel.validation import load_checked as read"])
def test_files_are_read_as_utf8_with_or_without_a_byte_order_mark_in_any_locale(tmp_path: Path, reader: str) -> None:
    """The locale's encoding is ASCII here; the file's text is UTF-8 all the same, for the loader and
    for the validation's own reading."""
    (tmp_path / "plain.yaml").write_bytes("name: café\nagents: [{name: señor}]\n".encode())
    (tmp_path / "marked.yaml").write_bytes(b"\xef\xbb\xbf" + "name: café\nagents: [{name: señor}]\n".encode())
    code = (f"import locale; from pathlib import Path; from {reader}\n"
            "assert locale.getencoding().lower() not in ('utf-8', 'utf8'), locale.getencoding()\n"
            "for name in ('plain.yaml', 'marked.yaml'):\n"
            "    s = read(Path(name)); assert (s.name, s.agents[0].name) == ('caf\\xe9', 'se\\xf1or'), s\n")
    env = {**os.environ, "LC_ALL": "C", "LANG": "C", "PYTHONCOERCECLOCALE": "0", "PYTHONUTF8": "0"}
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
