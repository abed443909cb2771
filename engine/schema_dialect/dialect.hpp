// Rewrites tool input schemas into the JSON Schema dialect a provider family accepts: which keywords and
// "format" values survive, plus up to seven structural rewrites, on top of the constructs this provider
// rejected before (learned quirks, quirks.hpp). Never fails and never changes its input.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"

namespace ostrel::schema_dialect {

struct DialectSpec {
    std::string_view name;  // also the key of this family's learned quirks
    std::span<const std::string_view> keywords;
    std::span<const std::string_view> formats;  // empty: every format string passes
    bool merge_root_combiners = false;
    bool flatten_combiners = false;
    bool ensure_object_properties = false;
    bool prune_required = false;
    bool const_to_enum = false;
    bool one_of_as_any_of = false;
    bool merge_all_of = false;
};

struct LearnedQuirks {
    std::vector<std::string> keywords;
    std::vector<std::string> formats;
    bool operator==(const LearnedQuirks&) const = default;
};

// Subtrees nested deeper than this (tool schemas may come from MCP servers) become {} with a warning.
inline constexpr std::size_t kMaxSchemaDepth = 64;

// Rewrites one schema for a dialect with the quirks learned for its name.
nlohmann::json normalize(const nlohmann::json& schema, const DialectSpec& dialect);

namespace keyword {
enum class KeywordRole : std::uint8_t { Subschema, SchemaMap, SchemaArray, Plain };
KeywordRole keyword_role(std::string_view keyword);
// False for the load-bearing keywords: type, enum, items, required, properties, description.
bool is_droppable(std::string_view keyword);
}  // namespace keyword

namespace dialect {
nlohmann::json apply_with_quirks(const nlohmann::json& schema, const DialectSpec& dialect,
                                 const LearnedQuirks& learned);
nlohmann::json walk(const nlohmann::json& value, const DialectSpec& dialect, const LearnedQuirks& learned);
nlohmann::json flatten_all_combiners(const nlohmann::json& value);
void prune_dangling_required(nlohmann::json& object);
// Adds to `target` each member of `source` whose name it lacks.
void merge_all_of_branches(nlohmann::json& target, const nlohmann::json& source);
}  // namespace dialect

namespace schema_dialect_map {
// Exact, case-sensitive provider ids; none for a provider without a dialect.
std::optional<DialectSpec> spec_for(std::string_view provider_id);
// Same length and order; schemas rewritten when the provider has a dialect.
std::vector<core::ToolDefinition> filter_tools(std::string_view provider_id,
                                               const std::vector<core::ToolDefinition>& tools);
}  // namespace schema_dialect_map

}  // namespace ostrel::schema_dialect
