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
}  // namespace recording
