// declarations.h: what a checker or injector reads from its parameter mapping, declared once.
//
// One table per module names each parameter with its kind, default, meaning and the values a
// scenario may give. The frame turns that table into the class's `parameters` (records of
// `vantrel.registry.Param`), into the "Params:" section of the class and module documentation,
// and into the one check of parameter values: run once per `check()` / `apply()` call before the
// module's own code reads anything (kinds only, raising at the first wrong one), and run by the
// scenario validation through the class's `parameter_problems` (kinds and limits, every problem).
#pragma once
#include <nanobind/nanobind.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nb = nanobind;

namespace declarations {
/// The kinds a parameter value may have, in the order of their names in `vantrel.registry.KINDS`.
enum class Kind : uint8_t { text, texts, integer, number, truth, mapping, weights, rules, agent, schema };
/// How many kinds there are: `vantrel.registry.KINDS` must name as many.
constexpr size_t kind_count = static_cast<size_t>(Kind::schema) + 1;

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

/// What a scenario may give beyond the kind. A direct call judges any value of the right kind by
/// the module's own rules; in a scenario these values would make the check meaningless (a window
/// of no messages, a threshold no score can be compared with, a needle found in every message),
/// so the validation refuses them.
struct Limits {
    /// Kinds integer and number (and weights): the least and the most a value may be. A number in a
    /// scenario must also be finite: NaN, an infinity or an integer too large for a float is refused.
    double least = -std::numeric_limits<double>::infinity();
    double most = std::numeric_limits<double>::infinity();
    /// Kinds text and texts: the empty text is refused (an empty needle is in every message).
    bool filled = false;
};

/// One key of a rule entry (kind rules) or of a weights mapping.
struct Key {
    const char* name;
    /// text, texts, number or agent; for weights, number (a text that spells one is accepted).
    /// Texts and agent names may be none or empty, which every rule reads as not given.
    Kind kind;
    /// Shown after the kind in the documentation: the key's default or its choices.
    const char* note = nullptr;
    Limits limits = {};
};

class Findings;
/// A module's own walk of a value that has its parameter's kind (a schema's keywords and levels),
/// reporting to `findings` under `where` (the text "parameter 'schema'").
using Walk = void (*)(nb::handle value, Findings& findings, nb::handle where);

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
    Limits limits = {};
    /// Run after the kind check, in direct calls and in scenarios alike.
    Walk walk = nullptr;
};

using Table = std::span<const Param>;

/// The usual first row of a per-agent checker: the agent whose messages it judges.
inline constexpr Param judged_agent{.name = "agent",
                                    .kind = Kind::agent,
                                    .meaning = "the agent whose messages are judged (none or empty: check skipped)",
                                    .none_ok = true};

/// Where the check of parameter values reports. A direct call raises at the first finding; a
/// scenario's validation collects every finding and applies the limits and walks' scenario rules.
class Findings {
  public:
    /// Raising, for a direct call: the error text begins with `owner` (the property name or action).
    explicit Findings(nb::handle owner) : owner_(owner) {}
    /// Collecting, for a scenario: (parameter name, text) pairs.
    Findings() : collected_(nb::list()) {}

    /// Whether the scenario's rules apply: limits, and what a walk refuses only in scenarios.
    bool scenario() const { return collected_.is_valid(); }
    /// "{where} must be {wanted}, got {value}{hint}"; `error` is what a direct call raises. `where`
    /// and `hint` are texts, since they may quote what the user wrote.
    void refuse(PyObject* error, nb::handle where, const std::string& wanted, nb::handle value,
                nb::handle hint = nb::handle());
    void refuse(PyObject* error, const std::string& where, const std::string& wanted, nb::handle value);
    /// "{where} {what}", for what is not a wrong value ("key 'requird' is not read ...").
    void note(PyObject* error, nb::handle where, nb::handle what);
    /// The findings collected so far.
    nb::list collected() const { return nb::borrow<nb::list>(collected_); }
    /// The parameter being checked, which each collected finding is filed under.
    const char* key = "";

  private:
    void add(PyObject* error, nb::handle message);
    nb::handle owner_;
    nb::object collected_;
};

/// The index of the name in `known` that the text `word` most likely mistypes: two edits at most
/// (any capitals), or a name written short; none when no name is that close.
std::optional<size_t> nearest(nb::handle word, std::span<const std::string_view> known);
/// " (did you mean 'x'?)" for the name in `known` closest to the text `word`, else nothing.
std::string closest(nb::handle word, std::span<const std::string_view> known);
/// `name` in single quotes.
std::string quoted(std::string_view name);

/// Raises TypeError (ValueError for a text that does not spell a number) naming `owner` (the
/// property name or action) and the parameter when a value present in `params` has the wrong kind.
/// Keys the table does not name are not looked at.
void check(Table table, nb::handle owner, nb::handle params);
/// What a scenario's `params` give that the table does not allow, kinds and limits: a list of
/// (parameter name, "parameter 'x' must be ..., got ...") pairs, in table order; empty when all fit.
/// Keys the table does not name are not looked at.
nb::list problems(Table table, nb::handle params);
/// The documentation of `parameter_problems`, the static method that hands `problems` to Python.
inline constexpr const char* problems_doc =
    "What a scenario's params give that this module does not allow: values of the wrong kind and\n"
    "values that would make it meaningless (see the limits in the Params section). A list of\n"
    "(parameter, problem) pairs, empty when every value fits; keys it does not read are not looked at.";
/// The `parameters` tuple: one `vantrel.registry.Param` per row, in table order.
nb::tuple records(Table table);
/// The class documentation: `intro`, a "Params:" section made from the table, then `example`.
std::string document(std::string_view intro, Table table, std::string_view example);
/// The module documentation: which checker or injector the module holds, then the class's.
std::string module_document(std::string_view role, const char* cls, const char* key, std::string_view doc);
}  // namespace declarations
