// recording.cpp: the events a run's recorder makes, each built in one call.
#include "vantrel/_frame/recording.h"

#include <cstddef>
#include <string>

#include "vantrel/_frame/capi.h"
#include "vantrel/_frame/classes.h"

namespace recording {
namespace {
/// The fields in the order `event` takes them.
constexpr const char* field_names[4] = {"type", "turn", "agent", "data"};

/// The bound class and where each field's slot lies in its instances; set under the interpreter
/// lock, and a class once bound is never released, so an instance made earlier keeps its type.
struct Bound {
    PyTypeObject* cls = nullptr;
    Py_ssize_t offsets[4] = {};
};
Bound bound;
}  // namespace

void bind(nb::handle cls) {
    if (!PyType_Check(cls.ptr())) classes::raise(PyExc_TypeError, "an event class is needed");
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    Bound next{type, {}};
    for (size_t i = 0; i < 4; ++i) {
        nb::object found = capi::own(PyObject_GetAttrString(cls.ptr(), field_names[i]));
        if (!PyObject_TypeCheck(found.ptr(), &PyMemberDescr_Type))
            classes::raise(PyExc_TypeError, std::string("the event field '") + field_names[i] + "' is no slot");
        const PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(found.ptr())->d_member;
        if (member->type != Py_T_OBJECT_EX || (member->flags & Py_READONLY) ||
            member->offset < static_cast<Py_ssize_t>(sizeof(PyObject)) ||
            member->offset + static_cast<Py_ssize_t>(sizeof(PyObject*)) > type->tp_basicsize)
            classes::raise(PyExc_TypeError, std::string("the event field '") + field_names[i] + "' is no object slot");
        next.offsets[i] = member->offset;
    }
    Py_INCREF(type);
    bound = next;
}

nb::object event(nb::handle type, nb::handle turn, nb::handle agent, nb::handle data) {
    if (!bound.cls) classes::raise(PyExc_RuntimeError, "no event class is bound");
    nb::object made = capi::own(bound.cls->tp_alloc(bound.cls, 0));
    PyObject* fields[4] = {type.ptr(), turn.ptr(), agent.ptr(), data.ptr()};
    // The slots are empty in a fresh instance, and nothing here runs Python code.
    char* base = reinterpret_cast<char*>(made.ptr());
    for (size_t i = 0; i < 4; ++i) *reinterpret_cast<PyObject**>(base + bound.offsets[i]) = Py_NewRef(fields[i]);
    return made;
}
}  // namespace recording
