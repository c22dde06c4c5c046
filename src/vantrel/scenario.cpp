// scenario.cpp: the validated scenario model and the loader of scenario files.
#include "vantrel/_frame/classes.h"
#include "vantrel/_frame/declarations.h"
#include "vantrel/_frame/files.h"
#include "vantrel/_frame/module.h"
#include "vantrel/_frame/notation.h"
#include "vantrel/_frame/scenariofile.h"
#include "vantrel/_frame/text.h"
#include "vantrel/_frame/yamldoc.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {
/// The module itself, for the loader to find ScenarioConfig and Path.
nb::handle self_module;

/// A builtin type by its name: the kinds of the fields.
nb::object builtin(const char* name) { return classes::import_name("builtins", name); }

/// `str | None`: the only kind of field that accepts an explicit null.
nb::object optional_text() { return builtin("str") | nb::none(); }

nb::object list_of(nb::handle entry) { return builtin("list")[entry]; }

/// One field: its name, its annotation and, when it has one, its default.
struct FieldSpec {
    const char* name;
    nb::object kind;
    nb::object fallback = nb::object();
};

/// A new-empty default made afresh for every instance.
nb::object fresh(nb::module_& m, const char* kind) { return m.attr("Field")(nb::arg("default_factory") = builtin(kind)); }

/// A pydantic model: one annotation per field, a default where the field has one.
nb::object model(nb::module_& m, const char* name, const char* doc, std::initializer_list<FieldSpec> fields,
                 classes::Members extra = {}) {
    nb::dict ns, annotations;
    for (const auto& f : fields) {
        annotations[f.name] = f.kind;
        if (f.fallback.is_valid()) ns[f.name] = f.fallback;
    }
    ns["__annotations__"] = annotations;
    for (const auto& [key, value] : extra) ns[key] = value;
    return classes::define(m, name, m.attr("BaseModel"), doc, ns);
}

/// The fault-target rule: every `inject` target must be a declared agent. The error carries the
/// entry it found (`fault`, its index in `inject`, and `target`), so that a reader can place it.
nb::object validate_agent_references(classes::Args args) {
    nb::handle config = args[0];
    nb::set names;
    for (nb::handle agent : nb::borrow(config).attr("agents")) names.add(agent.attr("name"));
    size_t index = 0;
    for (nb::handle fault : nb::borrow(config).attr("inject")) {
        nb::object target = fault.attr("target");
        if (names.contains(target)) {
            ++index;
            continue;
        }
        nb::list sorted(names);
        sorted.sort();
        nb::object error = nb::handle(PyExc_ValueError)(
            text::compose("Fault target '{}' is not a declared agent. Declared agents: {}", {target, notation::list(sorted)}));
        error.attr("fault") = nb::int_(index);
        error.attr("target") = target;
        classes::raise(PyExc_ValueError, error);
    }
    return nb::borrow(config);
}

/// The YAML files beside a missing scenario file, ".yaml" before ".yml".
nb::list candidates(nb::handle parent) {
    nb::list found;
    for (const char* pattern : {"*.yaml", "*.yml"}) {
        try {
            for (nb::handle entry : nb::borrow(parent).attr("glob")(pattern)) found.append(text::plain(entry));
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_OSError)) throw;  // an unlistable directory proposes nothing
        }
    }
    return found;
}

/// The one reading of a scenario file, shared by `load_scenario` and the validation.
nb::object read_document(classes::Args args) {
    nb::object path = nb::borrow(args[0]);
    nb::handle repeated = args[1];
    nb::object path_type = self_module.attr("Path");
    if (!nb::isinstance(path, path_type)) path = path_type(path);
    if (!nb::bool_(path.attr("exists")())) {
        nb::list names = candidates(path.attr("parent"));
        nb::object hint = names.size() ? text::compose(" Did you mean one of: {}?", {notation::list(names)})
                                       : text::from("");
        classes::raise(PyExc_FileNotFoundError, text::compose("Scenario file not found: {}.{}", {path, hint}));
    }
    // Scenario files are UTF-8 whatever the locale says, with or without a byte-order mark.
    nb::str content = scenariofile::text_of(files::read_regular(path));
    try {
        return yamldoc::load(content, repeated);
    } catch (nb::python_error& e) {
        // PyYAML places a character it refuses by its index alone: the line and column are added.
        // Its errors come from its own loader, so it is imported by then.
        if (!e.matches(nb::module_::import_("yaml.reader").attr("ReaderError"))) throw;
        nb::object position = nb::getattr(e.value(), "position", nb::none());
        if (!nb::isinstance<nb::int_>(position)) throw;
        nb::object before = content[nb::slice(nb::none(), position, nb::none())];
        nb::object line = before.attr("count")("\n");
        nb::object column = nb::int_(nb::len(before)) - before.attr("rfind")("\n");
        e.value().attr("line") = line + nb::int_(1);
        e.value().attr("column") = column;
        throw;
    }
}

nb::object note_repeats_of(classes::Args args) {
    if (!nb::isinstance<nb::list>(args[1])) classes::raise(PyExc_TypeError, text::from("note_repeats: 'repeated' must be a list"));
    yamldoc::note_repeats(args[0], nb::borrow<nb::list>(args[1]));
    return nb::none();
}

/// The name of `names` that `word` most likely mistypes, by the rule every "did you mean" follows; none else.
nb::object closest_name(classes::Args args) {
    std::vector<std::string> spelt;
    std::vector<nb::object> kept;
    for (nb::handle name : nb::list(nb::borrow(args[1]))) {
        if (!text::is_text(name)) continue;
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
        if (!utf8) {  // a name with lone surrogates is nobody's spelling
            PyErr_Clear();
            continue;
        }
        spelt.emplace_back(utf8, static_cast<size_t>(size));
        kept.push_back(nb::borrow(name));
    }
    std::vector<std::string_view> views(spelt.begin(), spelt.end());
    std::optional<size_t> best = declarations::nearest(args[0], views);
    return best ? kept[*best] : nb::none();
}

nb::object load_scenario(classes::Args args) {
    nb::object path = nb::borrow(args[0]);
    nb::object path_type = self_module.attr("Path");
    if (!nb::isinstance(path, path_type)) path = path_type(path);
    nb::object raw = read_document(std::array<nb::handle, 2>{path, nb::none()});
    if (!nb::isinstance<nb::dict>(raw)) {
        nb::object kind = raw.type().attr("__name__");
        classes::raise(PyExc_ValueError,
                       text::compose("Scenario file must be a YAML mapping, got {}: {}", {kind, path}));
    }
    return self_module.attr("ScenarioConfig").attr("model_validate")(raw);
}
}  // namespace

VANTREL_MODULE(scenario, m) {
    self_module = m;
    m.attr("Path") = classes::import_name("pathlib", "Path");
    nb::module_ pydantic = nb::module_::import_("pydantic");
    for (const char* name : {"BaseModel", "Field", "model_validator"}) m.attr(name) = pydantic.attr(name);

    nb::object text = builtin("str"), integer = builtin("int"), mapping = builtin("dict");
    nb::object agent = model(m, "AgentConfig", "Configuration for one agent in a scenario.",
                             {{"name", text}, {"role", optional_text(), nb::none()}, {"config", mapping, fresh(m, "dict")}});
    nb::object fault = model(m, "FaultConfig", "A fault injection directive.",
                             {{"at_turn", integer}, {"action", text}, {"target", text}, {"params", mapping, fresh(m, "dict")}});
    nb::object assertion = model(m, "PropertyConfig", "An assertion to check against the simulation trace.",
                                 {{"name", text}, {"params", mapping, fresh(m, "dict")}});
    nb::object milestone = model(m, "MilestoneConfig",
                                 "A named progress milestone that can be tracked during a simulation run.",
                                 {{"name", text}, {"marker", text}, {"agent", optional_text(), nb::none()}});
    nb::object validator = m.attr("model_validator")(nb::arg("mode") = "after")(classes::method<validate_agent_references>(
        m, "_validate_agent_references", "self", "Every fault must be aimed at a declared agent."));
    model(m, "ScenarioConfig", "Full configuration for one test scenario, loaded from YAML.",
          {{"name", text},
           {"agents", list_of(agent)},
           {"turns", integer, nb::int_(20)},
           {"inject", list_of(fault), fresh(m, "list")},
           {"assertions", list_of(assertion), fresh(m, "list")},
           {"runs", integer, nb::int_(5)},
           {"setup", mapping, fresh(m, "dict")},
           {"agents_file", optional_text(), nb::none()},
           {"milestones", list_of(milestone), fresh(m, "list")}},
          {{"_validate_agent_references", validator}});
    // The keys a scenario file may have at its top level, in the order the model declares them.
    nb::list keys;
    for (std::string_view key : scenariofile::keys) keys.append(text::from(key));
    m.attr("SCENARIO_KEYS") = nb::tuple(keys);
    m.attr("read_document") = classes::function<read_document>(
        m, "read_document", "path, repeated=None",
        "The one YAML document of a scenario file, read as UTF-8 (a byte-order mark is dropped); None\n"
        "for an empty one. Raises FileNotFoundError, proposing the YAML files beside it, when the file\n"
        "does not exist, IsADirectoryError for a folder, OSError for anything else that is not a regular\n"
        "file (read before a byte is), the interpreter's error when it cannot be read or decoded, and PyYAML's error\n"
        "when it is not one YAML document. A list given as `repeated` receives a (key, line, first line)\n"
        "triple, lines counted from 1, for each key that a mapping gives twice.");
    m.attr("note_repeats") = classes::function<note_repeats_of>(
        m, "note_repeats", "node, repeated",
        "Adds to the list `repeated` the (key, line, first line) triples that `read_document` gives, for\n"
        "a document already composed into `node` by a PyYAML loader.");
    m.attr("closest_name") = classes::function<closest_name>(
        m, "closest_name", "word, names",
        "The text of `names` that `word` most likely mistypes (two edits at most, any capitals, or the\n"
        "name written short), or None: the rule of every \"did you mean\" Vantrel writes.");
    m.attr("load_scenario") = classes::function<load_scenario>(
        m, "load_scenario", "path",
        "Load and validate a YAML scenario file.\n\n"
        "Raises FileNotFoundError when the scenario file does not exist and ValueError\n"
        "when the YAML content fails validation.");
}
