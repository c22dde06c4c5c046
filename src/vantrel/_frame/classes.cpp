// classes.cpp: Python-visible callables and classes built on a Python base class.
#include "vantrel/_frame/classes.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <string>
#include <typeinfo>
#include <string_view>
#include <vector>

namespace classes {
namespace detail {

/// What a builtin needs to parse its arguments; lives as long as the process,
/// because CPython keeps a pointer to `def`.
struct Spec {
    std::string name;
    std::string doc;
    std::vector<std::string> params;
    std::vector<bool> optional;
    /// How many parameters may be given by position: those before "*" or "**name".
    size_t positional = SIZE_MAX;
    /// The slot of "**name", which collects the keywords no parameter takes; -1 without one.
    Py_ssize_t var_keywords = -1;
    PyMethodDef def{};
};

namespace {
std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

/// A keyword's name as UTF-8; "?" for one that has none (not a text, or lone surrogates).
std::string_view keyword_name(PyObject* key) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &size) : nullptr;
    if (!utf8) {
        PyErr_Clear();
        return "?";
    }
    return {utf8, static_cast<size_t>(size)};
}

/// Finds the index of parameter `name` or -1.
Py_ssize_t index_of(const Spec& spec, std::string_view name) {
    for (size_t i = 0; i < spec.params.size(); ++i)
        if (spec.params[i] == name) return static_cast<Py_ssize_t>(i);
    return -1;
}

/// The Python exception type that a nanobind built-in exception stands for.
PyObject* builtin_type(const nb::builtin_exception& e) {
    switch (e.type()) {
        case nb::exception_type::type_error: return PyExc_TypeError;
        case nb::exception_type::value_error: return PyExc_ValueError;
        case nb::exception_type::key_error: return PyExc_KeyError;
        case nb::exception_type::index_error: return PyExc_IndexError;
        case nb::exception_type::attribute_error: return PyExc_AttributeError;
        case nb::exception_type::import_error: return PyExc_ImportError;
        case nb::exception_type::stop_iteration: return PyExc_StopIteration;
        case nb::exception_type::buffer_error: return PyExc_BufferError;
        default: return PyExc_RuntimeError;
    }
}

PyObject* type_error(const Spec& spec, const std::string& what) {
    PyErr_SetString(PyExc_TypeError, (spec.name + "() " + what).c_str());
    return nullptr;
}
}  // namespace

Spec* describe(const char* name, const char* params, const char* doc) {
    auto* spec = new Spec();  // owned by the builtin for the life of the process
    spec->name = name;
    std::string_view rest(params);
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view item = trim(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (item.empty()) continue;
        if (item == "*" || item.starts_with("**"))
            spec->positional = std::min(spec->positional, spec->params.size());
        if (item == "*") continue;
        if (item.starts_with("**")) {
            spec->var_keywords = static_cast<Py_ssize_t>(spec->params.size());
            spec->params.emplace_back(trim(item.substr(2)));
            spec->optional.push_back(true);
            continue;
        }
        size_t eq = item.find('=');
        spec->params.emplace_back(trim(item.substr(0, eq)));
        spec->optional.push_back(eq != std::string_view::npos);
    }
    spec->positional = std::min(spec->positional, spec->params.size());
    spec->doc = std::string(name) + "(" + params + ")\n--\n\n" + doc;
    spec->def.ml_name = spec->name.c_str();
    spec->def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    spec->def.ml_doc = spec->doc.c_str();
    return spec;
}

nb::object build(Spec& spec, PyCFunctionFastWithKeywords entry, nb::handle module) {
    spec.def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(entry));
    nb::object module_name = nb::borrow(module).attr("__name__");
    PyObject* fn = PyCFunction_NewEx(&spec.def, module.ptr(), module_name.ptr());
    if (!fn) nb::raise_python_error();
    return nb::steal(fn);
}

PyObject* dispatch(const Spec& spec, Body body, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) noexcept {
    const size_t count = spec.params.size(), positional = spec.positional;
    // Nearly every callable takes a few parameters: their slots stay on the stack, so a call
    // allocates nothing of its own.
    constexpr size_t on_stack = 8;
    nb::handle stacked[on_stack];
    std::vector<nb::handle> spilled;
    nb::handle* slots = stacked;
    if (count > on_stack) {
        spilled.resize(count);
        slots = spilled.data();
    }
    // Each keyword value is held for the length of the call, so no caller's array or mapping
    // that the body's Python code changes can take one away.
    std::vector<nb::object> held;
    const Py_ssize_t given = PyVectorcall_NARGS(nargs);
    if (static_cast<size_t>(given) > positional)
        return type_error(spec, "takes " + std::to_string(positional) + " positional argument" +
                                    (positional == 1 ? "" : "s") + " but " + std::to_string(given) +
                                    (given == 1 ? " was" : " were") + " given");
    for (Py_ssize_t i = 0; i < given; ++i) slots[static_cast<size_t>(i)] = args[i];
    nb::object extra;  // the keywords that "**name" collects; alive until the body returns
    if (spec.var_keywords >= 0) extra = nb::steal(PyDict_New());
    if (spec.var_keywords >= 0 && !extra.is_valid()) return nullptr;
    if (kwnames) {
        const Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < keywords; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            PyObject* value = args[given + k];
            std::string_view name = keyword_name(key);
            Py_ssize_t at = index_of(spec, name);
            if (at < 0 || at == spec.var_keywords) {
                if (spec.var_keywords < 0)
                    return type_error(spec, "got an unexpected keyword argument '" + std::string(name) + "'");
                if (PyDict_SetItem(extra.ptr(), key, value) < 0) return nullptr;
                continue;
            }
            if (slots[static_cast<size_t>(at)].ptr())
                return type_error(spec, "got multiple values for argument '" + spec.params[static_cast<size_t>(at)] + "'");
            slots[static_cast<size_t>(at)] = value;
        }
        // Nothing above runs Python code, so the borrowed values are still alive here.
        for (size_t i = 0; i < count; ++i)
            if (slots[i].ptr()) held.push_back(nb::borrow(slots[i]));
    }
    if (spec.var_keywords >= 0) slots[static_cast<size_t>(spec.var_keywords)] = extra;
    for (size_t i = 0; i < count; ++i) {
        if (slots[i].ptr()) continue;
        if (!spec.optional[i]) return type_error(spec, "missing required argument: '" + spec.params[i] + "'");
        slots[i] = Py_None;
    }
    try {
        return body(Args(slots, count)).release().ptr();
    } catch (nb::python_error& e) {
        e.restore();
    } catch (const nb::builtin_exception& e) {
        PyErr_SetString(builtin_type(e), e.what());
    } catch (const std::bad_cast&) {
        PyErr_SetString(PyExc_TypeError, (spec.name + "(): an argument has the wrong type").c_str());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();  // the interpreter's own answer to allocation failure
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        // An exception escaping a noexcept function would abort the process.
        PyErr_SetString(PyExc_RuntimeError, (spec.name + "(): unknown C++ exception").c_str());
    }
    return nullptr;
}
}  // namespace detail

nb::object instance_method(nb::handle fn) {
    PyObject* bound = PyInstanceMethod_New(fn.ptr());
    if (!bound) nb::raise_python_error();
    return nb::steal(bound);
}

nb::object read_only(nb::handle fget) {
    return nb::borrow(reinterpret_cast<PyObject*>(&PyProperty_Type))(fget);
}

nb::object class_method(nb::handle fn) {
    PyObject* method = PyClassMethod_New(fn.ptr());
    if (!method) nb::raise_python_error();
    return nb::steal(method);
}

nb::object next_in_line(nb::handle cls, nb::handle self) {
    PyObject* proxy = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type), cls.ptr(), self.ptr(), nullptr);
    if (!proxy) nb::raise_python_error();
    return nb::steal(proxy);
}

namespace {
/// A hook stays itself when read through a class, as a function does when read through a module.
nb::object same_hook(Args args) { return nb::borrow(args[0]); }
}  // namespace

nb::object hookable(nb::handle fn) {
    nb::object signature = import_name("inspect", "signature")(fn);
    nb::list names, positional;
    for (nb::handle param : signature.attr("parameters").attr("values")()) {
        names.append(param.attr("name"));
        nb::object kind = param.attr("kind");
        if (kind.equal(param.attr("POSITIONAL_ONLY")) || kind.equal(param.attr("POSITIONAL_OR_KEYWORD")))
            positional.append(param.attr("name"));
    }
    nb::object name = nb::borrow(fn).attr("__name__");
    nb::object owner = nb::borrow(fn).attr("__self__");
    nb::dict ns;
    ns["__call__"] = static_method(fn);  // looked up on the type, so calls reach `fn` with no extra self
    ns["__get__"] = function<same_hook>(owner, "__get__", "self, instance, owner=None");
    ns["__module__"] = nb::borrow(fn).attr("__module__");
    ns["__slots__"] = nb::make_tuple("__code__", "__defaults__", "__name__", "__qualname__", "__signature__", "__doc__");
    nb::object type = nb::borrow(reinterpret_cast<PyObject*>(&PyType_Type));
    nb::object cls = type(nb::str("hook"), nb::make_tuple(nb::borrow(reinterpret_cast<PyObject*>(&PyBaseObject_Type))), ns);
    nb::object hook = cls();
    nb::object file = nb::getattr(owner, "__file__", nb::str("<built-in>"));
    hook.attr("__code__") = import_name("types", "SimpleNamespace")(
        nb::arg("co_name") = name, nb::arg("co_varnames") = nb::tuple(names),
        nb::arg("co_argcount") = nb::int_(positional.size()), nb::arg("co_filename") = file,
        nb::arg("co_firstlineno") = nb::int_(0));
    hook.attr("__defaults__") = nb::none();
    hook.attr("__name__") = name;
    hook.attr("__qualname__") = name;
    hook.attr("__signature__") = signature;
    hook.attr("__doc__") = nb::borrow(fn).attr("__doc__");
    return static_method(hook);
}

nb::object static_method(nb::handle fn) {
    return nb::borrow(reinterpret_cast<PyObject*>(&PyStaticMethod_Type))(fn);
}

nb::object import_name(const char* module, const char* name) {
    return nb::module_::import_(module).attr(name);
}

nb::object define(nb::module_& m, const char* name, nb::handle base, const char* doc, Members members) {
    nb::dict ns;
    for (const auto& [key, value] : members) ns[key] = value;
    return define(m, name, base, doc, ns);
}

nb::object define(nb::module_& m, const char* name, nb::handle base, const char* doc, nb::dict ns) {
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = nb::str(name);
    ns["__doc__"] = nb::str(doc);
    nb::object meta = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(base.ptr())));
    nb::object cls = meta(nb::str(name), nb::make_tuple(base), ns);
    m.attr(name) = cls;
    return cls;
}

nb::object make(nb::handle cls, Fields fields) {
    nb::dict kw;
    for (const auto& [key, value] : fields)
        if (value.is_valid()) kw[key] = value;
    return nb::borrow(cls)(**kw);
}

void register_instance(nb::handle registry, nb::handle cls) {
    nb::borrow(registry).attr("register")(nb::borrow(cls)());
}

void raise(PyObject* type, nb::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw nb::python_error();
}

void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw nb::python_error();
}

void raise_from(nb::python_error& cause, nb::handle type, nb::handle message) {
    try {
        raise(type.ptr(), message);
    } catch (nb::python_error& raised) {
        raised.value().attr("__cause__") = cause.value();
        throw;
    }
}
}  // namespace classes
