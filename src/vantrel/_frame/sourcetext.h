// sourcetext.h: values written into generated source files: Python literals and names, comments, YAML scalars.
#pragma once
#include <nanobind/nanobind.h>

#include <string>

namespace nb = nanobind;

namespace sourcetext {
/// Imports what the unit calls of the standard library (`unicodedata`). A module that uses the
/// unit calls it while it is initialised, so no later call imports; a call without it imports
/// on first use, holding no lock while the import runs Python code.
void initialise();

/// True for a text that Python reads as this very name: `str.isidentifier()` and already in
/// the normal form the parser gives names, so two different texts never name one binding.
bool identifier(nb::handle s);
/// An identifier that may stand bare where generated code imports or binds it: no keyword, not `__debug__`.
bool bindable(nb::handle s);

/// The text form of `s` (a text as it stands) with backslash, double quote and every
/// unprintable character escaped; Python string literals and YAML double-quoted scalars
/// read these escapes alike, so the result stands inside either and reads back as `s`.
std::string escaped(nb::handle s);
/// `s` as a complete double-quoted Python string literal (or YAML scalar).
std::string quoted(nb::handle s);
/// `s` for a literal piece of an f-string: escaped, with braces doubled, so nothing in it is evaluated.
std::string fstring_piece(nb::handle s);
/// The text form of `s` with line breaks and other unprintable characters escaped, so it
/// stays on one line: what a comment of generated source may hold.
std::string single_line(nb::handle s);

/// True when the text `s` may stand as a plain YAML scalar and load back as the same text:
/// not empty, no blank, no flow or comment character, no leading indicator, nothing a YAML
/// reader takes for a number, boolean, null or date, nothing unprintable.
bool yaml_plain(nb::handle s);
/// The text `s` as a YAML scalar: plain when `yaml_plain` allows it, else double-quoted and escaped.
std::string yaml_scalar(nb::handle s);

/// The UTF-8 bytes of a text (the text form of anything else).
std::string utf8(nb::handle s);
}  // namespace sourcetext
