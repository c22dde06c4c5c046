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


#: Documents read both by the reader and by PyYAML's safe loader: every value, type, repeated-key note
#: and error text must agree.
SAFE_LOADER_DOCUMENTS = [
    "",
    "# only a comment\n",
    "---\n",
    "plain text",
    "name: a\nagents: [{name: p}, {name: q, role: r}]\nturns: 12\nsetup: {p: {secret: s-1}}\n",
    # integers, as YAML 1.1 writes them
    "[0, -0, +5, 017, 0o17, 0x1F, 0xff_FF, 0b101, 0b1_0, 1_000, 00, 0_, 08, 09_1, -0x1a, +0b11]\n",
    "[99999999999999999999999, -99999999999999999999999, 0x_f, 0b, 0x, 0b_, 0x_]\n",
    # floats, infinities, nan, and what only looks like them
    "[1.5, -1.5, 1., .5, -.5, +.5, ._5, 1_0.5_0, 1.0e+5, 1.0E-3, 1.0e5, 1e5, 1e+5, 1.e+2, -0.0]\n",
    "[.inf, -.Inf, +.INF, .NaN, .nan, +.nan, .Nan, inf, nan, 1.5.5, 1..5]\n",
    # sexagesimal numbers, timestamps, merge and value keys
    "[12:30, -1:20, 1:20.5, 190:20:30, 1:60, 2001-12-14, 2001-12-14t21:59:43.10-05:00, 2001-12-14 21:59:43.10]\n",
    "base: &b {x: 1}\nmerged: {<<: *b, y: 2}\nvalue: {=: 3}\n",
    # booleans and null, and their look-alikes
    "[yes, Yes, YES, no, No, NO, true, True, TRUE, false, False, FALSE, on, On, ON, off, Off, OFF, y, n, yEs]\n",
    "[~, null, Null, NULL, nUll, '', \"\", 'null', \"~\"]\n",
    "a:\nb: ~\n? c\n",
    # quoted, block and folded text, escapes and other scripts
    "['1', \"true\", '0x1F', \"\\0\\t\\u00e9\", 'it''s', \"a\\\nb\"]\n",
    "literal: |\n  line one\n  line two\nfolded: >-\n  one\n  two\n\n  three\nkeep: |+\n  x\n\n",
    "plain: this is\n  folded over\n\n  lines\nnon-ascii: héllo 👋 日本\nключ: значение\n",
    # tags, as the safe loader treats them
    "[!!str 1, !!int '7', ! 12, !!float 3, !!bool yes, !!null '', !!binary aGk=, !!seq [1]]\n",
    "!!set {a, b}\n",
    "[!!omap [{a: 1}], !!pairs [{a: 1}]]\n",
    "!custom 1\n",
    "!!int 'x'\n",
    # anchors and aliases, shared and recursive
    "a: &x [1, 2]\nb: *x\nc: &y text\nd: *y\n",
    "&r [*r, 1]\n",
    "&m {self: *m}\n",
    "? &k key\n: 1\n*k : 2\n",
    "a: &x 1\nb: &x 2\nc: *x\n",
    "a: *nowhere\n",
    # keys: repeats, unhashable, complex
    "name: a\nname: b\nsub: {x: 1, y: {x: 2, x: 3}, x: 4}\nname: c\n",
    "1: a\n'1': b\n1: c\n0x1: d\n",
    "{[1, 2]: x}\n",
    "? {a: 1}\n: x\n",
    "? [a]\n: x\n",
    # errors of the parser and the composer
    "a: 1\n---\nb: 2\n",
    "a: [1, 2\n",
    "a:\n\t- 1\n",
    "a: 'unterminated\n",
    "a: 1\n b: 2\n",
    "- a\nb: c\n",
    "key: value\n...\nmore\n",
    "a: \x07\n",
    "[" * 150 + "]" * 150,
    "x: " + "{a: " * 60 + "1" + "}" * 60 + "\n",
]


def _outcome(load) -> tuple:
    """What a load gives: its value's repr and the types in it, or its error's type and text."""
    try:
        value = load()
    except Exception as error:  # compared below, whatever it is
        return type(error), str(error)
    return repr(value), _types(value, set())


def _types(value, seen: set) -> list:
    if id(value) in seen:
        return ["..."]
    seen.add(id(value))
    if isinstance(value, dict):
        return [type(value).__name__] + [_types(part, seen) for item in value.items() for part in item]
    if isinstance(value, (list, tuple, set)):
        return [type(value).__name__] + [_types(part, seen) for part in value]
    return [type(value).__name__]


@pytest.mark.parametrize("text", SAFE_LOADER_DOCUMENTS)
def test_the_reader_builds_what_the_safe_loader_builds(tmp_path: Path, text: str) -> None:
    path = tmp_path / "s.yaml"
    path.write_text(text, encoding="utf-8")
    repeated: list = []
    got = _outcome(lambda: scenario_module.read_document(path, repeated))
    assert got == _outcome(lambda: yaml.load(text, Loader=yaml.CSafeLoader))
    if not isinstance(got[0], type):  # the pure-Python loader words its errors otherwise
        assert got == _outcome(lambda: yaml.load(text, Loader=yaml.SafeLoader))
    expected: list = []
    if not isinstance(got[0], type):
        node = yaml.compose(text, Loader=yaml.CSafeLoader)
        if node is not None:
            scenario_module.note_repeats(node, expected)
    assert repeated == expected


@pytest.mark.parametrize("text", [
    "name: a\nagents: [{name: p}]\nsetup: {p: {n: 0x1F, f: 1.5e+3, b: yes, z: ~, q: '7'}}\n",
    "a: &x [1, {k: v}]\nb: *x\nname: 1\nname: 2\n",
    "literal: |\n  text\nnon-ascii: héllo\n",
])
def test_plain_documents_are_built_without_pyyaml_loaders(tmp_path: Path, monkeypatch, text: str) -> None:
    """Tagless documents of the types a scenario holds are built from the parser's events alone."""
    expected = yaml.load(text, Loader=yaml.SafeLoader)

    def refuse(*_: object) -> None:
        raise AssertionError("PyYAML's loader was used")

    path = tmp_path / "s.yaml"
    path.write_text(text, encoding="utf-8")
    monkeypatch.setattr(yaml, "CSafeLoader", refuse)
    monkeypatch.setattr(yaml, "SafeLoader", refuse)
    assert scenario_module.read_document(path) == expected


#: What a fresh interpreter runs, in turn, after reading a plain document without importing PyYAML.
FIRST_NEEDS_OF_PYYAML = {
    "a nan is PyYAML's own, a tag PyYAML's to read": """
nans = read_document(Path("nan.yaml"))["x"]
import yaml
assert all(value is yaml.constructor.SafeConstructor.nan_value for value in nans)
assert read_document(Path("tag.yaml")) == {"x": "5"}
""",
    "the first YAML error and refused character are told as ever": """
for name, problem in (("broken.yaml", "YAML error at line 2, column 9"), ("control.yaml", "at line 1, column 8")):
    try:
        load_checked(Path(name))
    except ScenarioError as error:
        assert problem in str(error), str(error)
    else:
        raise AssertionError(name)
""",
}


@pytest.mark.parametrize("then", FIRST_NEEDS_OF_PYYAML.values(), ids=FIRST_NEEDS_OF_PYYAML)
def test_pyyaml_is_imported_only_by_a_document_that_needs_it(tmp_path: Path, then: str) -> None:
    files = {"plain.yaml": "name: a\nagents: [{name: p}]\nruns: 2\n", "nan.yaml": "x: [.nan, .NaN]\n",
             "tag.yaml": "x: !!str 5\n", "broken.yaml": "name: a\n  agents: b\n", "control.yaml": "name: a\x07\n"}
    for name, text in files.items():
        (tmp_path / name).write_text(text, encoding="utf-8")
    code = """
import sys
from pathlib import Path
from vantrel.scenario import read_document
from vantrel.validation import ScenarioError, load_checked
assert read_document(Path("plain.yaml")) == {"name": "a", "agents": [{"name": "p"}], "runs": 2}
assert "yaml" not in sys.modules, sorted(name for name in sys.modules if "yaml" in name)
""" + then
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
