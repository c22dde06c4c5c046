// declarations.h: what a checker or injector reads from its parameter mapping, declared once.
//
// One table per module names each parameter with its kind, default and meaning. The frame turns
// that table into the class's `parameters` (records of `vantrel.registry.Param`), into the
// "Params:" section of the class and module documentation, and into the kind check that runs once
// per `check()` / `apply()` call before the module's own code reads anything.
#pragma once
#include <nanobind/nanobind.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace nb = nanobind;

namespace declarations {
/// The kinds a parameter value may have; their names are those of `vantrel.registry.KINDS`.
enum class Kind : uint8_t { text, texts, integer, number, truth, mapping, weights, rules, agent, schema };

/// A parameter's value when its key is absent.
struct Default {
    enum class Tag : uint8_t { none, integer, number, truth, text, table, empty_list, empty_mapping };
    Tag tag = Tag::none;
    long long integer = 0;
    double number = 0;
    std::string_view text = {};
    std::span<const std::string_view> table = {};
};
/// No default: the module reads nothing in its place (or works the default out itself).
inline constexpr Default nothing{};
constexpr Default integer(long long value) { return {.tag = Default::Tag::integer, .integer = value}; }
constexpr Default number(double value) { return {.tag = Default::Tag::number, .number = value}; }
constexpr Default truth(bool value) { return {.tag = Default::Tag::truth, .integer = value}; }
constexpr Default text(std::string_view value) { return {.tag = Default::Tag::text, .text = value}; }
/// A new list of the texts of a constant table.
constexpr Default table(std::span<const std::string_view> texts) { return {.tag = Default::Tag::table, .table = texts}; }
inline constexpr Default empty_list{.tag = Default::Tag::empty_list};
inline constexpr Default empty_mapping{.tag = Default::Tag::empty_mapping};

/// One key of a rule entry (kind rules) or of a weights mapping.
struct Key {
    const char* name;
    /// text, texts, number or agent; for weights, number (a text that spells one is accepted).
    Kind kind;
    /// Shown after the kind in the documentation: the key's default or its choices.
    const char* note = nullptr;
};

/// One parameter of a checker or injector.
struct Param {
    const char* name;
    Kind kind;
    Default fallback = nothing;
    /// One line.
    const char* meaning = "";
    /// None is read as the key being absent (the module skips or falls back), not as a wrong kind.
    bool none_ok = false;
    /// Kinds rules and weights: every key an entry (or the mapping) may carry.
    std::span<const Key> keys = {};
    /// Kind rules: keys each entry must carry; "a|b" is either a or b.
    std::span<const char* const> required = {};
    /// Kind truth read only for its truth value: any value is accepted.
    bool any_truth = false;
};

using Table = std::span<const Param>;

/// The usual first row of a per-agent checker: the agent whose messages it judges.
inline constexpr Param judged_agent{.name = "agent",
                                    .kind = Kind::agent,
                                    .meaning = "the agent whose messages are judged (none or empty: check skipped)",
                                    .none_ok = true};

/// Raises TypeError (ValueError for a text that does not spell a number) naming `owner` (the
/// property name or action) and the parameter when a value present in `params` has the wrong kind.
/// Keys the table does not name are not looked at.
void check(Table table, nb::handle owner, nb::handle params);
/// The `parameters` tuple: one `vantrel.registry.Param` per row, in table order.
nb::tuple records(Table table);
/// The class documentation: `intro`, a "Params:" section made from the table, then `example`.
std::string document(std::string_view intro, Table table, std::string_view example);
/// The module documentation: which checker or injector the module holds, then the class's.
std::string module_document(std::string_view role, const char* cls, const char* key, std::string_view doc);
}  // namespace declarations
