// events.cpp: a trace's full event list (messages and state changes alike), as one check reads it.
#include "vantrel/_frame/events.h"

#include <utility>

#include "vantrel/_frame/capi.h"
#include "vantrel/_frame/messages.h"
#include "vantrel/_frame/prefetch.h"
#include "vantrel/_frame/recording.h"
#include "vantrel/_frame/text.h"

namespace events {
namespace {
using capi::own;
}  // namespace

Events::Events(nb::handle trace) : Events(trace, nb::handle(), nb::handle()) {}

Events::Events(nb::handle trace, nb::handle type, nb::handle agent)
    : type_key_(checkers::key("type")), agent_key_(checkers::key("agent")), data_key_(checkers::key("data")) {
    nb::object given = own(PyObject_GetAttr(trace.ptr(), checkers::key("events").ptr()));
    // Anything but a plain list is first read into one by the interpreter (an iterator, a tuple, a
    // list subclass with its own iteration).
    nb::object list = PyList_CheckExact(given.ptr()) ? given : own(PySequence_List(given.ptr()));
    // Copying the pointers, taking a reference to each and reading fields from slots runs no
    // interpreter code, so the list cannot change while it is copied.
    const size_t n = static_cast<size_t>(PyList_GET_SIZE(list.ptr()));
    PyObject** items = &PyList_GET_ITEM(list.ptr(), 0);
    const recording::Reader reader;
    auto wanted = [&](PyObject* event) {
        if (!type.is_valid()) return true;
        PyObject *kind = reader.field(event, 0), *owner = reader.field(event, 2);
        return !kind || !owner || (text::equal(kind, type) && text::equal(owner, agent));
    };
    // Filtered events are counted first, reading ahead as the copy does, so that the snapshot takes
    // what it holds and no more; an unfiltered snapshot holds them all.
    size_t kept = n;
    if (type.is_valid()) {
        kept = 0;
        for (size_t i = 0; i < n; ++i) {
            if (i + prefetch::distance < n) prefetch::object(items[i + prefetch::distance]);
            kept += wanted(items[i]);
        }
    }
    events_.reserve(kept);
    for (size_t i = 0; i < n; ++i) {
        if (i + prefetch::distance < n) prefetch::object(items[i + prefetch::distance]);
        if (wanted(items[i])) events_.push_back(Py_NewRef(items[i]));
    }
}

Events::~Events() {
    // Each slot is emptied before its reference goes: releasing an event may run its finaliser.
    // Slots a walk released early are empty already.
    for (size_t i = 0; i < events_.size(); ++i) {
        if (i + prefetch::distance < events_.size()) prefetch::object(events_[i + prefetch::distance]);
        Py_XDECREF(std::exchange(events_[i], nullptr));
    }
}

void Events::refuse_released(size_t i) {
    PyErr_Format(PyExc_RuntimeError, "event %zu was let go by a check that reads each event once", i);
    throw nb::python_error();
}

bool Events::owned(size_t i, nb::handle type, nb::handle agent) const {
    if (i + prefetch::distance < size()) prefetch::object(events_[i + prefetch::distance]);
    // The snapshot holds the event, so it stays alive while its attributes run code.
    nb::object kind = own(PyObject_GetAttr(held(i), type_key_.ptr()));
    if (!text::equal(kind, type)) return false;
    nb::object owner = own(PyObject_GetAttr(held(i), agent_key_.ptr()));
    return text::equal(owner, agent);
}

nb::object Events::field(size_t i, nb::handle key) const {
    nb::object data = own(PyObject_GetAttr(held(i), data_key_.ptr()));
    return checkers::lookup(data, key);
}
}  // namespace events
