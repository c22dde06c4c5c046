// scenariofile.cpp: what a scenario file is: its keys, its text, and how a YAML file is told to be one.
#include "vantrel/_frame/scenariofile.h"

#include "vantrel/_frame/text.h"

#include <optional>

namespace scenariofile {
namespace {
/// Longer keys are no scenario key however they are spelt, and cost no comparison.
constexpr size_t longest_key = 24;

/// Reads a text line by line, without the line ends; "\r\n" and a lone "\r" end a line too.
struct Lines {
    std::string_view rest;
    /// False when the text holds no "\r", so that a line ends at "\n" alone.
    bool returns;
    std::optional<std::string_view> next() {
        if (rest.empty()) return std::nullopt;
        size_t end = returns ? rest.find_first_of("\r\n") : rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (end == std::string_view::npos) rest = {};
        else rest.remove_prefix(end + (rest.substr(end, 2) == "\r\n" ? 2 : 1));
        return line;
    }
};

size_t indent_of(std::string_view line) {
    size_t i = 0;
    while (i < line.size() && line[i] == ' ') ++i;
    return i;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view skip_blanks(std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    return s;
}

std::string_view trim_end(std::string_view s) {
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

/// Blank lines and comments hold nothing YAML reads.
bool is_void(std::string_view line) {
    std::string_view s = skip_blanks(line);
    return s.empty() || s.front() == '#';
}

/// "---" or "..." at a line's start: a document starts or ends there.
bool is_document_marker(std::string_view line) {
    if (!line.starts_with("---") && !line.starts_with("...")) return false;
    return line.size() == 3 || blank(line[3]);
}

/// A node's content with its anchors and tags taken off; empty when nothing but a comment follows.
std::string_view bare(std::string_view value) {
    for (;;) {
        value = skip_blanks(value);
        if (value.starts_with('#')) return {};
        if (!value.starts_with('&') && !value.starts_with('!')) return value;
        size_t end = value.find_first_of(" \t");
        value = end == std::string_view::npos ? std::string_view() : value.substr(end);
    }
}

/// What the scan has seen of one document's top level.
struct Seen {
    bool agents = false, own = false;
    void note(std::string_view key) {
        if (agents_like(key)) agents = true;
        else if (own_like(key)) own = true;
    }
};

/// The end of the quoted text opening at `at`: one past its closing quote, or the text's end.
size_t quoted_end(std::string_view t, size_t at) {
    char quote = t[at];
    for (size_t i = at + 1; i < t.size(); ++i) {
        if (quote == '"' && t[i] == '\\') {
            ++i;
        } else if (t[i] == quote) {
            if (quote == '\'' && i + 1 < t.size() && t[i + 1] == '\'') ++i;
            else return i + 1;
        }
    }
    return t.size();
}

/// The quoted text at `at` without its quotes, read as YAML reads it ('' as ', a double-quoted
/// text's escapes); none when an escape is one YAML refuses or that goes on past the line.
std::optional<std::string> unquoted(std::string_view t, size_t at, size_t end) {
    std::string inner;
    size_t stop = end > at + 1 && t[end - 1] == t[at] ? end - 1 : end;
    for (size_t i = at + 1; i < stop; ++i) {
        if (t[at] == '\'' && t[i] == '\'') {
            inner += t[i++];
            continue;
        }
        if (t[at] != '"' || t[i] != '\\') {
            inner += t[i];
            continue;
        }
        if (++i >= stop) return std::nullopt;
        size_t digits = t[i] == 'x' ? 2 : t[i] == 'u' ? 4 : t[i] == 'U' ? 8 : 0;
        if (digits) {
            if (i + digits >= stop) return std::nullopt;
            unsigned long code = 0;
            for (size_t k = 1; k <= digits; ++k) {
                char c = t[i + k];
                int value = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
                if (value < 0) return std::nullopt;
                code = code * 16 + static_cast<unsigned long>(value);
            }
            if (code > 0x10FFFF) return std::nullopt;
            text::append_utf8(inner, static_cast<char32_t>(code));
            i += digits;
            continue;
        }
        // The one-letter escapes: those before `N` stand for one byte, the rest for a wider character.
        constexpr std::string_view from = "0abtnvfre \"/\\N_LP\t", to("\0\a\b\t\n\v\f\r\x1b \"/\\", 13);
        size_t k = from.find(t[i]);
        if (k == std::string_view::npos) return std::nullopt;
        if (k < to.size()) inner += to[k];
        else inner += t[i] == '\t' ? "\t" : t[i] == 'N' ? "\xC2\x85" : t[i] == '_' ? "\xC2\xA0" : t[i] == 'L' ? "\xE2\x80\xA8" : "\xE2\x80\xA9";
    }
    return inner;
}

/// Scans the flow collection opening at `at` to its end, noting into `seen` the keys of its top
/// level when it is a mapping (`seen` null: keys noted nowhere); returns one past its closing
/// bracket, or the text's end.
size_t flow(std::string_view t, size_t at, Seen* seen, bool& unsure) {
    int depth = 0;
    bool mapping = t[at] == '{';
    bool at_key = false;   // a key of the top level may start here
    char previous = ' ';   // the last character that is not white space
    for (size_t i = at; i < t.size(); ++i) {
        char c = t[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (c == '#' && i > 0 && (t[i - 1] == ' ' || t[i - 1] == '\t' || t[i - 1] == '\n' || t[i - 1] == '\r')) {
            size_t end = t.find_first_of("\r\n", i);
            if (end == std::string_view::npos) return t.size();
            i = end;
            continue;
        }
        bool starts_node = previous == '{' || previous == '[' || previous == ',' || previous == ':' || previous == '?';
        if ((c == '"' || c == '\'') && (starts_node || i == at)) {
            size_t end = quoted_end(t, i);
            if (depth == 1 && mapping && at_key && seen) {
                size_t after = end;
                while (after < t.size() && (t[after] == ' ' || t[after] == '\t')) ++after;
                if (after < t.size() && t[after] == ':') {
                    if (auto key = unquoted(t, i, end)) seen->note(*key);
                    else unsure = true;
                }
            }
            at_key = false;
            previous = c;
            i = end - 1;
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
            at_key = depth == 1 && mapping;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) return i + 1;
        } else if (c == ',') {
            at_key = depth == 1 && mapping;
        } else if (depth == 1 && mapping && at_key) {
            if (c == '?' && i + 1 < t.size() && blank(t[i + 1])) {
                previous = c;
                continue;
            }
            if (c == '*' || (c == '<' && t.substr(i, 2) == "<<") || c == '&' || c == '!') unsure = true;
            // A plain key runs to its colon; a colon inside it must be followed by no space.
            size_t end = i;
            while (end < t.size() && t[end] != ',' && t[end] != '}' && t[end] != ']' && t[end] != '\n' &&
                   t[end] != '\r' && !(t[end] == ':' && (end + 1 == t.size() || std::string_view(" \t\r\n,}]").find(t[end + 1]) != std::string_view::npos)))
                ++end;
            if (end < t.size() && t[end] == ':' && seen) seen->note(trim_end(t.substr(i, end - i)));
            at_key = false;
            i = end - 1;
            previous = 'x';
            continue;
        }
        previous = c;
    }
    return t.size();
}

/// The key a block line at the top level's indentation starts with, if it starts with one the
/// scan can read.
std::optional<std::string> block_key(std::string_view line, bool& unsure) {
    bool explicit_key = line.starts_with('?') && (line.size() == 1 || blank(line[1]));
    if (explicit_key) line.remove_prefix(1);
    if (line.starts_with('\t')) {
        unsure = true;
        return std::nullopt;
    }
    line = bare(line);
    if (line.empty() || line.starts_with('{') || line.starts_with('[') || line.starts_with(':')) return std::nullopt;
    if (line.starts_with("- ") || line == "-") return std::nullopt;
    if (line.starts_with('*') || line.starts_with("<<")) {
        unsure = true;
        return std::nullopt;
    }
    if (line.starts_with('"') || line.starts_with('\'')) {
        std::optional<std::string> key = unquoted(line, 0, quoted_end(line, 0));
        if (!key) unsure = true;
        return key;
    }
    for (size_t colon = line.find(':'); colon != std::string_view::npos; colon = line.find(':', colon + 1))
        if (colon + 1 == line.size() || blank(line[colon + 1])) return std::string(trim_end(line.substr(0, colon)));
    if (explicit_key) return std::string(trim_end(line));
    return std::nullopt;  // the next line of a value written over several lines
}
}  // namespace

bool agents_like(std::string_view key) {
    if (key.size() > longest_key) return false;
    std::string word = text::ascii_lower(key);
    size_t d = text::edits(word, "agents", true);
    return d <= 1 || (d <= 2 && word.starts_with("ag"));
}

bool own_like(std::string_view key) {
    if (key.size() > longest_key) return false;
    std::string word = text::ascii_lower(key);
    for (std::string_view own : own_keys) {
        size_t allowed = own.size() >= 10 ? 2 : own.size() >= 6 ? 1 : 0;
        size_t d = text::edits(word, own, true);
        if (d == 0) return true;
        bool other_number = (word.size() == own.size() + 1 && word.starts_with(own) && word.back() == 's') ||
                            (own.size() == word.size() + 1 && own.starts_with(word) && own.back() == 's');
        if (d <= allowed && !other_number) return true;
    }
    return false;
}

Verdict by_text(std::string_view t) {
    bool unsure = false, found = false;
    // NEL and the Unicode line and paragraph separators end lines for YAML, not for this scan.
    for (std::string_view line_break : {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"})
        if (t.find(line_break) != std::string_view::npos) unsure = true;
    Lines lines{t, t.find('\r') != std::string_view::npos};
    Seen seen;
    std::optional<size_t> top;  // the indentation of the document's top-level keys, once known
    bool done = false;          // the document's top level is read, or is no block mapping
    auto close = [&] {
        found = found || (seen.agents && seen.own);
        seen = {};
        top.reset();
        done = false;
    };
    // A flow collection at `at` that starts a document: a flow mapping's keys are noted, and a
    // collection followed by a colon is the first key of a block mapping.
    auto flow_node = [&](size_t at, size_t indent) {
        size_t end = flow(t, at, t[at] == '{' ? &seen : nullptr, unsure);
        size_t after = end;
        while (after < t.size() && blank(t[after])) ++after;
        if (after < t.size() && t[after] == ':') {
            seen = {};
            top = indent;
        } else {
            done = true;
        }
        lines.rest = t.substr(std::min(end, t.size()));
    };
    while (auto line = lines.next()) {
        std::string_view content = *line;
        if (is_document_marker(content)) {
            close();
            std::string_view node = bare(content.substr(3));
            if (node.empty()) continue;
            if (node.starts_with('{') || node.starts_with('[')) flow_node(static_cast<size_t>(node.data() - t.data()), 0);
            else if (node.starts_with('|') || node.starts_with('>')) done = true;
            else unsure = true;  // a scalar or a key on the marker's line
            if (!done && !top) done = true;
            continue;
        }
        if (done || is_void(content)) continue;
        size_t at = indent_of(content);
        if (!top) {
            if (content.starts_with('%')) continue;  // a directive
            std::string_view node = bare(content.substr(at));
            if (node.empty()) continue;  // anchors and tags alone: the node starts below
            if (node.starts_with('{') || node.starts_with('[')) {
                flow_node(static_cast<size_t>(node.data() - t.data()), at);
                continue;
            }
            if (node.starts_with('|') || node.starts_with('>') || node == "-" || node.starts_with("- ") ||
                node.starts_with("-\t")) {
                done = true;
                continue;
            }
            top = at;
        }
        if (at != *top) continue;
        if (auto key = block_key(content.substr(at), unsure)) seen.note(*key);
    }
    close();
    return found ? Verdict::yes : unsure ? Verdict::unsure : Verdict::no;
}

bool by_document(nb::handle document) {
    if (!nb::isinstance<nb::dict>(document)) return false;
    Seen seen;
    for (nb::handle key : nb::list(nb::borrow<nb::dict>(document).attr("keys")())) {
        if (!text::is_text(key)) continue;
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
        if (!utf8) {  // a key holding lone surrogates is no scenario key
            PyErr_Clear();
            continue;
        }
        seen.note(std::string_view(utf8, static_cast<size_t>(size)));
    }
    return seen.agents && seen.own;
}

std::optional<std::string> widened(std::string_view bytes) {
    // The encoding by its mark, or by where a text of ASCII keys has its zero bytes.
    auto zero = [&](size_t i) { return i < bytes.size() && bytes[i] == '\0'; };
    const char* codec = nullptr;
    if (bytes.starts_with(std::string_view("\xFF\xFE\0\0", 4)) || bytes.starts_with(std::string_view("\0\0\xFE\xFF", 4)))
        codec = "utf-32";
    else if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) codec = "utf-16";
    else if (zero(0) && zero(1) && zero(2)) codec = "utf-32-be";
    else if (zero(1) && zero(2) && zero(3)) codec = "utf-32-le";
    else if (zero(0)) codec = "utf-16-be";
    else if (zero(1)) codec = "utf-16-le";
    if (!codec) return std::nullopt;
    nb::object text = nb::bytes(bytes.data(), bytes.size()).attr("decode")(codec, "replace");
    nb::object encoded = text.attr("encode")("utf-8", "replace");
    std::string out(PyBytes_AS_STRING(encoded.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr())));
    if (std::string_view(out).starts_with("\xEF\xBB\xBF")) out.erase(0, 3);
    return out;
}

nb::str text_of(nb::bytes data) {
    std::string_view bytes(data.c_str(), data.size());
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    return text::from(bytes);
}

}  // namespace scenariofile
