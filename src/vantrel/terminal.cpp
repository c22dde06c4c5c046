// terminal.cpp: text from agents, scenarios and projects made safe to print on a terminal.
//
// One rule for every report Vantrel prints (the command line, `vantrel init`, scenario problems,
// the pytest plug-in): a character that `str.isprintable` refuses is written as `repr` writes it.
#include "vantrel/_frame/classes.h"
#include "vantrel/_frame/module.h"
#include "vantrel/_frame/text.h"

namespace {
nb::object printable(classes::Args a) { return text::printable(a[0]); }

/// Line breaks kept as line breaks, every other character escaped; later lines get `indent`.
nb::object printable_lines(classes::Args a) {
    nb::handle indent = a[1].is_none() ? nb::handle() : a[1];
    nb::list lines;
    for (nb::handle line : text::plain(a[0]).attr("split")("\n")) lines.append(text::printable(line));
    nb::str separator = indent.is_valid() ? text::concat({text::from("\n"), text::plain(indent)}) : text::from("\n");
    return separator.attr("join")(lines);
}
}  // namespace

VANTREL_MODULE(terminal, m) {
    m.attr("__doc__") = "Text made safe to print on a terminal: nothing in it can move the cursor or reorder text.";
    m.attr("printable") = classes::function<printable>(
        m, "printable", "value",
        "The text form of `value` with every character that str.isprintable refuses (controls, ESC,\n"
        "line breaks, the direction marks and overrides, lone surrogates) written as repr writes it.");
    m.attr("printable_lines") = classes::function<printable_lines>(
        m, "printable_lines", "value, indent=None",
        "`printable` line by line: line breaks stay, and each line after the first starts with `indent`.");
}
