// recording.cpp: the events a run's recorder makes, each built in one call.
#include "vantrel/_frame/recording.h"

#include <cstddef>
#include <string>

#include "vantrel/_frame/capi.h"
#include "vantrel/_frame/classes.h"
#include "vantrel/_frame/text.h"

namespace recording {
namespace {
/// The fields in the order `event` takes them.
constexpr const char* field_names[4] = {"type", "turn", "agent", "data"};

/// The bound class and where each field's slot lies in its instances; set under the interpreter
/// lock, and a class once bound is never released, so an instance made earlier keeps its type.
struct Bound {
    PyTypeObject* cls = nullptr;
    Py_ssize_t offsets[4] = {};
    /// The interpreter the class belongs to.
    PyInterpreterState* interpreter = nullptr;
    /// The fields' slot descriptors, found in the class's own namespace, held for the process.
    PyObject* descriptors[4] = {};
};
Bound bound;
}  // namespace

void bind(nb::handle cls) {
    // One binding serves the process: a subinterpreter's class would replace the main one's and
    // die with its interpreter, leaving every later event of the main interpreter a dead class.
    if (PyInterpreterState_Get() != PyInterpreterState_Main())
        classes::raise(PyExc_ImportError, "vantrel records its traces in the main interpreter only: import it "
                                          "there, not in a subinterpreter");
    if (!PyType_Check(cls.ptr())) classes::raise(PyExc_TypeError, "an event class is needed");
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    Bound next{type, {}, PyInterpreterState_Get()};
    for (size_t i = 0; i < 4; ++i) {
        nb::object found = capi::own(PyObject_GetAttrString(cls.ptr(), field_names[i]));
        if (!PyObject_TypeCheck(found.ptr(), &PyMemberDescr_Type))
            classes::raise(PyExc_TypeError, std::string("the event field '") + field_names[i] + "' is no slot");
        // A slot of another class lies at an offset of that class's layout, not of this one's.
        PyTypeObject* owner = reinterpret_cast<PyDescrObject*>(found.ptr())->d_type;
        if (!PyType_IsSubtype(type, owner))
            classes::raise(PyExc_TypeError, std::string("the event field '") + field_names[i] + "' is a slot of another class");
        const PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(found.ptr())->d_member;
        if (member->type != Py_T_OBJECT_EX || (member->flags & Py_READONLY) ||
            member->offset < static_cast<Py_ssize_t>(sizeof(PyObject)) ||
            member->offset + static_cast<Py_ssize_t>(sizeof(PyObject*)) > type->tp_basicsize)
            classes::raise(PyExc_TypeError, std::string("the event field '") + field_names[i] + "' is no object slot");
        next.offsets[i] = member->offset;
        next.descriptors[i] = found.release().ptr();
    }
    Py_INCREF(type);
    bound = next;
}

Reader::Reader() {
    if (!bound.cls || PyInterpreterState_Get() != bound.interpreter || bound.cls->tp_getattro != PyObject_GenericGetAttr)
        return;
    // The class's own namespace is looked up first, so its slot descriptors still decide what
    // `event.type` and `event.agent` read unless someone put something else in their place.
    nb::object names = capi::own(PyType_GetDict(bound.cls));
    for (size_t i : {size_t{0}, size_t{2}}) {
        PyObject* found = nullptr;
        if (PyDict_GetItemStringRef(names.ptr(), field_names[i], &found) < 0) nb::raise_python_error();
        Py_XDECREF(found);
        if (found != bound.descriptors[i]) return;
    }
    cls_ = bound.cls;
}

PyObject* Reader::field(PyObject* event, size_t k) const {
    if (!cls_ || Py_TYPE(event) != cls_) return nullptr;
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(event) + bound.offsets[k]);
}

namespace {
/// 1 when `event`'s type is "message", 0 when it is another text, -1 when `reader` cannot tell.
int is_message(const Reader& reader, PyObject* event) {
    PyObject* type = reader.field(event, 0);
    if (!type || !PyUnicode_CheckExact(type)) return -1;
    return text::equal(type, "message") ? 1 : 0;
}
}  // namespace

nb::object messages_of(nb::handle events) {
    const Reader reader;
    PyObject* list = events.ptr();
    if (!PyList_CheckExact(list)) return {};
    const Py_ssize_t n = PyList_GET_SIZE(list);
    Py_ssize_t count = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const int message = is_message(reader, PyList_GET_ITEM(list, i));
        if (message < 0) return {};
        count += message;
    }
    // Making the tuple may run the collector, and through it a finaliser that changes the list:
    // the second pass reads the list as it then stands, and any change to the count is refused.
    nb::object out = capi::own(PyTuple_New(count));
    if (PyList_GET_SIZE(list) != n) return {};
    Py_ssize_t k = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* event = PyList_GET_ITEM(list, i);
        const int message = is_message(reader, event);
        if (message < 0 || (message && k == count)) return {};
        if (message) PyTuple_SET_ITEM(out.ptr(), k++, Py_NewRef(event));
    }
    if (k != count) return {};
    return out;
}

nb::object event(nb::handle type, nb::handle turn, nb::handle agent, nb::handle data) {
    if (!bound.cls) classes::raise(PyExc_RuntimeError, "no event class is bound");
    if (PyInterpreterState_Get() != bound.interpreter)
        classes::raise(PyExc_RuntimeError, "events are made in the main interpreter only");
    nb::object made = capi::own(bound.cls->tp_alloc(bound.cls, 0));
    PyObject* fields[4] = {type.ptr(), turn.ptr(), agent.ptr(), data.ptr()};
    // The slots are empty in a fresh instance, and nothing here runs Python code.
    char* base = reinterpret_cast<char*>(made.ptr());
    for (size_t i = 0; i < 4; ++i) *reinterpret_cast<PyObject**>(base + bound.offsets[i]) = Py_NewRef(fields[i]);
    return made;
}
}  // namespace recording
