// shapeproof.cpp: the final output is JSON and, when a schema is given, has its shape.
#include <span>
#include <string>
#include <vector>

#include "vantrel/_frame/checkers.h"
#include "vantrel/_frame/declarations.h"
#include "vantrel/_frame/json.h"
#include "vantrel/_frame/module.h"
#include "vantrel/_frame/params.h"
#include "vantrel/_frame/recursion.h"
#include "vantrel/_frame/text.h"

namespace {
/// Characters of an unreadable final output shown in the failure text.
constexpr Py_ssize_t head_shown = 100;

/// The name a parsed JSON value's kind goes by in error texts: "dict", "int", "NoneType", ...
nb::object kind_of(nb::handle data) { return data.type().attr("__name__"); }

/// The type names the checker knows, in the order the refusal lists them.
constexpr std::string_view type_names[] = {"object", "array", "string", "number", "integer", "boolean", "null"};
/// The keywords the checker reads at every level of a schema.
constexpr std::string_view keywords[] = {"type", "required", "properties"};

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
    nb::object parsed = nb::steal(json::parse(content));
    if (!parsed.is_valid()) {
        // Output nested deeper than the reader follows is no more usable than
        // broken JSON, so it fails the same way instead of escaping as an error.
        // The reader gives up at the interpreter's recursion limit in every thread.
        if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_RecursionError))
            nb::raise_python_error();
        PyErr_Clear();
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

/// "'object', 'array', ...": the names a refusal offers.
std::string listed(std::span<const std::string_view> names) {
    std::string out;
    for (std::string_view name : names) out += (out.empty() ? "" : ", ") + d::quoted(name);
    return out;
}

/// Whether `type` is one of the names of the type table.
bool known_type(nb::handle type) {
    for (std::string_view name : type_names)
        if (text::equal(type, name)) return true;
    return false;
}

/// Walks a schema the way the check reads it, each mapping once (YAML aliases may share or nest
/// one). Every level must be a mapping, `required` a list and `properties` a mapping, or the check
/// could not read it. A scenario must also use only the keywords and type names the check knows,
/// and give `required` and `properties` only where `type` is "object": anything else would be
/// ignored without a word, and the output judged by less than the schema says.
void walk_schema(nb::handle value, d::Findings& f, nb::handle where) {
    std::vector<std::pair<nb::object, nb::object>> pending{{nb::borrow(value), nb::borrow(where)}};
    recursion::Seen seen;
    while (!pending.empty()) {
        auto [schema, at] = std::move(pending.back());
        pending.pop_back();
        if (!seen.first(schema)) continue;
        nb::object type = params::find(schema, "type");
        // A type the check does not know is refused on its own; what it would have read under it is not.
        const bool object_type = type.is_valid() && (text::equal(type, "object") || (!text::absent(type) && !known_type(type)));
        if (type.is_valid() && !text::absent(type)) {
            const std::string one_of = "one of " + listed(type_names);
            nb::object place = text::compose("{} key 'type'", {at});
            if (!text::is_text(type)) f.refuse(PyExc_TypeError, place, one_of, type);
            else if (f.scenario() && !known_type(type))
                f.refuse(PyExc_ValueError, place, one_of, type, text::from(d::closest(type, type_names)));
        }
        if (nb::object required = params::find(schema, "required"); required.is_valid()) {
            nb::object place = text::compose("{} key 'required'", {at});
            if (!nb::isinstance<nb::list>(required) && !nb::isinstance<nb::tuple>(required))
                f.refuse(PyExc_TypeError, place, "a list of field names", required);
            else if (f.scenario())
                for (nb::handle field : required)
                    if (!text::is_text(field)) {
                        f.refuse(PyExc_TypeError, place, "a list of field names (texts)", required);
                        break;
                    }
        }
        if (nb::object properties = params::find(schema, "properties"); properties.is_valid()) {
            nb::object place = text::compose("{} key 'properties'", {at});
            if (!nb::isinstance<nb::dict>(properties)) {
                f.refuse(PyExc_TypeError, place, "a mapping of field names to schemas", properties);
            } else {
                for (nb::handle pair : params::items(properties)) {
                    nb::object field = nb::borrow(pair[0]), inner = nb::borrow(pair[1]);
                    nb::object below = text::compose("{} property '{}'", {at, field});
                    if (f.scenario() && !text::is_text(field))
                        f.refuse(PyExc_TypeError, place, "a mapping of field names (texts) to schemas", properties);
                    else if (!nb::isinstance<nb::dict>(inner))
                        f.refuse(PyExc_TypeError, below, "a mapping (a JSON schema)", inner);
                    else
                        pending.emplace_back(inner, below);
                }
            }
        }
        if (!f.scenario()) continue;
        for (nb::handle pair : params::items(schema)) {
            nb::handle key = pair[0];
            bool read = false;
            for (std::string_view keyword : keywords) read = read || text::equal(key, keyword);
            if (!read) {
                std::string hint = d::closest(key, keywords);
                if (hint.empty()) hint = " (it reads " + listed(keywords) + ")";
                f.note(PyExc_ValueError, at,
                       text::compose("has key '{}', which shapeproof does not read{}", {key, text::from(hint)}));
            } else if (!object_type && !text::equal(key, "type")) {
                f.note(PyExc_ValueError, at,
                       text::compose("gives '{}' without type 'object', so it would never be read", {key}));
            }
        }
    }
}

/// What the check reads from its parameters: the one source of the docs, `parameters` and the kind checks.
constexpr d::Param parameters[] = {
    {.name = "schema",
     .kind = Kind::schema,
     .fallback = d::empty_mapping,
     .meaning = "JSON Schema the final output must match (type, required, properties); empty or none: only JSON validity",
     .none_ok = true,
     .walk = walk_schema},
};
}  // namespace

VANTREL_MODULE(shapeproof, m) {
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
