// scenariofile.h: what a scenario file is: its keys, its text, and how a YAML file is told to be one.
#pragma once
#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <string_view>

namespace nb = nanobind;

namespace scenariofile {
/// The top-level keys of a scenario file, in the order the scenario model declares its fields.
inline constexpr std::string_view keys[] = {"name", "agents",     "turns", "inject",      "assertions",
                                            "runs", "setup",      "agents_file", "milestones"};
/// The keys that only a scenario has: `name` and `agents` are in other tools' YAML too.
inline constexpr std::string_view own_keys[] = {"assertions", "turns", "runs", "setup",
                                                "inject",     "milestones", "agents_file"};

/// True for a key that reads as `agents`: any capitals, one slip of the finger (a letter more,
/// less, changed, or two swapped), or two in a key that starts as the word does.
bool agents_like(std::string_view key);
/// True for a key that reads as one of `own_keys`: any capitals, and in a key of six letters or
/// more one slip (two from ten letters on). A key that only adds or drops a final "s" ("turn",
/// "milestone", "agents_files") is another word, as other tools use it, not a slip.
bool own_like(std::string_view key);

/// What a YAML text's top-level keys say of it.
enum class Verdict {
    /// No document's top level holds an agents-like key beside one of the scenario's own.
    no,
    /// Some document's top level holds both.
    yes,
    /// Neither can be told from the text (an escaped or aliased key, a merge, a line break YAML
    /// reads that the scan does not): the parsed document tells.
    unsure,
};
/// The verdict of the top-level keys as the text shows them, document by document: block keys at
/// the top level's indentation (before the colon, quotes, anchors and tags taken off) and the
/// keys of a top-level flow mapping. Costs one pass over the text, no parse.
Verdict by_text(std::string_view utf8);
/// True when the parsed `document`'s top level is a mapping with an agents-like key and a key of
/// the scenario's own.
bool by_document(nb::handle document);

/// A text saved as UTF-16 or UTF-32 (told by its mark or by its zero bytes) as UTF-8, for
/// `by_text`; none for any other text, which `by_text` reads as its bytes are.
std::optional<std::string> widened(std::string_view bytes);
/// The text of a scenario file: UTF-8 with or without its byte-order mark; UnicodeDecodeError else.
nb::str text_of(nb::bytes data);
}  // namespace scenariofile
