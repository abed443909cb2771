// The three JSON files of an installed rules version ("manifest.json", "categories.json",
// "direct-exceptions.json") and their strict readers: one value per file, no repeated keys, exact JSON types,
// 64-bit signed integers only; unknown keys are ignored. The application never writes these files.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.hpp"
#include "base/result.hpp"

namespace tolm::rules {

struct ManifestSource {
    std::optional<std::string> geosite_tag;
    std::optional<std::string> geoip_tag;
    std::optional<std::string> geosite_commit_date;
    std::optional<std::string> geoip_commit_date;
    std::optional<std::string> fetched_at;
};

struct ManifestItem {
    std::string id;
    std::string kind;
    std::string file;    // relative to the version directory
    std::string sha256;  // lower-case hex; compared exactly
    std::int64_t bytes = 0;
};

struct RulesManifest {
    std::int64_t schema = 0;
    std::string version;
    ManifestSource source;
    std::vector<ManifestItem> items;
};

struct Category {
    std::string id;
    std::string name_zh;
    std::string name_en;
    std::string description;
    std::int64_t item_count = 0;
    std::vector<std::string> rule_sets;
    bool dns_classifiable = false;
};

struct CategoriesFile {
    std::int64_t schema = 0;
    std::string version;
    std::vector<Category> categories;
};

struct DirectExceptions {
    // Keys exactly as written in the file; the loader trims and lower-cases them.
    std::map<std::string, std::vector<std::string>> regions;
};

// A parse failure; `description` names the key for a missing or repeated key.
struct ParseError {
    std::string description;
};

// The record readers behind them (the files are read as whole JSON texts first).
base::JsonStatus json_read(const base::JsonNode& node, ManifestSource& out);
base::JsonStatus json_read(const base::JsonNode& node, ManifestItem& out);
base::JsonStatus json_read(const base::JsonNode& node, RulesManifest& out);
base::JsonStatus json_read(const base::JsonNode& node, Category& out);
base::JsonStatus json_read(const base::JsonNode& node, CategoriesFile& out);
base::JsonStatus json_read(const base::JsonNode& node, DirectExceptions& out);

base::Result<RulesManifest, ParseError> parse_manifest(std::string_view bytes);
base::Result<CategoriesFile, ParseError> parse_categories(std::string_view bytes);
base::Result<DirectExceptions, ParseError> parse_direct_exceptions(std::string_view bytes);

// The form sent to the front end: all seven keys, sorted.
nlohmann::json category_to_json(const Category& category);
nlohmann::json categories_to_json(const std::vector<Category>& categories);

}  // namespace tolm::rules
