// scanners.cpp: the frame every framework-scanner module is built on.
#include "vantrel/_frame/scanners.h"

#include <string>
#include <string_view>

#include "vantrel/_frame/files.h"
#include "vantrel/_frame/text.h"

namespace scanners {
namespace {
/// `ast.parse`, `ast.walk` and `ast.AST`, held for the life of the process (set with `ast_table` below).
struct AstFunctions {
    PyObject* parse;
    PyObject* walk;
    PyObject* node;
};

/// `vantrel.scanner.base`, whose `_sources` holds the texts already read while a project's scan
/// keeps them (`read_once`); set with the module, held for the life of the process.
PyObject* base_module = nullptr;
/// `pathlib.PosixPath`, whose files are read without its methods (a subclass keeps its own
/// reading); set and held with `base_module`.
PyObject* path_class = nullptr;

/// What the scanners use of `ast`, set while the module is initialised (`load_ast`) and
/// only read afterwards, so no call ever imports or waits on an initialisation guard.
AstFunctions ast_table{};
Kinds kinds_table{};

/// The two functions.
const AstFunctions& ast_functions() { return ast_table; }

/// Looks up the functions and node classes of `ast`, then publishes them together: nothing
/// between the first assignment and the last runs Python code, so no thread sees half a table.
void load_ast(nb::handle ast) {
    if (ast_table.parse) return;  // a module imported again keeps the first table
    auto kind = [&](const char* name) {
        nb::object found = nb::borrow(ast).attr(name);
        if (!PyType_Check(found.ptr())) classes::raise(PyExc_TypeError, std::string("ast.") + name + " is not a class");
        return found.release();
    };
    Kinds k{kind("Import"),    kind("ImportFrom"), kind("Assign"),   kind("Call"),
            kind("Attribute"), kind("Name"),       kind("Constant"), kind("JoinedStr"),
            kind("ClassDef"),  kind("FunctionDef"), kind("AsyncFunctionDef")};
    nb::object parse = nb::borrow(ast).attr("parse"), walk = nb::borrow(ast).attr("walk");
    PyObject* node = kind("AST").ptr();
    kinds_table = k;
    ast_table = {parse.release().ptr(), walk.release().ptr(), node};
}

/// A file that cannot be read (missing, a dangling link, a directory, no permission, a
/// name the system refuses) tells nothing about the project: it is passed over like one
/// that does not parse.
bool unreadable(const nb::python_error& e) { return e.matches(PyExc_OSError) || e.matches(PyExc_ValueError); }

/// The parser refuses some valid-looking files with errors other than a syntax error:
/// code nested too deeply (RecursionError, or MemoryError when its stack overflows)
/// and NUL bytes (ValueError on some versions). Such a file is skipped like bad syntax.
bool unparsable(const nb::python_error& e) {
    return e.matches(PyExc_SyntaxError) || e.matches(PyExc_ValueError) || e.matches(PyExc_RecursionError) ||
           e.matches(PyExc_MemoryError);
}

/// `read_source` for a `pathlib.PosixPath`, without the interpreter's file objects: the bytes read
/// whole, as the frame reads every file a user names.
nb::object read_posix(nb::handle path) {
    nb::bytes data;
    try {
        data = files::read_regular(path);
    } catch (nb::python_error& e) {
        if (unreadable(e)) return nb::none();
        throw;
    }
    std::string_view bytes(data.c_str(), data.size());
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    // Decoded as "utf-8-sig" with errors ignored, and lines ended as a text-mode read ends them.
    PyObject* source = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "ignore");
    if (!source) nb::raise_python_error();
    return text::replace(text::replace(nb::steal(source), "\r\n", "\n"), "\r", "\n");
}

/// The text of one file; None when it is passed over: unreadable or no regular file.
/// Only regular files are read: a named pipe or device would block the scan or never end.
/// A leading byte-order mark is dropped, as the interpreter drops it when it runs the file.
nb::object read_source(nb::handle path) {
    if (path_class && Py_IS_TYPE(path.ptr(), reinterpret_cast<PyTypeObject*>(path_class))) return read_posix(path);
    try {
        if (!nb::borrow(path).attr("is_file")().is(nb::handle(Py_True))) return nb::none();
        return nb::borrow(path).attr("read_text")(nb::arg("encoding") = "utf-8-sig", nb::arg("errors") = "ignore");
    } catch (nb::python_error& e) {
        if (unreadable(e)) return nb::none();
        throw;
    }
}

/// Reads one file and parses it; an empty object when the file is skipped: unreadable,
/// without the framework word (then it is not parsed at all), or refused by the parser.
/// While a project's scan keeps the texts read (`_sources` a dict), each file is read once
/// for every scanner and both its operations.
nb::object read_and_parse(nb::handle path, nb::handle path_text, nb::handle word) {
    nb::object sources = nb::borrow(base_module).attr("_sources");
    nb::object source;
    if (nb::isinstance<nb::dict>(sources)) {
        nb::dict kept = nb::borrow<nb::dict>(sources);
        if (kept.contains(path_text)) {
            source = kept[path_text];
        } else {
            source = read_source(path);
            kept[path_text] = source;
        }
    } else {
        source = read_source(path);
    }
    if (source.is_none() || !text::contains(source, word)) return {};
    try {
        return nb::borrow(ast_functions().parse)(source, nb::arg("filename") = path_text);
    } catch (nb::python_error& e) {
        if (unparsable(e)) return {};
        throw;
    }
}

/// True when an imported module name holds the framework word the rule's way;
/// an ImportFrom without a module (`from . import x`) holds none.
bool matches(nb::handle name, const Imports& rule, nb::handle word) {
    if (!text::is_text(name) || text::length(name) == 0) return false;
    return rule.match == Match::prefix ? text::starts_with(name, word) : text::contains(name, word);
}

/// The body of `_get_call_name(node)`.
nb::object get_call_name(classes::Args args) { return call_name(args[0]); }
}  // namespace

const Kinds& kinds() { return kinds_table; }

bool is(nb::handle node, nb::handle kind) {
    return PyObject_TypeCheck(node.ptr(), reinterpret_cast<PyTypeObject*>(kind.ptr()));
}

nb::object walk(nb::handle node) { return nb::borrow(ast_functions().walk)(node); }

nb::list walked(nb::handle node) {
    // `ast.walk`'s own order (breadth first, each node's fields in their order, list items in
    // theirs) without its generators. A parsed node keeps its fields in its own dict, read there.
    nb::list order;
    order.append(node);
    nb::str fields_name("_fields");
    PyTypeObject* syntax = reinterpret_cast<PyTypeObject*>(ast_functions().node);
    for (size_t next = 0; next < order.size(); ++next) {
        nb::object current = order[next];
        nb::object fields = nb::getattr(current, fields_name, nb::tuple());
        PyObject* own = PyObject_GenericGetDict(current.ptr(), nullptr);
        nb::object values = own ? nb::steal(own) : (PyErr_Clear(), nb::object());
        for (nb::handle name : fields) {
            nb::object value;
            PyObject* found = nullptr;
            if (values.is_valid() && PyDict_CheckExact(values.ptr()) && PyDict_GetItemRef(values.ptr(), name.ptr(), &found) > 0)
                value = nb::steal(found);
            else if (PyErr_Occurred())
                nb::raise_python_error();
            else
                value = nb::getattr(current, name, nb::none());
            if (PyObject_TypeCheck(value.ptr(), syntax)) {
                order.append(value);
            } else if (PyList_Check(value.ptr())) {
                nb::list items(value);  // a snapshot: the walk owns what it reads
                for (nb::handle item : items)
                    if (PyObject_TypeCheck(item.ptr(), syntax)) order.append(item);
            }
        }
    }
    return order;
}

nb::object simple_name(nb::handle node) {
    if (is(node, kinds().Name)) return node.attr("id");
    if (is(node, kinds().Attribute)) return node.attr("attr");
    return text::from("");
}

nb::object call_name(nb::handle call) { return simple_name(nb::borrow(call).attr("func")); }

nb::object call_name_function(nb::handle module) {
    return classes::function<get_call_name>(module, "_get_call_name", "node",
                                            "The simple name of a call's callee: a name's id, an attribute's "
                                            "attr, else ''.");
}

bool calls(nb::handle nodes, std::string_view name) {
    for (nb::handle node : nodes)
        if (is(node, kinds().Call) && text::equal(call_name(node), name)) return true;
    return false;
}

nb::object constant_text(nb::handle node) {
    if (!is(node, kinds().Constant)) return {};
    nb::object value = nb::borrow(node).attr("value");
    return text::is_text(value) ? value : nb::object();
}

nb::dict keyword_texts(nb::handle call, Formatted formatted) {
    nb::dict found;
    for (nb::handle keyword : nb::borrow(call).attr("keywords")) {
        nb::object arg = keyword.attr("arg");
        if (text::absent(arg)) continue;  // `**mapping` has no keyword name
        nb::object value = keyword.attr("value");
        if (nb::object t = constant_text(value); t.is_valid())
            found[arg] = t;
        else if (formatted == Formatted::placeholder && is(value, kinds().JoinedStr))
            found[arg] = text::concat({text::from("<"), arg, text::from(">")});
    }
    return found;
}

Assignment single_assignment(nb::handle node) {
    if (!is(node, kinds().Assign)) return {};
    nb::object targets = nb::borrow(node).attr("targets");
    if (nb::len(targets) != 1) return {};
    nb::object target = targets[0];
    nb::object value = nb::borrow(node).attr("value");
    if (!is(target, kinds().Name) || !is(value, kinds().Call)) return {};
    nb::object name = call_name(value);
    return {target.attr("id"), value, name};
}

bool has_import(nb::handle nodes, const Imports& rule) {
    nb::str word = text::from(rule.word);
    for (nb::handle node : nodes) {
        if (is(node, kinds().ImportFrom)) {
            if (matches(node.attr("module"), rule, word)) return true;
        } else if (is(node, kinds().Import)) {
            for (nb::handle alias : node.attr("names"))
                if (matches(alias.attr("name"), rule, word)) return true;
        }
    }
    return false;
}

nb::list import_lines(nb::handle nodes, const Imports& rule, nb::handle word) {
    nb::object w = word.is_valid() ? nb::borrow(word) : nb::object(text::from(rule.word));
    nb::list lines;
    for (nb::handle node : nodes) {
        if (is(node, kinds().ImportFrom)) {
            nb::object module = node.attr("module");
            if (!matches(module, rule, w)) continue;
            nb::list names;
            for (nb::handle alias : node.attr("names")) names.append(alias.attr("name"));
            lines.append(text::concat({text::from("from "), module, text::from(" import "), text::join(", ", names)}));
        } else if (rule.plain_lines && is(node, kinds().Import)) {
            for (nb::handle alias : node.attr("names")) {
                nb::object name = alias.attr("name");
                if (matches(name, rule, w)) lines.append(text::concat({text::from("import "), name}));
            }
        }
    }
    return lines;
}

nb::dict non_empty(Fields fields) {
    nb::dict kept;
    for (const auto& [key, value] : fields)
        if (!text::absent(value)) kept[key] = value;
    return kept;
}

void enter_if_calls(const File& file, Found& found, std::string_view name) {
    if (found.entry_open() && calls(file.nodes, name)) found.entry_file = nb::borrow(file.path);
}

namespace detail {
nb::object build(PyObject* home, const char* cls, Fields fields) {
    return classes::make(nb::borrow(home).attr(cls), fields);
}

void import_base(nb::module_& m, const Framework& f, const char* doc, classes::Members constants) {
    m.attr("__doc__") = nb::str(doc);
    m.attr("ast") = nb::module_::import_("ast");
    load_ast(m.attr("ast"));
    m.attr("logging") = nb::module_::import_("logging");
    m.attr("Path") = classes::import_name("pathlib", "Path");
    nb::module_ base = nb::module_::import_("vantrel.scanner.base");
    if (!base_module) base_module = nb::object(base).release().ptr();
    if (!path_class) path_class = classes::import_name("pathlib", "PosixPath").release().ptr();
    m.attr("AgentInfo") = base.attr("AgentInfo");
    if (f.edges) m.attr("EdgeInfo") = base.attr("EdgeInfo");
    m.attr("ScanResult") = base.attr("ScanResult");
    m.attr("FrameworkScanner") = base.attr("FrameworkScanner");
    m.attr("logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));
    for (const auto& [key, value] : constants) m.attr(key) = value;
}

void create(nb::module_& m, const char* cls, const Docs& docs, nb::object name_getter, nb::object can_scan,
            nb::object scan, classes::Members functions) {
    classes::define(m, cls, m.attr("FrameworkScanner"), docs.cls,
                    {{"framework_name", classes::read_only(name_getter)}, {"can_scan", can_scan}, {"scan", scan}});
    for (const auto& [key, value] : functions) m.attr(key) = value;
}

nb::object framework_name(const Framework& f) { return text::from(f.imports.word); }

nb::object can_scan(const Framework& f, nb::handle python_files) {
    nb::str word = text::from(f.imports.word);
    for (nb::handle path : python_files) {
        nb::str path_text = text::plain(path);
        nb::object tree = read_and_parse(path, path_text, word);
        // The lazy walk stops at the first import of the framework.
        if (tree.is_valid() && has_import(walk(tree), f.imports)) return nb::bool_(true);
    }
    return nb::bool_(false);
}

nb::object scan(const Framework& f, PyObject* home, nb::handle python_files) {
    nb::str word = text::from(f.imports.word);
    Found found;
    for (nb::handle path : python_files) {
        nb::str path_text = text::plain(path);
        nb::object tree = read_and_parse(path, path_text, word);
        if (!tree.is_valid()) continue;
        // One walk per file serves the import test and every step after it.
        nb::list nodes = walked(tree);
        if (!has_import(nodes, f.imports)) continue;
        found.raw_imports.extend(import_lines(nodes, f.imports));
        f.steps(File{tree, nodes, path_text}, found);
    }
    nb::object entry_file = found.entry_file;
    if (!entry_file.is_valid())
        entry_file = found.agents.size() ? nb::object(found.agents[0].attr("source_file")) : nb::object(text::from(""));
    return build(home, "ScanResult", {{"framework", word},
                                      {"agents", found.agents},
                                      {"edges", f.edges ? nb::handle(found.edges) : nb::handle()},
                                      {"entry_file", entry_file},
                                      {"raw_imports", found.raw_imports}});
}
}  // namespace detail
}  // namespace scanners
