// shapeproof.cpp: the final output is JSON and, when a schema is given, has its shape.
#include <vector>

#include "vantrel/_frame/checkers.h"
#include "vantrel/_frame/declarations.h"
#include "vantrel/_frame/json.h"
#include "vantrel/_frame/params.h"
#include "vantrel/_frame/recursion.h"
#include "vantrel/_frame/text.h"

namespace {
/// Characters of an unreadable final output shown in the failure text.
constexpr Py_ssize_t head_shown = 100;

/// The name a parsed JSON value's kind goes by in error texts: "dict", "int", "NoneType", ...
nb::object kind_of(nb::handle data) { return data.type().attr("__name__"); }

/// Whether `data` satisfies the type name `type`. The reader parses a number without
/// fraction or exponent as an int, so 1.0 is no integer; true and false are ints too,
/// so they count as numbers and integers. A name outside the table is not tested.
bool satisfies(nb::handle data, nb::handle type) {
    if (text::equal(type, "object")) return nb::isinstance<nb::dict>(data);
    if (text::equal(type, "array")) return nb::isinstance<nb::list>(data);
    if (text::equal(type, "string")) return nb::isinstance<nb::str>(data);
    if (text::equal(type, "number")) return nb::isinstance<nb::int_>(data) || nb::isinstance<nb::float_>(data);
    if (text::equal(type, "integer")) return nb::isinstance<nb::int_>(data);
    if (text::equal(type, "boolean")) return nb::isinstance<nb::bool_>(data);
    if (text::equal(type, "null")) return data.is_none();
    return true;
}

/// One object being validated: its schema's properties still to visit and the field whose
/// value is being validated below it. Every member is owned, since the walk calls back into
/// the interpreter (mapping reads, hashing, `str()` of a field name) between levels.
struct Level {
    nb::dict object;
    nb::list properties;  // a snapshot of `properties.items()`
    size_t next = 0;
    nb::object field;
};

/// Checks `data` against `schema` up to its properties: the type, then the required fields;
/// an object with properties to visit becomes a new level of `path`. Each call counts as one
/// level of recursion, as long as its object stays on `path`.
nb::object enter(nb::handle data, nb::handle schema, std::vector<Level>& path, recursion::Depth& depth) {
    depth.enter();
    auto done = [&](nb::object verdict) {
        depth.leave();
        return verdict;
    };
    nb::object type = params::get(schema, "type");
    if (!satisfies(data, type)) return done(text::compose("expected type '{}', got '{}'", {type, kind_of(data)}));
    if (!text::equal(type, "object") || !nb::isinstance<nb::dict>(data)) return done(nb::none());

    nb::dict object = nb::borrow<nb::dict>(data);
    for (nb::handle field : params::get(schema, "required", nb::list()))
        if (!object.contains(field)) return done(text::compose("required field '{}' is missing", {field}));
    path.push_back({object, nb::list(params::get(schema, "properties", nb::dict()).attr("items")()), 0, nb::object()});
    return nb::none();
}

/// The first way `data` breaks `schema`, depth-first, as a text; None when it matches.
/// Only `type`, and under "object" `required` then `properties`, are read. The walk keeps
/// its own stack, so no depth of data can overflow the thread's; past the interpreter's
/// recursion limit it raises RecursionError, as a recursive walk would.
nb::object validate(nb::handle data, nb::handle schema) {
    recursion::Depth depth(" in schema validation");
    std::vector<Level> path;
    nb::object error = enter(data, schema, path, depth);
    while (error.is_none() && !path.empty()) {
        Level& top = path.back();
        if (top.next == top.properties.size()) {
            path.pop_back();
            depth.leave();
            continue;
        }
        nb::object item = top.properties[top.next++];
        nb::object field = item[0];
        if (!top.object.contains(field)) continue;
        nb::object value = top.object[field];
        top.field = field;
        error = enter(value, item[1], path, depth);
    }
    if (error.is_none()) return error;
    // The error of a property reads as its chain of field names, outermost first.
    nb::list parts;
    for (const Level& level : path) parts.append(text::compose("field '{}': ", {level.field}));
    parts.append(error);
    return text::join("", parts);
}

/// `_validate_schema(data, schema)`: the first schema error of a parsed value, or None.
nb::object validate_schema(classes::Args args) { return validate(args[0], args[1]); }

/// Only the last message is the output: it must parse, then match the schema when one is given.
nb::object judge(const checkers::Call& c) {
    nb::object schema = params::get(c.params, "schema", nb::dict());
    checkers::Messages messages = checkers::Messages::last(c.trace);
    if (messages.empty()) return c.fail(text::from("Trace contains no messages; cannot check output schema."));

    nb::handle last = messages.event(messages.size() - 1);
    nb::object content = messages.content(messages.size() - 1);
    nb::object parsed;
    try {
        parsed = json::loads(content);
    } catch (nb::python_error& e) {
        // Output nested deeper than the reader follows is no more usable than
        // broken JSON, so it fails the same way instead of escaping as an error.
        // The reader gives up at the interpreter's recursion limit in every thread.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError)) throw;
        return c.fail_at(text::compose("Final output is not valid JSON: '{}'", {text::head(content, head_shown)}),
                         last);
    }

    if (nb::bool_(schema)) {
        nb::object error = validate(parsed, schema);
        if (!error.is_none())
            return c.fail_at(text::compose("Final output failed schema validation: {}", {error}), last);
    }
    return c.pass(text::from("Final output is valid JSON and matches the schema."));
}

namespace d = declarations;
using d::Kind;

/// What the check reads from its parameters: the one source of the docs, `parameters` and the kind checks.
constexpr d::Param parameters[] = {
    {.name = "schema",
     .kind = Kind::schema,
     .fallback = d::empty_mapping,
     .meaning = "JSON Schema the final output must match (type, required, properties); empty or none: only JSON validity",
     .none_ok = true},
};
}  // namespace

NB_MODULE(shapeproof, m) {
    json::prepare();
    checkers::define<judge>(
        m, "ShapeproofChecker", "shapeproof",
        "Check that the final message can be parsed as JSON and matches a schema.",
        parameters,
        "Example assertion:\n"
        "    - name: shapeproof\n"
        "      params:\n"
        "        schema:\n"
        "          type: object\n"
        "          required: [answer]\n",
        {.members = {{"_validate_schema",
                      classes::static_method(classes::function<validate_schema>(m, "_validate_schema", "data, schema"))}},
         .trace_event = false,
         .stdlib = {"json"}});
}
