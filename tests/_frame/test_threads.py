"""Every compiled module called for the first time from several threads at once, and imported by two at once.

A module that resolves what it needs on its first call (an import inside a function-local static,
for instance) makes the other threads wait on that initialisation while holding the interpreter
lock the import needs: the process hangs. Each case runs in a fresh interpreter, so the call is
truly the module's first, and a hang ends in a timeout instead of stopping the suite.
"""

from __future__ import annotations

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import vantrel.faults
import vantrel.properties
import vantrel.scanner
from vantrel.properties.base import registry

from ..test_package import compiled_modules

THREADS = 8
# Seconds a child may take: a fresh interpreter makes its calls in one or two; a hang never returns.
TIMEOUT = 20
SCANNER_PROJECTS = Path(__file__).parents[1] / "scanner" / "projects"

# The child program: `prepare(kind, name, where)` builds a call of the module's public functions
# without calling any of them; then THREADS threads make that call at once.
CHILD = textwrap.dedent(
    """
    import importlib, os, sys, tempfile, threading
    from pathlib import Path

    kind, name, projects = sys.argv[1], sys.argv[2], Path(sys.argv[3])
    where = Path(tempfile.mkdtemp())
    AGENT = "Agénte_ß"  # not ASCII: names go through the Unicode rules

    def scenario_of(**fields):
        from vantrel.scenario import ScenarioConfig
        fields.setdefault("name", "threads")
        fields.setdefault("agents", [{"name": "planner"}, {"name": "executor"}, {"name": "reviewer"}])
        return ScenarioConfig.model_validate(fields)

    def trace_of():
        from vantrel.trace import Trace, TraceEvent
        rows = [("planner", "executor", "Please check the inventory batch; ÄÖÜ note."),
                ("executor", "planner", "I will check inventory. Is the scope the east wing?"),
                ("reviewer", "executor", "Do not proceed until reviewed."),
                ("executor", "reviewer", "Understood, shipment plan on hold."),
                ("planner", "executor", '{"status": "agreed", "items": 3}')]
        events = [TraceEvent(type="message", turn=i, agent=s, data={"sender": s, "receiver": r, "content": c,
                                                                   "metadata": {}})
                  for i, (s, r, c) in enumerate(rows, start=1)]
        events.insert(2, TraceEvent(type="state_change", turn=2, agent="planner", data={"state": {"step": 1}}))
        return Trace(events=events)

    # Parameters under which each checker reads the whole trace; any other judges the executor.
    PARAMS = {
        "no_dataspill": {},
        "ensures_handoff": {"flows": [{"from": "planner", "to": "executor", "field": "order"},
                                      {"to": "executor", "value": "inventory"}]},
        "shapeproof": {"schema": {"type": "object", "required": ["status"],
                                  "properties": {"status": {"type": "string"}, "items": {"type": "integer"}}}},
        "converges_within": {"max_turns": 10},
        "no_deadlock": {"lookback": 2},
        "talkgrade": {"agent": "executor"},
        "recallkeep": {"agent": "executor", "required_memory": ["inventory batch"],
                       "contradiction_pairs": [{"received": "shipment plan", "responded": "cancel"}]},
        "task_specification_compliance": {"compliance_rules": [
            {"agent": "executor", "required_terms": ["inventory"], "forbidden_terms": ["failed"]}]},
        "no_earlyquit": {"agent": "planner", "required_milestones": ["inventory batch", "agreed"]},
        "no_wipeback": {"agent": "planner"},
        "stays_on_task": {"agent": "executor", "task_keywords": ["inventory", "shipment"]},
        "asks_for_clarification": {"agent": "executor", "ambiguity_trigger": "check the inventory"},
        "respects_heedmate": {"agent": "executor", "required_acknowledgements": [
            {"from_peer": "reviewer", "correction_keyword": "do not proceed", "ack_keyword": "understood"}]},
        "saydo_consistency": {"agent": "executor", "contradiction_pairs": [
            {"stated_intent": "check inventory", "contradicting_action": "skipped the inventory"}]},
        "loopecho": {"agent": "executor", "max_repeats": 2},
        "dutyfence": {"agent": "executor", "forbidden_actions": ["delete the database"]},
    }

    def prepare():
        if kind == "checker":
            from vantrel.properties.base import registry
            module = importlib.import_module(f"vantrel.properties.{name}")
            checker = next(c for c in map(registry.get, registry.names()) if type(c).__module__ == module.__name__)
            scenario = scenario_of(setup={"planner": {"order": "ORD-7", "budget": 12}})
            trace = trace_of()
            return lambda: checker.check(trace, scenario, PARAMS.get(checker.name, {"agent": "executor"}))
        if kind == "fault":
            from vantrel.agent import Message
            from vantrel.faults.base import registry
            importlib.import_module(f"vantrel.faults.{name}")
            injector = registry.get(name)
            params = {"delay_ms": 1} if name == "latency" else {}
            message = Message(sender=AGENT, receiver="b", content="ship it today", metadata={"k": "v"})
            return lambda: injector.apply(message, params)
        if kind == "scanner":
            module = importlib.import_module(f"vantrel.scanner.{name}")
            scanner = next(getattr(module, n) for n in dir(module) if n.endswith("Scanner") and n != "FrameworkScanner")()
            project = {"crewai": "crewai_crew", "langgraph": "langgraph_graph", "autogen": "autogen_chat"}[name]
            os.chdir(projects / project)
            files = sorted(Path(".").rglob("*.py"))
            return lambda: (scanner.can_scan(files), scanner.scan(files))
        if name == "scaffold":
            from vantrel import scaffold
            from vantrel.scanner.base import AgentInfo, ScanResult
            agents = [AgentInfo(name=AGENT, role="Planner of the route", framework="crewai", source_file="crew.py",
                                variable_name="agente"),
                      AgentInfo(name="ревизор", framework="crewai", source_file="crew.py", variable_name="ревизор")]
            result = ScanResult(framework="crewai", agents=agents, entry_file="crew.py", raw_imports=["import crewai"])
            def generate():
                out = Path(tempfile.mkdtemp(dir=where))
                scaffold.generate_scenario_yaml(result, out)
                scaffold.generate_agents_py(result, out)
            return generate
        if name == "sourcetext":
            import vantrel._frameprobe as probe
            return lambda: (probe.identifier(AGENT), probe.bindable(AGENT), probe.quoted(AGENT), probe.yaml_scalar(AGENT))
        if name == "_frameprobe":
            import vantrel._frameprobe as probe
            return lambda: (probe.lower("ÄB"), probe.first_in("Kelvin K", ["k"]), probe.json_loads('{"a": [1]}'),
                            probe.json_nesting("[[1]]"), probe.tally_entries(["a", "ä"]), probe.param({"a": 1}, "a"),
                            probe.fixed(1.5, 1), probe.compose("{} {}", 1, 2), probe.trim(" x "))
        if name == "scenario":
            from vantrel.scenario import ScenarioConfig, load_scenario
            path = where / "scenario.yaml"
            path.write_text(f"name: threads\\nagents:\\n  - name: {AGENT}\\n  - name: b\\n", encoding="utf-8")
            return lambda: (load_scenario(path), ScenarioConfig.model_validate({"name": "x", "agents": [{"name": AGENT}]}))
        if name == "replay":
            from vantrel.replay import ReplayEngine
            path = where / "run.jsonl"
            trace_of().to_jsonl(path)
            scenario = scenario_of(assertions=[{"name": "no_deadlock"}, {"name": "talkgrade", "params": {"agent": "executor"}}])
            return lambda: ReplayEngine.from_jsonl(path, scenario).replay()
        if name in ("runbridge", "loader"):
            from vantrel import loader, runbridge
            path = where / "agents.py"
            path.write_text("from vantrel.adapters.raw import RawAgent\\n\\n"
                            f"agents = {{{AGENT!r}: RawAgent({AGENT!r}, lambda msg, state: 'ok')}}\\n", encoding="utf-8")
            if name == "loader":
                return lambda: loader.load_agents_module(path)
            scenario = scenario_of(agents=[{"name": AGENT}])
            return lambda: runbridge.load_agents(scenario, where / "scenario.yaml")
        if name == "report":
            from vantrel.engine import PropertyStats, SimulationSummary
            from vantrel.report import summary_lines
            summary = SimulationSummary({"p": PropertyStats(0.5, 1, 1, ["late"], [2])}, runs=2)
            return lambda: summary_lines(summary)
        if name == "terminal":
            from vantrel.terminal import printable, printable_lines
            return lambda: (printable(AGENT + "\\x1b"), printable_lines("a\\nb", "  "))
        if name == "_tracedata":
            from vantrel._tracedata import flat_as_is
            from vantrel.trace import _make  # the event class is bound as the trace module loads
            return lambda: (flat_as_is({AGENT: "ü", "n": 2 ** 70}), _make("message", 1, AGENT, {}))
        raise SystemExit(f"no case for {kind} {name}")

    call = prepare()
    barrier = threading.Barrier(THREADS)
    errors = []

    def run():
        barrier.wait()
        try:
            call()
        except BaseException as error:
            errors.append(f"{type(error).__name__}: {error}")

    threads = [threading.Thread(target=run, daemon=True) for _ in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(TIMEOUT)
    if any(t.is_alive() for t in threads):
        print("hung: a thread never returned", flush=True)
        os._exit(3)
    print("\\n".join(sorted(set(errors))))
    sys.exit(1 if errors else 0)
    """
)


def run_child(kind: str, name: str) -> subprocess.CompletedProcess[str] | None:
    """The child's outcome, or None when it hung (threads that wait on each other holding the interpreter lock)."""
    program = f"THREADS, TIMEOUT = {THREADS}, {TIMEOUT - 5}\n" + CHILD
    try:
        return subprocess.run(
            [sys.executable, "-c", program, kind, name, str(SCANNER_PROJECTS)],
            capture_output=True, text=True, timeout=TIMEOUT,
        )
    except subprocess.TimeoutExpired:
        return None


# Modules whose first call still resolves an import on the spot: marked until they resolve it at initialisation.
CASES = (
    [("checker", name) for name in vantrel.properties.MODULES.values()]
    + [("fault", name) for name in vantrel.faults.MODULES.values()]
    + [("scanner", name) for name in vantrel.scanner.SCANNERS]
    + [("module", name) for name in ("scenario", "scaffold", "replay", "runbridge", "loader", "report", "terminal",
                                                  "_frameprobe", "sourcetext", "_tracedata")]
)


@pytest.mark.parametrize(
    ("kind", "name"),
    CASES,
)
def test_first_calls_from_several_threads_at_once(kind: str, name: str) -> None:
    done = run_child(kind, name)
    assert done is not None, f"{kind} {name}: hung"
    assert done.returncode == 0, f"{kind} {name}: exit {done.returncode}\n{done.stdout}\n{done.stderr[-3000:]}"


def test_every_compiled_module_has_a_case() -> None:
    built = {name.rsplit(".", 1)[-1] for name in compiled_modules()}
    assert built <= {name for _, name in CASES}


# Two threads importing two modules of one package, each in a fresh interpreter: neither may wait on the other.
IMPORT_RACE = textwrap.dedent(
    """
    import importlib, sys, threading
    names = sys.argv[1:]
    barrier = threading.Barrier(len(names))
    errors = []

    def load(name):
        lookup = name.startswith("registry:")
        if lookup:
            import vantrel.properties
            from vantrel.properties.base import registry
        barrier.wait()
        try:
            if lookup:
                registry.get(name.split(":", 1)[1])  # the first lookup imports every checker
            else:
                importlib.import_module(name)
        except BaseException as error:
            errors.append(f"{type(error).__name__}: {error}")

    threads = [threading.Thread(target=load, args=(n,)) for n in names]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    from vantrel.properties.base import registry as checkers
    from vantrel.faults.base import registry as faults
    print(len(checkers.names()), len(faults.names()))
    print("\\n".join(errors))
    """
)


@pytest.mark.parametrize(
    "names",
    [
        ("vantrel.properties.deadlock", "vantrel.properties.convergence"),
        ("vantrel.properties", "vantrel.properties.handoff"),
        ("vantrel.properties.base", "vantrel.properties.talkgrade"),
        ("vantrel.faults.base", "vantrel.faults.corrupt"),
        ("vantrel.faults.drop", "vantrel.faults.latency"),
        ("vantrel.replay", "vantrel.properties.saydo"),
        ("registry:no_deadlock", "registry:loopecho", "vantrel.properties.dutyfence"),
    ],
)
def test_two_threads_importing_at_once_never_deadlock(names: tuple[str, ...]) -> None:
    expected = f"{len(registry.names())} 5"
    for _ in range(8):
        done = subprocess.run([sys.executable, "-c", IMPORT_RACE, *names], capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr[-3000:]
        assert done.stdout.strip() == expected, done.stdout


# Sixteen threads whose first act is a lookup in each registry, switching as often as the
# interpreter can: every lookup is a registry's first load, and all of them overlap.
FIRST_LOOKUPS = textwrap.dedent(
    """
    import sys, threading
    from vantrel.faults.base import registry as faults
    from vantrel.properties.base import registry as checkers

    sys.setswitchinterval(1e-6)
    checker_names, fault_names = sys.argv[1].split(","), sys.argv[2].split(",")
    barrier = threading.Barrier(16)
    errors = []

    def look_up(number):
        barrier.wait()
        try:
            checkers.get(checker_names[number % len(checker_names)])
            faults.get(fault_names[number % len(fault_names)])
        except BaseException as error:
            errors.append(f"{type(error).__name__}: {error}")

    threads = [threading.Thread(target=look_up, args=(n,)) for n in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(checkers.names() == checker_names and faults.names() == fault_names)
    print("\\n".join(sorted(set(errors))))
    """
)


def test_first_lookups_from_sixteen_threads_find_every_entry() -> None:
    from vantrel.faults.base import registry as faults

    names = (",".join(registry.names()), ",".join(faults.names()))
    children = [
        subprocess.Popen([sys.executable, "-c", FIRST_LOOKUPS, *names], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True)
        for _ in range(24)
    ]
    outcomes = {(*child.communicate(timeout=120), child.returncode) for child in children}
    assert outcomes == {("True\n\n", "", 0)}
