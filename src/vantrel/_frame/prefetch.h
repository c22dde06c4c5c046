// prefetch.h: asking memory early for the objects a walk will read a few steps on.
#pragma once
#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>

namespace nb = nanobind;

namespace prefetch {
/// How many steps ahead a walk over events asks for the event it will read then. Events lie
/// scattered in memory and a walk reads little of each, so asking early lets those reads overlap
/// instead of waiting one after another.
constexpr size_t distance = 8;

/// Asks for the memory at `address`, `offset` bytes on (or back): only a hint, which reads nothing the
/// program sees and never faults, whatever the address. The address is computed as a number, so no
/// pointer is ever formed outside the object it starts from; compilers without the hint skip it.
inline void address(const void* address, std::ptrdiff_t offset = 0) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(address) + offset));
#else
    (void)address, (void)offset;
#endif
}

/// Asks for the memory an attribute read of `object` touches: the object's header and first fields,
/// and the words the interpreter keeps just before it (its instance-dict pointer and collector links).
inline void object(nb::handle object) {
    address(object.ptr(), -32);
    address(object.ptr(), 16);
    address(object.ptr(), 56);
}
}  // namespace prefetch
