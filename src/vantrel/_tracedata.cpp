// _tracedata.cpp: what the engine records each turn, made and checked in compiled code, and the reading of a saved trace.
#include "vantrel/_frame/classes.h"
#include "vantrel/_frame/files.h"
#include "vantrel/_frame/json.h"
#include "vantrel/_frame/messages.h"
#include "vantrel/_frame/module.h"
#include "vantrel/_frame/recording.h"

namespace {
nb::object flat_as_is(classes::Args a) { return nb::bool_(json::flat_as_is(a[0])); }

// Records `cls` for the rest of the module. make_event and list_messages both work from the bound
// class, so this has to be called before either of them.
nb::object bind_event(classes::Args a) {
    recording::bind(a[0]);
    return nb::none();
}

// Builds the event from the four arguments in the order type, turn, agent, data. The caller must
// keep that order, because it matches the docstring's signature.
nb::object make_event(classes::Args a) { return recording::event(a[0], a[1], a[2], a[3]); }

// recording::messages_of hands back an invalid object when the events cannot all be read from
// their slots. Without this check, Python would receive an empty handle instead of None.
nb::object list_messages(classes::Args a) {
    nb::object found = recording::messages_of(a[0]);
    return found.is_valid() ? found : nb::none();
}

// Stores `listing` so that compiled checks call it per trace. The None the Python caller gets back
// here is only the result of binding; it is not the "ask the trace itself" signal that the listing
// may return.
nb::object bind_listing(classes::Args a) {
    checkers::bind_listing(a[0]);
    return nb::none();
}

// The type check happens inside files::read_regular, before any read. A folder therefore fails
// with IsADirectoryError, not with a partial or empty read.
nb::object read_regular_file(classes::Args a) { return files::read_regular(a[0]); }
}  // namespace

VANTREL_MODULE(_tracedata, m) {
    m.attr("__doc__") = "What the engine records each turn, made and checked in compiled code.";
    // Each docstring below is the only Python-side description of its function. Any change to a
    // function's behaviour should be matched in its text here.
    m.attr("flat_as_is") = classes::function<flat_as_is>(
        m, "flat_as_is", "mapping",
        "True when `mapping` is a dict of text keys whose values are texts, integers that fit in\n"
        "64 bits, floats, truth values or None, with no surrogate in any text: JSON data a trace\n"
        "holds as it is. False for anything else.");
    m.attr("bind_event") = classes::function<bind_event>(
        m, "bind_event", "cls",
        "Takes `cls`, whose fields type, turn, agent and data are slots, as the class make_event builds.");
    m.attr("make_event") = classes::function<make_event>(
        m, "make_event", "type, turn, agent, data",
        "A new event of the bound class with these fields, made without its constructor.");
    m.attr("list_messages") = classes::function<list_messages>(
        m, "list_messages", "events",
        "The events of the list `events` whose type is \"message\", as a new tuple, when every event is\n"
        "of the bound class and its type exactly a str: read from their slots, without running any\n"
        "Python code. None otherwise.");
    m.attr("bind_listing") = classes::function<bind_listing>(
        m, "bind_listing", "listing",
        "Takes `listing(trace)` as the tuple of messages a compiled check reads in place of a copy\n"
        "of `trace.get_messages()`; None from it means the check asks the trace itself.");
    m.attr("read_regular_file") = classes::function<read_regular_file>(
        m, "read_regular_file", "path",
        "The whole content of the file at `path`, read as scenario files are: anything that is not a\n"
        "regular file is refused before a byte is read (IsADirectoryError for a folder, OSError else).");
}
