// yamldoc.h: one YAML document built as PyYAML's safe loader builds it, at the C parser's speed.
#pragma once
#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace yamldoc {
/// The one document of `source` (a str, or bytes that the parser decodes by their mark) exactly
/// as PyYAML gives it with its safe loader: the same values, None for an
/// empty stream, and the same error wherever the safe loader raises one. A list given as
/// `repeated` receives a (key, line, first line) triple, lines counted from 1, for each key that
/// a mapping gives twice, in document order.
/// PyYAML itself is imported only when the text needs it: a tag, a merge, an error.
nb::object load(nb::handle source, nb::handle repeated);

/// Adds to the list `repeated` the triples that `load` gives, for a document already composed
/// into `node` by a PyYAML loader.
void note_repeats(nb::handle node, nb::list repeated);
}  // namespace yamldoc
