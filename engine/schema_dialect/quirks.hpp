// Tool-schema rejections: recognising a vendor's rejection text, naming the construct it refused, and
// remembering it per dialect in "schema-quirks.json" so that later requests (in later sessions too) leave it
// out. The file is read once per process and path; the in-memory copy is the truth from then on.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/schema_dialect/dialect.hpp"

namespace ostrel::schema_dialect {

struct SchemaRejection {
    std::vector<std::string> keywords;
    std::optional<std::string> format;
    std::optional<std::string> tool;
    bool operator==(const SchemaRejection&) const = default;
};

struct RecoveryOutcome {
    enum class Kind : std::uint8_t { NotSchemaError, Learned, Diagnosed };
    Kind kind = Kind::NotSchemaError;
    std::string message;
    bool operator==(const RecoveryOutcome&) const = default;
};

struct QuirkEntry {
    std::vector<std::string> rejected_keywords;
    std::vector<std::string> rejected_formats;
    bool operator==(const QuirkEntry&) const = default;
};

struct QuirkFile {
    std::map<std::string, QuirkEntry> dialects;
    bool operator==(const QuirkFile&) const = default;
};

RecoveryOutcome recover_from_error(std::string_view error_text, const DialectSpec& dialect);

namespace rejection {
bool is_schema_error(std::string_view text);
std::optional<SchemaRejection> classify(std::string_view text);
std::optional<std::string> extract_quoted_after(std::string_view text, std::string_view marker);
std::optional<std::string> extract_quoted_before(std::string_view text, std::string_view marker);
}  // namespace rejection

namespace quirks {
// OSTREL_SCHEMA_QUIRKS_PATH when set and not empty; else "schema-quirks.json" in OSTREL_HOME (an empty
// value meaning the working directory); else in ~/.ostrel. Nothing without a home directory.
std::optional<std::filesystem::path> store_path();
// An unreadable or malformed file reads as empty.
QuirkFile load_file(const std::filesystem::path& path);
std::string serialize(const QuirkFile& file);
LearnedQuirks learned_for(std::string_view dialect_name);
// True when the keyword or format was new; the file is then rewritten (atomically; failures ignored). Names
// are kept as valid UTF-8, invalid bytes replaced by U+FFFD.
bool record(std::string_view dialect_name, std::optional<std::string_view> keyword,
            std::optional<std::string_view> format);
// Forgets every loaded file (tests start from the disk again).
void reset_cache_for_tests();
}  // namespace quirks

namespace schema_dialect_map {
// The message of a newly learned quirk (the caller retries), or none.
std::optional<std::string> recover_description(std::string_view provider_id, std::string_view error_text);
}  // namespace schema_dialect_map

}  // namespace ostrel::schema_dialect
