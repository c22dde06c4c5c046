// params.h: reading an assertion's or fault's parameter mapping.
#pragma once
#include <nanobind/nanobind.h>

#include <span>
#include <string_view>

namespace nb = nanobind;

namespace params {
/// The value under `key`, or an empty object when the key is absent.
nb::object find(nb::handle params, const char* key);
/// The value under the key object `key` in any mapping (a dict read directly, anything else through
/// `__getitem__`), or an empty object when it is absent: the one rule for parameters and message fields.
nb::object find(nb::handle mapping, nb::handle key);
/// True when `params` holds `key`.
bool has(nb::handle params, const char* key);
/// The value under `key`, or `fallback` only when the key is absent.
nb::object get(nb::handle params, const char* key, nb::handle fallback);
/// The value under `key`, or None when absent.
nb::object get(nb::handle params, const char* key);
/// The value under `key`, or a new text from `fallback` when absent.
nb::object get(nb::handle params, const char* key, std::string_view fallback);
/// The value under `key`, or a new list made from `table` when absent.
nb::object get(nb::handle params, const char* key, std::span<const std::string_view> table);
/// `value` as a double, as float(value) gives it: numbers, and texts that spell a number.
double as_float(nb::handle value);
/// A snapshot of a mapping's (key, value) pairs, as a new list: safe to walk while its values run code.
nb::list items(nb::handle mapping);
/// A new list of texts made from a constant table.
nb::list list_of(std::span<const std::string_view> table);
/// A tuple of texts made from a constant table (a module's `_UPPER_CASE` constant).
nb::tuple tuple_of(std::span<const std::string_view> table);
/// A set of texts made from a constant table (a module's membership constant).
nb::set set_of(std::span<const std::string_view> table);
}  // namespace params
