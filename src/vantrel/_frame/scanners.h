// scanners.h: the frame every framework-scanner module is built on.
//
// Rules for scanner modules, beside those of classes.h: everything taken from `ast` (the
// parser, the walk, the node classes) is looked up once, while the module is initialised
// (`define` does it), and only read afterwards; a step never imports and never keeps a
// function-local static that runs Python code to initialise. Steps walk the file's own
// node list (`File::nodes`), never a list a caller can change.
#pragma once
#include <nanobind/nanobind.h>

#include <string_view>
#include <utility>

#include "vantrel/_frame/classes.h"

namespace nb = nanobind;

namespace scanners {
/// The syntax-node classes of the interpreter's `ast` module that scanners test for.
struct Kinds {
    nb::handle Import, ImportFrom, Assign, Call, Attribute, Name, Constant, JoinedStr, ClassDef, FunctionDef,
        AsyncFunctionDef;
};
/// The node classes, looked up when the module is initialised.
const Kinds& kinds();
/// True when `node` is an instance of the node class `kind`.
bool is(nb::handle node, nb::handle kind);

/// `ast.walk(node)`: the interpreter's breadth-first walk, started lazily.
nb::object walk(nb::handle node);
/// The whole walk of `node` as a list, for a file that several steps search.
nb::list walked(nb::handle node);

/// An expression's simple name: a Name's `id`, an Attribute's `attr`, else the empty text.
nb::object simple_name(nb::handle node);
/// The callee's simple name: `simple_name` of the call's `func`.
nb::object call_name(nb::handle call);
/// The module function `_get_call_name(node)`, which every scanner module holds.
nb::object call_name_function(nb::handle module);
/// True when some Call among `nodes` has the simple name `name` exactly.
bool calls(nb::handle nodes, std::string_view name);

/// The text of a Constant holding text; an empty handle for any other node.
nb::object constant_text(nb::handle node);

/// What a keyword reader enters for a formatted-string value.
enum class Formatted { skip, placeholder };
/// The keywords of `call` whose values are texts, by keyword name in call order; a
/// formatted string enters "<keyword>" under `placeholder`, nothing under `skip`.
nb::dict keyword_texts(nb::handle call, Formatted formatted);

/// `name = call(...)` with one plain-name target: the variable name, the call and its simple name.
struct Assignment {
    nb::object variable;
    nb::object call;
    nb::object name;
    explicit operator bool() const { return variable.is_valid(); }
};
/// The assignment `node` holds when it has that shape; an empty one otherwise.
Assignment single_assignment(nb::handle node);

/// How an imported module name must hold the framework word.
enum class Match { prefix, substring };
/// One framework's import rule: its word, how the word is matched, and whether a
/// plain `import` statement gives a line as well as counting as an import.
struct Imports {
    std::string_view word;
    Match match;
    bool plain_lines;
};
/// True when some Import alias or ImportFrom module among `nodes` matches the rule.
bool has_import(nb::handle nodes, const Imports& rule);
/// One line per matching ImportFrom ("from m import a, b") and, with `plain_lines`,
/// per matching Import alias ("import m"), in walk order; `word` overrides the rule's.
nb::list import_lines(nb::handle nodes, const Imports& rule, nb::handle word = nb::handle());

/// Named record fields in keyword order; a field without a value is not given.
using Fields = classes::Fields;
/// A new mapping of the fields whose value is not the empty text, in their order.
nb::dict non_empty(Fields fields);
namespace detail {
/// The scanner module this extension builds, set as it is initialised. Defined in this header, so
/// each module holds its own (modules keep their symbols to themselves); the frame library, which
/// all of them share, never reads it.
inline PyObject* home = nullptr;
/// The record class `cls` of the module `home`, built by keyword from `fields`.
nb::object build(PyObject* home, const char* cls, Fields fields);
}  // namespace detail

/// An `AgentInfo` of the scanning module, built by keyword.
inline nb::object agent_info(Fields fields) { return detail::build(detail::home, "AgentInfo", fields); }
/// An `EdgeInfo` of the scanning module, built by keyword.
inline nb::object edge_info(nb::handle source, nb::handle target) {
    return detail::build(detail::home, "EdgeInfo", {{"source", source}, {"target", target}});
}

/// One file that parsed and imports the framework, as the framework's steps see it.
struct File {
    nb::handle tree;
    /// The tree's walk, taken once for every step of this file.
    nb::handle nodes;
    /// `str(path)`: the parser's file name and every record's `source_file`.
    nb::handle path;
};

/// What `scan` gathers across the files, in file order.
struct Found {
    nb::list agents, edges, raw_imports;
    /// Unset until a file passes the entry test; only the first such file counts.
    nb::object entry_file;
    /// True while no file has become the entry file.
    bool entry_open() const { return !entry_file.is_valid(); }
};

/// While no entry file is set, makes `file` the entry file when it calls something named `name`.
void enter_if_calls(const File& file, Found& found, std::string_view name);

/// One framework's scanner: its import rule, whose word is also the framework's
/// name and the gate text, and its steps for one file.
struct Framework {
    Imports imports;
    void (*steps)(const File& file, Found& found);
    /// Whether the result carries edges.
    bool edges;
};

/// One extraction step: appends what it finds among `nodes` of the file `source_file` to `out`.
using Extract = void (*)(nb::handle nodes, nb::handle source_file, nb::list& out);

/// The class's and the operations' documentation texts.
struct Docs {
    const char* cls;
    const char* can_scan;
    const char* scan;
};

namespace detail {
/// Imports what every scanner module imports, sets the docstring, the logger and `constants`.
void import_base(nb::module_& m, const Framework& f, const char* doc, classes::Members constants);
/// Creates the scanner class, then sets the module functions in their order.
void create(nb::module_& m, const char* cls, const Docs& docs, nb::object name_getter, nb::object can_scan,
            nb::object scan, classes::Members functions);
/// The framework's word, the value of `framework_name`.
nb::object framework_name(const Framework& f);
/// True at the first file, in list order, that reads, parses and imports the framework.
nb::object can_scan(const Framework& f, nb::handle python_files);
/// The ScanResult (of the module `home`) of every file that reads, parses and imports the
/// framework, in list order.
nb::object scan(const Framework& f, PyObject* home, nb::handle python_files);

/// The class members and import functions of one framework's scanner.
template <const Framework& F> struct Scanner {
    static nb::object name(classes::Args) { return framework_name(F); }
    static nb::object can_scan(classes::Args args) { return detail::can_scan(F, args[1]); }
    static nb::object scan(classes::Args args) { return detail::scan(F, home, args[1]); }
    static nb::object has_import(classes::Args args) {
        return nb::bool_(scanners::has_import(walk(args[0]), F.imports));
    }
    static nb::object import_lines(classes::Args args) {
        return scanners::import_lines(walk(args[0]), F.imports, args.size() > 1 ? args[1] : nb::handle());
    }
};

/// A step run over a whole module, returning its records.
template <Extract E> nb::object extract(classes::Args args) {
    nb::list out;
    E(walk(args[0]), args[1], out);
    return out;
}

/// Whether a whole module calls something named `Name`.
template <const std::string_view& Name> nb::object call_test(classes::Args args) {
    return nb::bool_(calls(walk(args[0]), Name));
}
}  // namespace detail

/// The module function `name(tree)`: the framework's import test.
template <const Framework& F> nb::object import_test(nb::handle module, const char* name, const char* doc) {
    return classes::function<&detail::Scanner<F>::has_import>(module, name, "tree", doc);
}

/// The module function `name(tree)` giving the framework's import lines; with the
/// parameters "tree, module_prefix", the prefix stands in for the framework's word.
template <const Framework& F>
nb::object import_collector(nb::handle module, const char* name, const char* params, const char* doc) {
    return classes::function<&detail::Scanner<F>::import_lines>(module, name, params, doc);
}

/// The module function `name(tree, source_file)` running the step `E` over the module.
template <Extract E> nb::object extractor(nb::handle module, const char* name, const char* doc) {
    return classes::function<&detail::extract<E>>(module, name, "tree, source_file", doc);
}

/// The module function `name(tree)`: true when the module calls something named `Name`.
template <const std::string_view& Name> nb::object call_test(nb::handle module, const char* name, const char* doc) {
    return classes::function<&detail::call_test<Name>>(module, name, "tree", doc);
}

/// Builds a scanner module: docstring, imports, logger, `constants`, then class `cls`
/// on FrameworkScanner with read-only `framework_name`, `can_scan` and `scan` run by
/// the shared loops with `F`'s word, import test and steps, then `functions`.
template <const Framework& F>
void define(nb::module_& m, const char* cls, const char* doc, const Docs& docs, classes::Members constants,
            classes::Members functions) {
    using S = detail::Scanner<F>;
    detail::home = nb::object(m).release().ptr();
    detail::import_base(m, F, doc, constants);
    detail::create(m, cls, docs, classes::function<&S::name>(m, "framework_name", "self"),
                   classes::method<&S::can_scan>(m, "can_scan", "self, python_files", docs.can_scan),
                   classes::method<&S::scan>(m, "scan", "self, python_files", docs.scan), functions);
}
}  // namespace scanners
