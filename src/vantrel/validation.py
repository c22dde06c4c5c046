"""Checks a scenario against what will run it, before any run: its keys, checkers, faults, parameters and agents."""

from __future__ import annotations

import sys
from dataclasses import dataclass, field
from pathlib import Path
from types import SimpleNamespace
from typing import TYPE_CHECKING, Any, Iterable, Sequence

from pydantic import BaseModel, ValidationError

from vantrel.scenario import (SCENARIO_KEYS, AgentConfig, FaultConfig, MilestoneConfig, PropertyConfig,
                              ScenarioConfig, closest_name, read_document)
from vantrel.terminal import printable

if TYPE_CHECKING:
    import yaml

#: The entry lists of a scenario: top-level key, entry model, how one entry is called, the key that names it.
_ENTRIES: tuple[tuple[str, type[BaseModel], str, str], ...] = (
    ("agents", AgentConfig, "agent", "name"),
    ("inject", FaultConfig, "fault", "action"),
    ("assertions", PropertyConfig, "assertion", "name"),
    ("milestones", MilestoneConfig, "milestone", "name"),
)

#: The fields the model reads as whole numbers, at the top level and in each entry list: YAML's
#: true and false would pass the model's lax reading as 1 and 0.
_WHOLE_NUMBERS: dict[Any, tuple[str, ...]] = {
    None: tuple(key for key, info in ScenarioConfig.model_fields.items() if info.annotation is int),
    **{section: tuple(key for key, info in model.model_fields.items() if info.annotation is int)
       for section, model, _, _ in _ENTRIES},
}

#: The top-level counts an engine needs at least one of.
_AT_LEAST_ONE = ("turns", "runs")

#: How many characters of a value a problem line or `shown` quotes.
_QUOTED = 60


class ScenarioError(ValueError):
    """A scenario that cannot run as written: every problem found, one line each.

    ``str(error)`` is "<file>: <problem>" for one problem, else "<file>: N problems in the scenario:"
    followed by one "  - <problem>" line each; a scenario checked without its file is named by its
    ``name`` instead, and an error about the file itself (missing, a directory) is its one line.
    Each line is safe to print: whatever could move the cursor or reorder text is escaped.
    """

    def __init__(self, problems: Iterable[str], path: Path | None = None, label: str | None = None) -> None:
        self.path = path
        self.problems = list(problems)
        self.label = label if label is not None else (str(path) if path is not None else None)
        super().__init__(self._text())

    def __reduce__(self) -> tuple[Any, ...]:
        return type(self), (self.problems, self.path, self.label)

    def _text(self) -> str:
        head = f"{printable(self.label)}: " if self.label else ""
        if len(self.problems) == 1:
            return head + printable(self.problems[0])
        lines = [f"{head}{len(self.problems)} problems in the scenario:"]
        return "\n".join(lines + [f"  - {printable(problem)}" for problem in self.problems])


def load_checked(path: Path | str, parsed: tuple[Any, Any] | None = None) -> ScenarioConfig:
    """Reads a scenario file once (UTF-8, with or without a byte-order mark), validates it with the
    scenario model and checks it against the registered checkers and faults; raises ScenarioError
    listing every problem, or naming the file, line and column of a YAML mistake. ``parsed``, the
    file's UTF-8 text as the loader built it (its document) and the keys it repeats (as
    `read_document` notes them), is taken instead of reading the file again."""
    path = Path(path)
    raw, repeated = _read(path, parsed)
    found = _Problems([key for key in SCENARIO_KEYS if key not in raw] + list(raw))
    for key, line, first in repeated:
        found.add(None, 0, f"line {line}: key {_quote(key)} is written twice in one mapping (first on line {first}); "
                           "only the last would be read")
    _check_keys(raw, found)
    _check_whole_numbers(raw, found)
    try:
        scenario = ScenarioConfig.model_validate(raw)
    except ValidationError as error:
        _model_problems(error, raw, found)
        _check(_partial(raw), None, found)
        raise ScenarioError(found.lines() or [_one_line(str(error))], path) from None
    except RecursionError:
        raise ScenarioError(["the file is nested too deeply to read"], path) from None
    _check(scenario, None, found)
    if found:
        raise ScenarioError(found.lines(), path)
    return scenario


def check(scenario: ScenarioConfig, agents: Sequence[Any] | None = None, path: Path | None = None) -> None:
    """Refuses, with one ScenarioError listing every problem, a scenario that names checkers or faults
    nobody registered, gives them parameters they do not read or values they cannot use, names
    agents it does not declare, declares an agent twice, has no agent, turn or run, or aims a fault
    past its turns. ``agents``, the agent objects in scenario order, must carry the declared names."""
    found = _Problems()
    _check(scenario, agents, found)
    _raise(found, scenario, path)


def check_agents(scenario: ScenarioConfig, agents: Sequence[Any], path: Path | None = None) -> None:
    """What ``check`` asks of the agent objects alone, for a scenario checked already: one for each
    declared agent, in order, each carrying its declared name."""
    found = _Problems()
    _check_agents(scenario.agents, agents, found)
    _raise(found, scenario, path)


def _raise(found: _Problems, scenario: ScenarioConfig, path: Path | None) -> None:
    """One ScenarioError for every problem found, named by the file or else by the scenario's name."""
    if found:
        label = None if path is not None else f"scenario {_quote(scenario.name)}"
        raise ScenarioError(found.lines(), path, label)


def shown(value: Any, limit: int = 160) -> str:
    """``repr(value)`` cut at about ``limit`` characters: a structure that YAML aliases repeat, or
    that holds itself, costs at most what the cut text costs to write."""
    out: list[str] = []
    room = [limit]

    def put(text: str) -> bool:
        if room[0] <= 0:
            return False
        if len(text) > room[0]:
            text = text[: room[0]] + "\u2026"
        out.append(text)
        room[0] -= len(text)
        return room[0] > 0

    def walk(item: Any, depth: int) -> bool:
        if isinstance(item, dict):
            if depth > 8:
                return put("{\u2026}")
            if not put("{"):
                return False
            for number, (key, inner) in enumerate(list(item.items())[:limit]):
                if number and not put(", "):
                    return False
                if not (walk(key, depth + 1) and put(": ") and walk(inner, depth + 1)):
                    return False
            return put("}")
        if isinstance(item, (list, tuple)):
            if depth > 8:
                return put("[\u2026]")
            if not put("["):
                return False
            for number, inner in enumerate(item[:limit]):
                if (number and not put(", ")) or not walk(inner, depth + 1):
                    return False
            return put("]")
        return put(repr(item[: limit + 1]) if isinstance(item, str) else _repr(item))

    walk(value, 0)
    return "".join(out)


# --- what is checked ---------------------------------------------------------------------------------


@dataclass
class _Problems:
    """Problem lines in the order of the scenario's keys (as the file has them) and entries, whatever
    found them first."""

    order: list[Any] = field(default_factory=lambda: list(ScenarioConfig.model_fields))
    found: list[tuple[tuple[int, int], str]] = field(default_factory=list)

    def add(self, section: Any, index: int, line: str) -> None:
        rank = next((n for n, key in enumerate(self.order) if key == section), len(self.order))
        self.found.append(((rank, index), line))

    def lines(self) -> list[str]:
        return [line for _, line in sorted(self.found, key=lambda item: item[0])]

    def __bool__(self) -> bool:
        return bool(self.found)


def _check(scenario: Any, agents: Sequence[Any] | None, found: _Problems) -> None:
    """Everything that needs the registries and the declared agents. In what remains of a scenario the
    model refused, an entry that is no mapping is None, and so is each field of an entry that failed."""
    checkers, faults = _registries()
    declared = [agent.name for agent in scenario.agents if agent is not None and agent.name is not None]
    for key in _AT_LEAST_ONE:
        count = getattr(scenario, key)
        if count is not None and count < 1:
            found.add(key, 0, f"top level: {_quote(key)} must be at least 1, found {_found(count)}")
    if not scenario.agents and getattr(scenario, "agents_listed", True):
        found.add("agents", 0, "top level: 'agents' lists no agent; a scenario needs at least one to run")
    _check_agents(scenario.agents, agents, found)
    for owner, fields in scenario.setup.items():
        if owner not in declared:
            found.add("setup", 0, f"setup: {_quote(owner)} is not a declared agent"
                                  f"{_suggest(owner, declared, 'declared agents')}")
        elif not isinstance(fields, dict):  # no_dataspill would search nothing of it
            found.add("setup", 0, f"setup: {_quote(owner)} expects a mapping of that agent's private fields "
                                  f"(field: value), found {_found(fields)}")
    for number, fault in enumerate(scenario.inject, 1):
        if fault is None:
            continue
        label = _label("fault", number, fault.action)
        if None not in (scenario.turns, fault.at_turn) and fault.at_turn > scenario.turns >= 1:
            found.add("inject", number, f"{label}: at_turn {fault.at_turn} comes after the scenario's last turn "
                                        f"({scenario.turns}), so the fault would never fire")
        if fault.action is None:
            continue
        injector = faults.find(fault.action)
        if injector is None:
            found.add("inject", number, f"{label}: no fault action is registered as {_quote(fault.action)}"
                                        f"{_suggest(fault.action, sorted(faults.names()), 'known actions')}")
            continue
        for line in _param_problems(fault.action, injector, fault.params, declared):
            found.add("inject", number, f"{label}: {line}")
    for number, assertion in enumerate(scenario.assertions, 1):
        if assertion is None or assertion.name is None:
            continue
        label = _label("assertion", number, assertion.name)
        checker = checkers.find(assertion.name)
        if checker is None:
            found.add("assertions", number, f"{label}: no checker is registered as {_quote(assertion.name)}"
                                            f"{_suggest(assertion.name, sorted(checkers.names()), 'registered checkers')}")
            continue
        for line in _param_problems(assertion.name, checker, assertion.params, declared):
            found.add("assertions", number, f"{label}: {line}")
        for line in _filter_problems(assertion.name, assertion.params, scenario.setup, declared):
            found.add("assertions", number, f"{label}: {line}")


#: Checkers that search the setup's private data, and the parameters that pick part of it: the
#: owner (first given of these names) and the field.
_PRIVATE_DATA_FILTERS: dict[str, tuple[tuple[str, ...], str]] = {"no_dataspill": (("from", "from_agent"), "field")}


def _filter_problems(owner: str, params: Any, setup: Any, declared: list[str]) -> list[str]:
    """A filter of the private data that selects none of it: the check would search nothing and pass."""
    filters = _PRIVATE_DATA_FILTERS.get(owner)
    if filters is None or not isinstance(params, dict) or not isinstance(setup, dict):
        return []
    owner_keys, field_key = filters
    private = {agent: fields for agent, fields in setup.items()
               if agent in declared and isinstance(fields, dict) and fields}
    key, agent = next(((key, params[key]) for key in owner_keys if params.get(key) not in (None, "")), (None, None))
    if isinstance(agent, str) and agent in declared and agent not in private:
        return [f"parameter {_quote(key)} names {_quote(agent)}, whose setup holds no private data, so {owner} "
                f"would search nothing{_suggest(agent, list(private), 'agents with private data')}"]
    field = params.get(field_key)
    if not isinstance(field, str) or field == "" or (agent is not None and agent not in private):
        return []
    searched = [private[agent]] if agent is not None else list(private.values())
    fields = list(dict.fromkeys(name for fields in searched for name in fields if isinstance(name, str)))
    if field in fields:
        return []
    whose = f"{_quote(agent)}'s setup" if agent is not None else "the setup of any agent"
    return [f"parameter {_quote(field_key)} is {_quote(field)}, a field {whose} does not hold, so {owner} would "
            f"search nothing{_suggest(field, fields, 'its fields')}"]


def _check_agents(entries: Sequence[Any], agents: Sequence[Any] | None, found: _Problems) -> None:
    """Each agent declared once and, when the agent objects are given, each carrying its declared name."""
    first: dict[str, int] = {}
    for number, entry in enumerate(entries, 1):
        if entry is None or entry.name is None:
            continue
        if entry.name in first:
            found.add("agents", number, f"{_label('agent', number, entry.name)}: declared twice "
                                        f"(first as agent {first[entry.name]})")
        first.setdefault(entry.name, number)
    if agents is None:
        return
    if len(agents) != len(entries):
        found.add("agents", 0, f"agents: the scenario declares {len(entries)} agent(s) but "
                               f"{len(agents)} agent object(s) were given")
    for number, (entry, agent) in enumerate(zip(entries, agents), 1):
        name = getattr(agent, "name", None)
        if entry is not None and not (isinstance(name, str) and name == entry.name):
            found.add("agents", number, f"{_label('agent', number, entry.name)}: the agent object given for it "
                                        f"is named {_quote(name)}; its name must be the declared one")


def _param_problems(owner: str, module: Any, params: Any, declared: list[str]) -> list[str]:
    """The parameters of one assertion or fault that its module does not read or cannot use, in the
    order the entry gives them. The module's own check judges each value (its kind, and the limits
    that keep the check meaningful); what needs the scenario, the declared agents and the keys a
    module reads, is judged here from its declarations."""
    parameters = getattr(module, "parameters", None)
    if parameters is None or not isinstance(params, dict):
        return []  # a module that declares nothing cannot be checked
    by_name = {param.name: param for param in parameters}
    refused: dict[str, list[str]] = {}
    judge = getattr(module, "parameter_problems", None)
    for key, line in judge(params) if judge is not None else ():
        refused.setdefault(key, []).append(line)
    lines = []
    for key, value in params.items():
        param = by_name.get(key)
        if param is None:
            hint = _suggest(key, list(by_name), "it reads") if by_name else " (it reads no parameters)"
            lines.append(f"parameter {_quote(key)} is not read by {owner}{hint}")
            continue
        lines += refused.get(key, [])
        lines += [f"parameter {_quote(key)} {line}" for line in _name_problems(param, value, declared, owner)]
    return lines


def _name_problems(param: Any, value: Any, declared: list[str], owner: str) -> list[str]:
    """What a value names that the scenario does not have: agents it does not declare, keys of a
    mapping or rule entry the module does not read, and rule entries without the keys they need."""
    if param.kind == "agent":
        return [] if not isinstance(value, str) or value == "" else _agent_problems(value, declared)
    if param.kind == "weights" and isinstance(value, dict):
        return [f"has key {_quote(key)}, which {owner} does not read{_suggest(key, list(param.keys), 'it reads')}"
                for key in value if key not in param.keys]
    if param.kind != "rules" or not isinstance(value, list):
        return []
    kinds = dict(zip(param.keys, param.key_kinds))
    lines = []
    for number, entry in enumerate(value, 1):
        if not isinstance(entry, dict):
            continue
        for key in entry:
            if key not in param.keys:
                lines.append(f"entry {number} has key {_quote(key)}, which {owner} does not read"
                             f"{_suggest(key, list(param.keys), 'it reads')}")
        for need in param.required:
            # An agent key left empty or null is the rule's own "not given"; any other needed key must hold a value.
            choices = need.split("|")
            if not any(choice in entry and (entry[choice] is not None or kinds.get(choice) == "agent")
                       for choice in choices):
                lines.append(f"entry {number} lacks " + " or ".join(_quote(choice) for choice in choices))
        for key in param.agent_keys:
            name = entry.get(key)
            if isinstance(name, str) and name != "":
                lines += [f"entry {number} key {_quote(key)} {line}" for line in _agent_problems(name, declared)]
    return lines


def _agent_problems(name: str, declared: list[str]) -> list[str]:
    if name in declared:
        return []
    return [f"names {_quote(name)}, which is not a declared agent{_suggest(name, declared, 'declared agents')}"]


# --- reading the file --------------------------------------------------------------------------------


def _read(path: Path, parsed: tuple[Any, Any] | None = None) -> tuple[dict[Any, Any], list[tuple[str, int, int]]]:
    """The file's one YAML document, which must be a mapping, and the keys it repeats; every other
    outcome is one ScenarioError line. ``parsed`` (document and repeated keys) stands for a reading already made."""
    repeated: list[tuple[str, int, int]] = []
    try:
        if parsed is None:
            raw = read_document(path, repeated)
        else:
            raw, noted = parsed
            repeated.extend(noted)
    except FileNotFoundError as error:  # proposing the YAML files beside the path
        raise ScenarioError([str(error)], path, "") from None
    except IsADirectoryError:
        raise ScenarioError([f"{path} is a folder, not a scenario file: give the scenario's .yaml file"],
                            path, "") from None
    except OSError as error:
        raise ScenarioError([f"cannot read {path}: {error.strerror or error}"], path, "") from None
    except UnicodeDecodeError as error:
        line = error.object.count(b"\n", 0, error.start) + 1
        raise ScenarioError([f"the file is not UTF-8 text (byte 0x{error.object[error.start]:02x} on line {line}); "
                             "save it as UTF-8"], path) from None
    except RecursionError:
        raise ScenarioError(["the file is nested too deeply to read"], path) from None
    except Exception as error:
        problem = _parser_problem(error)
        if problem is None:
            raise
        raise ScenarioError([problem], path) from None
    if raw is None:
        raise ScenarioError(["the file is empty; a scenario is a YAML mapping with at least 'name' and 'agents'"],
                            path)
    if not isinstance(raw, dict):
        raise ScenarioError([f"a scenario file must be a YAML mapping of scenario keys, found {_found(raw)}"], path)
    return raw, repeated


#: Parser problems that a plain value holding ": " or starting with a YAML indicator gives.
_UNQUOTED_VALUE = ("mapping values are not allowed", "did not find expected key", "cannot start any token",
                   "expected <block end>", "found unexpected ':'")


def _parser_problem(error: Exception) -> str | None:
    """The line for an error of PyYAML's, None for any other. PyYAML is imported only by a document
    that its own loader reads, which every error is."""
    pyyaml = sys.modules.get("yaml")
    if pyyaml is None or not isinstance(error, pyyaml.YAMLError):
        return None
    if isinstance(error, pyyaml.MarkedYAMLError):
        return _yaml_problem(error)
    if isinstance(error, pyyaml.reader.ReaderError):
        return _character_problem(error)
    return f"not valid YAML: {_one_line(str(error))}"


def _yaml_problem(error: yaml.MarkedYAMLError) -> str:
    """A YAML mistake as "line L, column C: what", lines and columns counted from 1, with what to
    write instead where the mistake is a common one."""
    mark = error.problem_mark or error.context_mark
    where = f" at line {mark.line + 1}, column {mark.column + 1}" if mark is not None else ""
    what = ", ".join(part for part in (error.context, error.problem) if part)
    hint = ""
    if any(problem in what for problem in _UNQUOTED_VALUE):
        hint = ("; put a value that holds ': ' or starts with [ { * & ! % @ or ` in quotes "
                "(name: \"refund: happy path\"), and line up the keys of one mapping")
    return f"YAML error{where}: {_one_line(what or type(error).__name__)}{hint}"


def _character_problem(error: yaml.reader.ReaderError) -> str:
    """A character YAML does not allow in a file, placed at its line and column."""
    line, column = getattr(error, "line", None), getattr(error, "column", None)
    where = f" at line {line}, column {column}" if line is not None else ""
    code = error.character if isinstance(error.character, int) else ord(error.character or "\0")
    if code == 0:
        return (f"YAML error{where}: the file holds a NUL character, which YAML does not allow: remove it "
                "(a file saved as UTF-16 or UTF-32 is full of them: save it as UTF-8)")
    return f"YAML error{where}: the file holds the control character U+{code:04X}, which YAML does not allow: remove it"


def _check_keys(raw: dict[Any, Any], found: _Problems) -> None:
    """Keys the scenario format does not have, at the top level and in every entry."""
    known = list(SCENARIO_KEYS)
    for key in raw:
        if key not in known:
            found.add(key, 0, f"top level: key {_quote(key)} is not a scenario key"
                              f"{_suggest(key, known, 'scenario keys')}")
    checkers, faults = _registries()
    for section, model, noun, naming in _ENTRIES:
        entries = raw.get(section)
        if not isinstance(entries, list):
            continue
        keys = list(model.model_fields)
        for number, entry in enumerate(entries, 1):
            if not isinstance(entry, dict):
                continue
            name = entry.get(naming)
            label = _label(noun, number, name)
            registered = checkers if noun == "assertion" else faults if noun == "fault" else None
            module = registered.find(name) if registered is not None and isinstance(name, str) else None
            read = [param.name for param in getattr(module, "parameters", ())]
            for key in entry:
                if key in keys:
                    continue
                hint = (" (a parameter: put it under 'params')" if key in read
                        else _suggest(key, keys, f"{noun} keys"))
                found.add(section, number, f"{label}: key {_quote(key)} is not {_article(noun)} {noun} key{hint}")


def _check_whole_numbers(raw: dict[Any, Any], found: _Problems) -> None:
    """YAML's true and false where the model reads a whole number (`turns: yes`), which it would take as 1 or 0."""
    for key in _WHOLE_NUMBERS[None]:
        if isinstance(raw.get(key), bool):
            found.add(key, 0, f"top level: {_quote(key)} must be a whole number, found {_found(raw[key])}")
    for section, _, noun, naming in _ENTRIES:
        entries = raw.get(section)
        for number, entry in enumerate(entries if isinstance(entries, list) else (), 1):
            for key in _WHOLE_NUMBERS[section] if isinstance(entry, dict) else ():
                if isinstance(entry.get(key), bool):
                    found.add(section, number, f"{_label(noun, number, entry.get(naming))}: {_quote(key)} must be a "
                                               f"whole number, found {_found(entry[key])}")


def _model_problems(error: ValidationError, raw: dict[Any, Any], found: _Problems) -> None:
    """The scenario model's own errors as problem lines, each naming its entry."""
    for item in error.errors(include_url=False):
        loc = item["loc"]
        if not loc:
            _rule_problem(item, raw, found)
            continue
        section, rest, number = loc[0], loc[1:], 0
        entry = next(((noun, naming) for key, _, noun, naming in _ENTRIES if key == section), None)
        if entry and rest and isinstance(rest[0], int):
            number = rest[0] + 1
            value = raw[section][rest[0]]
            label = _label(entry[0], number, value.get(entry[1]) if isinstance(value, dict) else None)
            rest = rest[1:]
        else:
            label = "top level"
        where = ".".join(str(part) for part in (rest if label != "top level" else loc))
        if item["type"] == "missing":
            line = f"{label}: {_quote(where)} is required"
        else:
            subject = f"{_quote(where)}: " if where else ""
            line = f"{label}: {subject}{_one_line(item['msg'])}, found {_found(item['input'])}"
        found.add(section if isinstance(section, str) else None, number, line)


def _rule_problem(item: Any, raw: dict[Any, Any], found: _Problems) -> None:
    """An error of the model as a whole: the fault-target rule's, placed at the fault its error names."""
    error = (item.get("ctx") or {}).get("error")
    index = getattr(error, "fault", None)
    if not isinstance(index, int):
        found.add(None, 0, f"top level: {_one_line(str(error or item['msg']))}")
        return
    fault = raw["inject"][index]
    agents = raw.get("agents") or []
    declared = [agent["name"] for agent in agents if isinstance(agent, dict) and isinstance(agent.get("name"), str)]
    close = _suggest(getattr(error, "target", None), declared, "")
    found.add("inject", index + 1, f"{_label('fault', index + 1, fault.get('action'))}: {_one_line(str(error))}"
                                   f"{close if 'did you mean' in close else ''}")


def _partial(raw: dict[Any, Any]) -> Any:
    """What of a scenario the model refused can still be checked: each entry that validates alone."""

    partial = SimpleNamespace(name=raw.get("name"), setup=raw["setup"] if isinstance(raw.get("setup"), dict) else {},
                              agents_listed=isinstance(raw.get("agents"), list))
    for section, model, _, _ in _ENTRIES:
        entries = raw.get(section)
        setattr(partial, section, [_valid(model, entry) for entry in entries] if isinstance(entries, list) else [])
    for key in _AT_LEAST_ONE:
        count = raw.get(key, ScenarioConfig.model_fields[key].default)
        setattr(partial, key, count if isinstance(count, int) and not isinstance(count, bool) else None)
    return partial


def _valid(model: type[BaseModel], entry: Any) -> Any:
    """The entry as its model takes it or, when the model refuses it, each field that is valid alone
    (None for the others); None for an entry that is no mapping."""
    try:
        return model.model_validate(entry)
    except ValidationError:
        if not isinstance(entry, dict):
            return None
    from pydantic import TypeAdapter  # only a refused entry needs it: a run that reads a valid file loads none

    fields = {}
    for name, info in model.model_fields.items():
        if name not in entry:
            fields[name] = None if info.is_required() else info.get_default(call_default_factory=True)
            continue
        try:
            fields[name] = TypeAdapter(info.annotation).validate_python(entry[name])
        except ValidationError:
            fields[name] = None
    return SimpleNamespace(**fields)


def _registries() -> tuple[Any, Any]:
    """The registries of checkers and of fault injectors: a name looked up imports its module alone."""
    from vantrel.faults.base import registry as faults
    from vantrel.properties.base import registry as checkers

    return checkers, faults


# --- wording -----------------------------------------------------------------------------------------


def _label(noun: str, number: int, name: Any) -> str:
    """How a problem line names its entry: "assertion 3, dutyfence"."""
    return f"{noun} {number}, {_plain(name)}" if isinstance(name, str) and name else f"{noun} {number}"


def _plain(name: str) -> str:
    """A name as written when it prints safely on one line, else quoted with its escapes."""
    return name if name.isprintable() and name == name.strip() and len(name) <= _QUOTED else _quote(name)


def _quote(value: Any) -> str:
    """A name or value quoted as Python writes it (control and direction characters escaped), kept short."""
    if isinstance(value, str) and len(value) > _QUOTED:
        return repr(value[:_QUOTED]) + "\u2026"
    return shown(value, _QUOTED)


def _found(value: Any) -> str:
    """What was found, in words: "the text 'zebra'", "the number 3", "a list of 2 entries"."""
    if value is None:
        return "nothing (null)"
    if isinstance(value, bool):
        return f"the truth value {str(value).lower()}"
    if isinstance(value, (int, float)):
        return f"the number {_repr(value)}"
    if isinstance(value, str):
        return f"the text {_quote(value)}"
    if isinstance(value, list):
        return f"a list of {len(value)} entr{'y' if len(value) == 1 else 'ies'}"
    if isinstance(value, dict):
        return "a mapping"
    return f"{_article(type(value).__name__)} {type(value).__name__} ({_quote(value)})"


def _repr(value: Any) -> str:
    """``repr(value)``, or a few words for a whole number too long for the interpreter to write out."""
    try:
        return repr(value)
    except ValueError:
        return "<more than 4300 digits>"


def _suggest(key: Any, known: Iterable[str], what: str = "known keys") -> str:
    """ " (did you mean 'x'?)" for the closest known name, else the known names, for a problem line's end."""
    names = sorted(known) if not isinstance(known, list) else known
    close = closest_name(key, names)
    if close is not None:
        return f" (did you mean {_quote(close)}?)"
    listed = ", ".join(_quote(name) for name in names[:20]) + (", \u2026" if len(names) > 20 else "")
    return f" ({what}: {listed or 'none'})"


def _article(word: str) -> str:
    return "an" if word[:1].lower() in "aeiou" else "a"


def _one_line(text: str) -> str:
    return " ".join(text.split())
