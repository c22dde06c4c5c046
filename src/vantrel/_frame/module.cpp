// module.cpp: the frame library's share of nanobind's state.
#include "vantrel/_frame/module.h"

namespace frame {
void attach(nanobind::detail::nb_internals* state) noexcept {
    // Modules are initialised holding the interpreter lock, so two never race here.
    nanobind::detail::init_singletons();
    if (!nanobind::detail::internals) nanobind::detail::internals = state;
}
}  // namespace frame
