/*
 * Turns the bytes of the three rules files into structs and turns categories back into JSON. Each
 * parse function goes through parse_file, which first builds the whole JSON tree and then hands it
 * to the json_read overload for the wanted type. Those overloads list their keys, and `named`
 * calls json_read again for each value, so a manifest reaches its source and items through the
 * same overload set. The readers check presence and type; whether paths, sizes and digests make
 * sense is decided later, during installation.
 */
#include "src/rules/format.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/json.hpp"

namespace tolm::rules {
namespace {

using base::JsonNode;
using base::JsonStatus;
using base::Result;
using nlohmann::json;

// A field whose errors name it (the value errors say what was found and what was expected, not where).
template <class T>
base::JsonFieldReader named(std::string_view key, T& out) {
    // The lambda holds `out` by reference and `key` as a view, so it must run while both still
    // exist. The readers below pass literals and call read() in the same expression.
    return [key, &out](const JsonNode& node) -> JsonStatus {
        using base::json_read;  // the value readers, beside this file's record readers
        // Unqualified on purpose: argument-dependent lookup finds the overloads of this namespace
        // for types such as ManifestSource, next to the ones from base.
        auto read = json_read(node, out);
        if (!read) {
            auto error = std::move(read).error();
            // The inner text is kept behind the prefix, so a wrong `geoip_tag` is still named
            // after the reader of `source` has added its own.
            error.message = fmt::format("field `{}`: {}", key, error.message);
            return base::err(std::move(error));
        }
        return read;
    };
}

// Every object of these files is read this way: no array form, errors expecting "an object".
base::JsonRecord record(std::string_view name) {
    base::JsonRecord r(name);
    r.expecting("an object").no_array_form();
    return r;
}

// One whole file: strict JSON with no key repeated in any object, then the record reader.
template <class T>
Result<T, ParseError> parse_file(std::string_view bytes) {
    auto root = base::parse_json(bytes);
    if (!root) {
        const auto& e = root.error();
        // Data errors, such as a repeated key, keep their own text. Other categories, such as
        // stray text after the closing brace, get the "invalid JSON: " prefix.
        if (e.category == base::JsonErrorCategory::Data)
            return base::err(ParseError{e.to_string()});
        return base::err(ParseError{"invalid JSON: " + e.to_string()});
    }
    auto read = base::json_from_value<T>(*root);
    if (!read)
        return base::err(ParseError{read.error().to_string()});
    return std::move(read).value();
}

}  // namespace

// Each key may be absent or null, and both leave the member empty. `source` itself is required by
// the manifest, so `{}` is the smallest accepted form.
JsonStatus json_read(const JsonNode& node, ManifestSource& out) {
    return record("ManifestSource")
        .optional("geosite_tag", named("geosite_tag", out.geosite_tag))
        .optional("geoip_tag", named("geoip_tag", out.geoip_tag))
        .optional("geosite_commit_date", named("geosite_commit_date", out.geosite_commit_date))
        .optional("geoip_commit_date", named("geoip_commit_date", out.geoip_commit_date))
        .optional("fetched_at", named("fetched_at", out.fetched_at))
        .read(node);
}

// Values are stored as written: a negative `bytes` or an upper-case digest parses here and fails
// later in verify_installed.
JsonStatus json_read(const JsonNode& node, ManifestItem& out) {
    return record("ManifestItem")
        .required("id", named("id", out.id))
        .required("kind", named("kind", out.kind))
        .required("file", named("file", out.file))
        .required("sha256", named("sha256", out.sha256))
        .required("bytes", named("bytes", out.bytes))
        .read(node);
}

JsonStatus json_read(const JsonNode& node, RulesManifest& out) {
    return record("RulesManifest")
        .required("schema", named("schema", out.schema))
        .required("version", named("version", out.version))
        .required("source", named("source", out.source))
        .required("items", named("items", out.items))
        .read(node);
}

// A missing `item_count` or `dns_classifiable` leaves the member's initial value, 0 or false. An
// explicit null is an error.
JsonStatus json_read(const JsonNode& node, Category& out) {
    return record("Category")
        .required("id", named("id", out.id))
        .required("name_zh", named("name_zh", out.name_zh))
        .required("name_en", named("name_en", out.name_en))
        .required("description", named("description", out.description))
        .defaulted("item_count", named("item_count", out.item_count))
        .required("rule_sets", named("rule_sets", out.rule_sets))
        .defaulted("dns_classifiable", named("dns_classifiable", out.dns_classifiable))
        .read(node);
}

JsonStatus json_read(const JsonNode& node, CategoriesFile& out) {
    return record("CategoriesFile")
        .required("schema", named("schema", out.schema))
        .required("version", named("version", out.version))
        .required("categories", named("categories", out.categories))
        .read(node);
}

JsonStatus json_read(const JsonNode& node, DirectExceptions& out) {
    // Missing is no exceptions; null is not.
    return record("DirectExceptions").defaulted("regions", named("regions", out.regions)).read(node);
}

Result<RulesManifest, ParseError> parse_manifest(std::string_view bytes) {
    return parse_file<RulesManifest>(bytes);
}

Result<CategoriesFile, ParseError> parse_categories(std::string_view bytes) {
    return parse_file<CategoriesFile>(bytes);
}

Result<DirectExceptions, ParseError> parse_direct_exceptions(std::string_view bytes) {
    return parse_file<DirectExceptions>(bytes);
}

nlohmann::json category_to_json(const Category& c) {
    // Each inner list is a string followed by a value, which makes nlohmann build an object
    // instead of an array. Its default object type sorts keys, so the order here does not affect
    // the output.
    return json{{"id", c.id},
                {"name_zh", c.name_zh},
                {"name_en", c.name_en},
                {"description", c.description},
                {"item_count", c.item_count},
                {"rule_sets", c.rule_sets},
                {"dns_classifiable", c.dns_classifiable}};
}

nlohmann::json categories_to_json(const std::vector<Category>& categories) {
    // Starting from an array makes an empty vector come out as `[]`; a default-constructed json
    // would be null.
    json out = json::array();
    for (const auto& c : categories)
        out.push_back(category_to_json(c));
    return out;
}

}  // namespace tolm::rules
