// replay.cpp: judges a recorded trace again by a scenario's assertions, without running the agents.
#include "vantrel/_frame/classes.h"
#include "vantrel/_frame/module.h"
#include "vantrel/_frame/text.h"

namespace {
/// The module, for the logger the methods write to.
nb::handle self_module;

constexpr const char* engine_doc =
    "Re-run property checks against a previously recorded trace.\n\n"
    "Useful for:\n"
    "- applying new or updated property checkers to old trace data without re-running\n"
    "  the (potentially expensive) agents;\n"
    "- inspecting a snapshot saved in the middle of a run;\n"
    "- debugging a failing scenario by replaying the exact message sequence.\n\n"
    "Example::\n\n"
    "    engine = ReplayEngine.from_jsonl(Path(\"traces/run_001.jsonl\"), scenario)\n"
    "    for result in engine.replay():\n"
    "        print(result.property_name, \"PASS\" if result.passed else \"FAIL\")\n";

nb::object init(classes::Args a) {
    nb::handle self = a[0];
    self.attr("_trace") = a[1];
    self.attr("_scenario") = a[2];
    return nb::none();
}

/// Builds through `cls` so that a subclass gets an instance of itself. A scenario of another kind
/// is refused before the trace is read: it would only fail later, inside a checker.
nb::object from_jsonl(classes::Args a) {
    nb::handle scenario = a[2];
    if (!nb::isinstance(scenario, self_module.attr("ScenarioConfig"))) {
        nb::object kind = scenario.type().attr("__name__");
        classes::raise(PyExc_TypeError,
                       text::compose("ReplayEngine.from_jsonl needs the scenario as a ScenarioConfig (from "
                                     "vantrel.scenario.load_scenario), got {}",
                                     {kind}));
    }
    nb::object trace = self_module.attr("Trace").attr("from_jsonl")(a[1]);
    return nb::borrow(a[0])(trace, scenario);
}

/// The cut the caller asked for: none, or a turn from 0 on.
void check_turn(nb::handle up_to_turn) {
    if (up_to_turn.is_none()) return;
    if (!nb::isinstance<nb::int_>(up_to_turn) || nb::isinstance<nb::bool_>(up_to_turn)) {
        nb::object kind = up_to_turn.type().attr("__name__");
        classes::raise(PyExc_TypeError, text::compose("up_to_turn must be an integer or None, got {}", {kind}));
    }
    if (up_to_turn < nb::int_(0))
        classes::raise(PyExc_ValueError, text::compose("up_to_turn must be 0 or more, got {}", {up_to_turn}));
}

nb::object replay(classes::Args a) {
    nb::handle self = a[0], up_to_turn = a[1];
    check_turn(up_to_turn);
    nb::object registry = self_module.attr("_registry");
    nb::object whole = self.attr("_trace");
    nb::object trace = up_to_turn.is_none() ? whole : whole.attr("snapshot")(up_to_turn);
    nb::object scenario = self.attr("_scenario");
    nb::object logger = self_module.attr("logger");
    nb::list found;
    for (nb::handle prop : scenario.attr("assertions")) {
        try {
            found.append(nb::make_tuple(prop, registry.attr("get")(prop.attr("name"))));
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_KeyError)) throw;
            logger.attr("warning")("Skipping unknown property checker during replay: %s", e.value());
        }
    }
    // The run's own judge and verdict rule, so that a replayed run gets the verdicts it got live.
    nb::object results = self_module.attr("_judge_trace")(trace, scenario, found);
    nb::object verdict = self_module.attr("_verdict");
    for (nb::handle result : results)
        logger.attr("debug")("Replay: %s \u2192 %s", result.attr("property_name"), verdict(result));
    return results;
}

nb::object trace(classes::Args a) { return nb::borrow(a[0]).attr("_trace"); }
}  // namespace

VANTREL_MODULE(replay, m) {
    self_module = m;
    m.attr("logging") = nb::module_::import_("logging");
    m.attr("Path") = classes::import_name("pathlib", "Path");
    m.attr("ScenarioConfig") = classes::import_name("vantrel.scenario", "ScenarioConfig");
    m.attr("Trace") = classes::import_name("vantrel.trace", "Trace");
    m.attr("TraceEvent") = classes::import_name("vantrel.trace", "TraceEvent");
    m.attr("logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));
    // The registry (which imports a checker's module at its lookup, in Python) is taken here, once,
    // because an import made by this module inside a call can deadlock against another thread
    // importing at the same time.
    m.attr("_registry") = classes::import_name("vantrel.properties.base", "registry");
    m.attr("_judge_trace") = classes::import_name("vantrel.engine", "judge_trace");
    m.attr("_verdict") = classes::import_name("vantrel.engine", "verdict");
    classes::define(
        m, "ReplayEngine", classes::import_name("builtins", "object"), engine_doc,
        {{"__init__", classes::method<init>(m, "__init__", "self, trace, scenario")},
         {"from_jsonl", classes::class_method(classes::function<from_jsonl>(
                            m, "from_jsonl", "cls, path, scenario", "Load a recorded JSON Lines trace and build an engine."))},
         {"replay", classes::method<replay>(m, "replay", "self, up_to_turn=None",
                                            "Re-run the scenario's property checks, on the trace cut at\n"
                                            "`up_to_turn` when given; one result per registered checker,\n"
                                            "in assertion order.")},
         {"trace", classes::read_only(classes::function<trace>(m, "trace", "self", "The whole recorded trace."))}});
}
