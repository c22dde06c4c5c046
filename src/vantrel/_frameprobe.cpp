// _frameprobe.cpp: exposes the shared text, number and source-text rules so tests can hold them against Python's own.
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "vantrel/_frame/classes.h"
#include "vantrel/_frame/events.h"
#include "vantrel/_frame/interpreter.h"
#include "vantrel/_frame/messages.h"
#include "vantrel/_frame/json.h"
#include "vantrel/_frame/measure.h"
#include "vantrel/_frame/module.h"
#include "vantrel/_frame/notation.h"
#include "vantrel/_frame/params.h"
#include "vantrel/_frame/sourcetext.h"
#include "vantrel/_frame/tally.h"
#include "vantrel/_frame/search.h"
#include "vantrel/_frame/text.h"

namespace {
/// The UTF-8 bytes of an argument that must be a text: TypeError for anything else and
/// UnicodeEncodeError for lone surrogates, which have no UTF-8 form. The view lives as long as `value`.
std::string_view utf8_of(nb::handle value, const char* what) {
    if (!text::is_text(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be a str, got '%s'", what, Py_TYPE(value.ptr())->tp_name);
        throw nb::python_error();
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (!utf8) nb::raise_python_error();
    return {utf8, static_cast<size_t>(size)};
}

/// A parameter key as the frame's readers take it, a C string: a key holding a NUL byte
/// would be cut short there and read another entry, so it is refused as Python refuses one.
std::string key_of(nb::handle value) {
    std::string_view key = utf8_of(value, "key");
    if (key.find('\0') != std::string_view::npos) classes::raise(PyExc_ValueError, "key: embedded null character");
    return std::string(key);
}

/// A pattern with at most two "{}", the number of values the probe passes.
std::string_view pattern_of(nb::handle value) {
    std::string_view pattern = utf8_of(value, "pattern");
    size_t holes = 0;
    for (size_t at = pattern.find("{}"); at != std::string_view::npos; at = pattern.find("{}", at + 2)) ++holes;
    if (holes > 2) classes::raise(PyExc_ValueError, "pattern has more than two '{}' placeholders");
    return pattern;
}

nb::object lower(classes::Args a) { return text::lower(a[0]); }
nb::object contains_ci(classes::Args a) { return nb::bool_(text::contains_ci(a[0], a[1])); }
nb::object first_in(classes::Args a) { return nb::int_(text::first_in(a[0], text::needles(a[1]))); }
nb::object count_in(classes::Args a) { return nb::int_(text::count_in(a[0], text::needles(a[1]))); }
nb::object first_in_lowered(classes::Args a) {
    text::Arena arena;
    nb::object keep;
    return nb::int_(text::first_in(text::lower(a[0], arena, keep), text::needles(a[1])));
}
/// The three searches above with the needles planned once, as checkers search: (first, first on
/// the lowered copy, count).
nb::object planned(classes::Args a) {
    const text::Needles needles(a[1]);
    text::Arena arena;
    nb::object keep;
    const text::Lowered lowered = text::lower(a[0], arena, keep);
    return nb::make_tuple(text::first_in(a[0], needles), text::first_in(lowered, needles), text::count_in(a[0], needles));
}
nb::object head(classes::Args a) { return text::head(a[0], nb::cast<Py_ssize_t>(a[1])); }
nb::object strip(classes::Args a) { return text::strip(a[0]); }
nb::object trim(classes::Args a) { return text::cut(text::trim(a[0])); }
nb::object same_trimmed(classes::Args a) { return nb::bool_(text::equal(text::trim(a[0]), text::trim(a[1]))); }
nb::object equal(classes::Args a) { return nb::bool_(text::equal(a[0], a[1])); }
nb::object compose(classes::Args a) { return text::compose(pattern_of(a[0]), {a[1], a[2]}); }
nb::object list_notation(classes::Args a) { return notation::list(a[0]); }
nb::object fixed(classes::Args a) { return notation::fixed(nb::cast<double>(a[0]), nb::cast<int>(a[1])); }
nb::object percent(classes::Args a) { return notation::percent(nb::cast<double>(a[0]), nb::cast<int>(a[1])); }
nb::object param(classes::Args a) { return params::get(a[0], key_of(a[1]).c_str(), a[2]); }
nb::object json_loads(classes::Args a) { return json::loads(a[0]); }
nb::object json_nesting(classes::Args a) { return nb::int_(json::nesting(a[0])); }
nb::object identifier(classes::Args a) { return nb::bool_(sourcetext::identifier(a[0])); }
nb::object bindable(classes::Args a) { return nb::bool_(sourcetext::bindable(a[0])); }
nb::object quoted(classes::Args a) { return text::from(sourcetext::quoted(a[0])); }
nb::object fstring_piece(classes::Args a) { return text::from(sourcetext::fstring_piece(a[0])); }
nb::object single_line(classes::Args a) { return text::from(sourcetext::single_line(a[0])); }
nb::object yaml_scalar(classes::Args a) { return text::from(sourcetext::yaml_scalar(a[0])); }
nb::object keywords(classes::Args a) { return nb::make_tuple(a[0], a[1], a[2], a[3]); }
nb::object hook(classes::Args a) { return nb::make_tuple(a[0], a[1]); }
/// Makes every later search take one block pass ("wide", "narrow", "plain"), or the normal choice
/// again ("automatic"): each pass can then be held against the interpreter on any processor.
nb::object search_pass(classes::Args a) {
    static constexpr std::pair<std::string_view, text::Pass> passes[] = {
        {"automatic", text::Pass::automatic}, {"wide", text::Pass::wide}, {"narrow", text::Pass::narrow},
        {"plain", text::Pass::plain}};
    std::string_view name = utf8_of(a[0], "pass");
    for (const auto& [word, pass] : passes)
        if (word == name) {
            text::force_pass(pass);
            return nb::none();
        }
    classes::raise(PyExc_ValueError, "pass must be one of 'automatic', 'wide', 'narrow', 'plain'");
}
/// Walks the trace's messages as a check that reads each once, then reads message `index` again:
/// the turn of each message read on the way, or the error a passed message raises.
nb::object walk_once_then_read(classes::Args a) {
    checkers::Messages messages(a[0]);
    messages.walk_once();
    nb::list turns;
    for (size_t i = 0; i < messages.size(); ++i) {
        messages.data(i);
        turns.append(messages.turn(i));
    }
    const size_t index = nb::cast<size_t>(a[1]);
    if (index < messages.size()) turns.append(messages.event(index));
    return turns;
}
/// Reads the messages in the order `order` gives, as a check that walks them again would: for
/// each index, the lowered content and the sender's number.
nb::object read_in_order(classes::Args a) {
    checkers::Messages messages(a[0]);
    nb::list out;
    for (nb::handle at : a[1]) {
        const size_t i = nb::cast<size_t>(at);
        const text::Lowered& l = messages.lowered(i);
        nb::object lowered = l.wide ? nb::borrow(l.wide) : nb::object(text::from(l.ascii));
        out.append(nb::make_tuple(lowered, nb::int_(messages.sender_name(i))));
    }
    return out;
}
nb::object release_then_read(classes::Args a) {
    events::Events events(a[0]);
    const size_t index = nb::cast<size_t>(a[1]);
    events.release(index);
    return nb::borrow(events.event(index));
}
nb::object text_length(classes::Args a) { return nb::int_(measure::text_length(a[0], nb::cast<Py_ssize_t>(a[1]))); }
nb::object tally_entries(classes::Args a) {
    // Texts are counted from C++ memory when ASCII, as the interpreter's objects otherwise.
    tally::Texts counts;
    text::Arena arena;
    std::vector<nb::object> keep;
    nb::list out;
    for (nb::handle s : a[0]) {
        nb::object kept;
        text::Lowered low = text::lower(s, arena, kept);
        keep.push_back(kept);
        const size_t entry = low.wide ? counts.add(nb::handle(low.wide)) : counts.add(low.ascii);
        out.append(nb::make_tuple(nb::int_(entry), nb::int_(counts.count(entry))));
    }
    return out;
}
}  // namespace

VANTREL_MODULE(_frameprobe, m) {
    json::prepare();
    m.attr("lower") = classes::function<lower>(m, "lower", "s");
    m.attr("contains_ci") = classes::function<contains_ci>(m, "contains_ci", "haystack, needle");
    m.attr("first_in") = classes::function<first_in>(m, "first_in", "haystack, needles");
    m.attr("count_in") = classes::function<count_in>(m, "count_in", "haystack, needles");
    m.attr("first_in_lowered") = classes::function<first_in_lowered>(m, "first_in_lowered", "haystack, needles");
    m.attr("planned") = classes::function<planned>(m, "planned", "haystack, needles");
    m.attr("head") = classes::function<head>(m, "head", "s, count");
    m.attr("strip") = classes::function<strip>(m, "strip", "s");
    m.attr("trim") = classes::function<trim>(m, "trim", "s");
    m.attr("same_trimmed") = classes::function<same_trimmed>(m, "same_trimmed", "a, b");
    m.attr("equal") = classes::function<equal>(m, "equal", "a, b");
    m.attr("compose") = classes::function<compose>(m, "compose", "pattern, first, second");
    m.attr("list_notation") = classes::function<list_notation>(m, "list_notation", "items");
    m.attr("fixed") = classes::function<fixed>(m, "fixed", "value, decimals");
    m.attr("percent") = classes::function<percent>(m, "percent", "value, decimals");
    m.attr("param") = classes::function<param>(m, "param", "params, key, fallback=None");
    m.attr("identifier") = classes::function<identifier>(m, "identifier", "s");
    m.attr("bindable") = classes::function<bindable>(m, "bindable", "s");
    m.attr("quoted") = classes::function<quoted>(m, "quoted", "s");
    m.attr("fstring_piece") = classes::function<fstring_piece>(m, "fstring_piece", "s");
    m.attr("single_line") = classes::function<single_line>(m, "single_line", "s");
    m.attr("yaml_scalar") = classes::function<yaml_scalar>(m, "yaml_scalar", "s");
    m.attr("keywords") = classes::function<keywords>(m, "keywords", "first, second=None, *, third, **rest");
    m.attr("hook") = classes::hookable(classes::function<hook>(m, "hook", "parent, file_path", "A hook."));
    m.attr("json_loads") = classes::function<json_loads>(m, "json_loads", "content");
    m.attr("json_nesting") = classes::function<json_nesting>(m, "json_nesting", "text");
    m.attr("search_pass") = classes::function<search_pass>(m, "search_pass", "name");
    m.attr("walk_once_then_read") = classes::function<walk_once_then_read>(m, "walk_once_then_read", "trace, index");
    m.attr("read_in_order") = classes::function<read_in_order>(m, "read_in_order", "trace, order");
    m.attr("release_then_read") = classes::function<release_then_read>(m, "release_then_read", "trace, index");
    m.attr("text_length") = classes::function<text_length>(m, "text_length", "value, limit");
    m.attr("tally_entries") = classes::function<tally_entries>(m, "tally_entries", "texts");
    // Which forms of the interpreter-reading paths this build compiled, so a test run knows which it tested.
    m.attr("checked_interpreter") = nb::bool_(VANTREL_CHECKED_INTERPRETER);
}
