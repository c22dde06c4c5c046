// classes.h: Python-visible callables and classes built on a Python base class.
//
// Rules for every module built on the frame, so that a hostile but ordinary caller gets an
// exception where plain Python would raise one, never a crash:
// - Check every C-API result the moment it returns: wrap a new reference with `nb::steal`
//   and a borrowed one with `nb::borrow` after testing it for NULL, test an int result for
//   -1 (or < 0), and call `nb::raise_python_error()` at once. An ignored error surfaces later
//   as SystemError, or is lost. Prefer nanobind's checked forms (`nb::set::add`, `nb::list(h)`).
// - Hold a strong reference (`nb::object`) to whatever is used after a call that may run
//   Python code: a mapping's `__getitem__`, `str()`, hashing, a comparison, an allocation
//   (the garbage collector), another thread taking the interpreter lock. Walk a caller's list
//   or dict only through a snapshot of its own (messages.h says how checkers take theirs).
// - Import at module initialisation only, and keep what it gives in the module or in frame
//   state set there (scanners.cpp, json.cpp). Never import inside a function-local static:
//   its initialisation guard blocks other threads while the import runs Python code, and a
//   thread that waits on the guard holds the interpreter lock the import needs.
// - Never recurse natively over caller data (recursion.h).
// - Every entry point checks its arguments, the test-support module included: a value that
//   is not a text where one is read as a text, lone surrogates where UTF-8 is needed, a NUL
//   byte where a C string is made. Refuse with the exception Python itself would raise.
// - Errors leave a body as C++ exceptions and `dispatch` turns them into Python ones:
//   `nb::python_error` as it is, `std::bad_alloc` as MemoryError, a wrong-typed argument as
//   TypeError; no exception ever escapes, since that would end the process.
#pragma once
#include <nanobind/nanobind.h>

#include <initializer_list>
#include <span>
#include <string>
#include <utility>

namespace nb = nanobind;

namespace classes {
/// Arguments of one call, in the order of the callable's parameter list.
using Args = std::span<const nb::handle>;
/// The C++ body behind one Python-visible callable.
using Body = nb::object (*)(Args);
/// Named members of a class or module, in definition order.
using Members = std::initializer_list<std::pair<const char*, nb::object>>;
/// Keyword arguments in order; a field whose handle is empty is not given.
using Fields = std::initializer_list<std::pair<const char*, nb::handle>>;

namespace detail {
struct Spec;
/// Parses one call against `spec` and runs `body`, turning C++ errors into Python ones;
/// keyword values are held for the length of the call.
PyObject* dispatch(const Spec& spec, Body body, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) noexcept;
/// Describes a callable once: its name, parameter list and docstring.
Spec* describe(const char* name, const char* params, const char* doc);
/// A builtin function object that calls `entry` and carries `spec`'s text signature.
nb::object build(Spec& spec, PyCFunctionFastWithKeywords entry, nb::handle module);

/// One slot per body, so each builtin knows its own parameter list.
template <Body B> struct Slot {
    /// Set once, when the module defines the function under the interpreter lock.
    static inline Spec* spec = nullptr;
    static PyObject* entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return dispatch(*spec, B, args, nargs, kwnames);
    }
};
}  // namespace detail

/// A builtin `name(params)` that runs `B`; `params` is the Python parameter list
/// ("self, trace, scenario, params"; "name=None" gives a None default; after "*" the
/// parameters are keyword-only; "**name" gets a dict of the other keywords), so that
/// `inspect.signature` and keyword calls see the real parameters.
template <Body B>
nb::object function(nb::handle module, const char* name, const char* params, const char* doc = "") {
    using S = detail::Slot<B>;
    if (!S::spec) S::spec = detail::describe(name, params, doc);
    return detail::build(*S::spec, &S::entry, module);
}

/// Makes a builtin bind to instances the way a function defined in a class body does.
nb::object instance_method(nb::handle fn);

/// `function` bound as an instance method.
template <Body B>
nb::object method(nb::handle module, const char* name, const char* params, const char* doc = "") {
    return instance_method(function<B>(module, name, params, doc));
}

/// A read-only property whose getter is `fget`.
nb::object read_only(nb::handle fget);

/// A class method wrapping `fn`: called through the class or an instance, it gets the class first.
nb::object class_method(nb::handle fn);

/// What `super(cls, self)` gives: `self`'s members as the classes after `cls` in its
/// method resolution order define them.
nb::object next_in_line(nb::handle cls, nb::handle self);

/// The builtin `fn` made into a module-level hook that plug-in managers which bind only functions
/// and static methods, and read parameter names from `__code__` (pytest's), take with its real
/// parameters; calls go straight to `fn` and `inspect.signature` shows its signature.
nb::object hookable(nb::handle fn);

/// A static method wrapping `fn`.
nb::object static_method(nb::handle fn);

/// Looks `name` up in the module `module`, importing it first.
nb::object import_name(const char* module, const char* name);

/// Creates class `name` on `base` through the base's own metaclass, sets it on `m`
/// and returns it; `members` become the class namespace in their order.
nb::object define(nb::module_& m, const char* name, nb::handle base, const char* doc, Members members);
/// `define` with a namespace built by the caller; `__module__`, `__qualname__` and `__doc__` are added.
nb::object define(nb::module_& m, const char* name, nb::handle base, const char* doc, nb::dict ns);

/// Calls `cls` with the fields that hold a value, by keyword and in their order.
nb::object make(nb::handle cls, Fields fields);

/// Hands one argument-free instance of `cls` to `registry.register`.
void register_instance(nb::handle registry, nb::handle cls);

/// Raises the Python exception `type` with `message`.
[[noreturn]] void raise(PyObject* type, const std::string& message);
/// Raises the Python exception `type` with a message that is a Python text.
[[noreturn]] void raise(PyObject* type, nb::handle message);

/// Raises `type` with `message`, caused by the error `cause` (its traceback kept for who wants it).
[[noreturn]] void raise_from(nb::python_error& cause, nb::handle type, nb::handle message);
}  // namespace classes
