// module.h: how a compiled module of the package begins, so the frame library works in it.
#pragma once
#include <nanobind/nanobind.h>

namespace frame {
/// Hands the frame library nanobind's state for this process, which nanobind gives each library
/// of its own (the frame is one) only through a module's initialisation. Every module calls it
/// first, through VANTREL_MODULE; all of them get the same state, so the first call is the one that
/// counts.
void attach(nanobind::detail::nb_internals* state) noexcept;
}  // namespace frame

/// NB_MODULE for a module of this package: the frame is attached before the body runs.
#define VANTREL_MODULE(name, variable)                             \
    static void vantrel_##name##_body(nanobind::module_);          \
    NB_MODULE(name, variable) {                                    \
        ::frame::attach(::nanobind::detail::internals);            \
        vantrel_##name##_body(variable);                           \
    }                                                              \
    static void vantrel_##name##_body(nanobind::module_ variable)
