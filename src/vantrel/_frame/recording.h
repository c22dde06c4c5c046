// recording.h: the events a run's recorder makes, each built in one call.
#pragma once
#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace recording {
/// Takes `cls` as the class that `event` builds: a class whose fields `type`, `turn`, `agent` and
/// `data` are slots of its own layout, held for the life of the process. A class of another shape
/// is refused with TypeError.
void bind(nb::handle cls);

/// A new instance of the bound class holding the four fields, made without running its `__new__`,
/// `__init__` or `__setattr__`: the recorder's values are what the class's own constructor would
/// store. RuntimeError before any class is bound.
nb::object event(nb::handle type, nb::handle turn, nb::handle agent, nb::handle data);

/// Reads the fields of events of the bound class straight from their slots, which runs no Python
/// code where reading an attribute may. It serves only while the class still reads `type` and
/// `agent` through the slots it was bound with, as checked when a reader is made: a reader made
/// before any class is bound, or after the class was changed, reads nothing.
class Reader {
  public:
    Reader();
    /// Field `type` (0), `turn` (1), `agent` (2) or `data` (3) of `event`, borrowed; NULL when
    /// `event` is no instance of the bound class itself (a subclass's may read its own way) or
    /// the slot is empty.
    PyObject* field(PyObject* event, size_t k) const;

  private:
    PyTypeObject* cls_ = nullptr;
};

/// The events of the list `events` whose `type` is "message", in order, as a new tuple made
/// without a list in between; an invalid object, having run no Python code on any event, when
/// some event is not one that `Reader` reads or its type is not exactly a str.
nb::object messages_of(nb::handle events);
}  // namespace recording
