#include "src/rules/format.hpp"

#include <fmt/format.h>

#include <limits>
#include <set>

namespace tolm::rules {
namespace {

using base::Result;
using nlohmann::json;

// Builds a DOM while refusing repeated keys; nlohmann's own DOM parser silently keeps the last one.
class StrictBuilder : public nlohmann::json_sax<json> {
  public:
    json root;
    std::string error;

    bool null() override { return put(json(nullptr)); }
    bool boolean(bool v) override { return put(json(v)); }
    bool number_integer(number_integer_t v) override { return put(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
    bool string(string_t& v) override { return put(json(std::move(v))); }
    bool binary(binary_t&) override {
        error = "unexpected binary value";
        return false;
    }
    bool start_object(std::size_t) override {
        stack_.push_back({json::object(), {}, {}});
        return true;
    }
    bool key(string_t& k) override {
        Frame& f = stack_.back();
        if (!f.keys.insert(k).second) {
            error = fmt::format("duplicate field `{}`", k);
            return false;
        }
        f.pending_key = k;
        return true;
    }
    bool end_object() override { return finish(); }
    bool start_array(std::size_t) override {
        stack_.push_back({json::array(), {}, {}});
        return true;
    }
    bool end_array() override { return finish(); }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        error = fmt::format("invalid JSON at byte {}: {}", position, ex.what());
        return false;
    }

  private:
    struct Frame {
        json value;
        std::set<std::string> keys;
        std::string pending_key;
    };

    bool put(json v) {
        if (stack_.empty()) {
            root = std::move(v);
            return true;
        }
        Frame& f = stack_.back();
        if (f.value.is_object()) {
            f.value[f.pending_key] = std::move(v);
        } else {
            f.value.push_back(std::move(v));
        }
        return true;
    }
    bool finish() {
        json v = std::move(stack_.back().value);
        stack_.pop_back();
        return put(std::move(v));
    }

    std::vector<Frame> stack_;
};

Result<json, ParseError> parse_strict(std::string_view bytes) {
    StrictBuilder builder;
    bool ok = false;
    try {
        ok = json::sax_parse(bytes.begin(), bytes.end(), &builder, json::input_format_t::json, true);
    } catch (const json::exception& e) {
        return base::err(ParseError{e.what()});
    }
    if (!ok)
        return base::err(ParseError{builder.error.empty() ? "invalid JSON" : builder.error});
    return std::move(builder.root);
}

const char* type_name(const json& v) {
    if (v.is_null())
        return "null";
    if (v.is_boolean())
        return "a boolean";
    if (v.is_number_float())
        return "a floating-point number";
    if (v.is_number())
        return "an integer";
    if (v.is_string())
        return "a string";
    if (v.is_array())
        return "an array";
    return "an object";
}

ParseError wrong_type(std::string_view key, const json& v, std::string_view expected) {
    return ParseError{
        fmt::format("invalid type for field `{}`: {}, expected {}", key, type_name(v), expected)};
}

ParseError missing(std::string_view key) {
    return ParseError{fmt::format("missing field `{}`", key)};
}

// Field readers over one object. Each returns the first error it meets and records nothing after it.
class Fields {
  public:
    explicit Fields(const json& obj) : obj_(obj) {}
    std::optional<ParseError> error;

    const json* find(std::string_view key) const {
        auto it = obj_.find(std::string(key));
        return it == obj_.end() ? nullptr : &*it;
    }

    std::string str(std::string_view key) {
        const json* v = require(key);
        if (v == nullptr)
            return {};
        if (!v->is_string())
            return fail(wrong_type(key, *v, "a string")), std::string();
        return v->get<std::string>();
    }

    std::optional<std::string> nullable_str(std::string_view key) {
        const json* v = find(key);
        if (v == nullptr || v->is_null() || error)
            return std::nullopt;
        if (!v->is_string())
            return fail(wrong_type(key, *v, "a string or null")), std::nullopt;
        return v->get<std::string>();
    }

    std::int64_t integer(std::string_view key, std::optional<std::int64_t> fallback = std::nullopt) {
        const json* v = fallback ? find(key) : require(key);
        if (error)
            return 0;
        if (v == nullptr)
            return fallback.value_or(0);
        return as_integer(key, *v);
    }

    bool boolean(std::string_view key, bool fallback) {
        const json* v = find(key);
        if (v == nullptr || error)
            return fallback;
        if (!v->is_boolean())
            return fail(wrong_type(key, *v, "a boolean")), false;
        return v->get<bool>();
    }

    const json* array(std::string_view key) {
        const json* v = require(key);
        if (v == nullptr)
            return nullptr;
        if (!v->is_array())
            return fail(wrong_type(key, *v, "an array")), nullptr;
        return v;
    }

    const json* object(std::string_view key, bool required) {
        const json* v = required ? require(key) : find(key);
        if (v == nullptr || error)
            return nullptr;
        if (!v->is_object())
            return fail(wrong_type(key, *v, "an object")), nullptr;
        return v;
    }

    std::vector<std::string> strings(std::string_view key) {
        std::vector<std::string> out;
        const json* arr = array(key);
        if (arr == nullptr)
            return out;
        for (const json& e : *arr) {
            if (!e.is_string())
                return fail(wrong_type(key, e, "an array of strings")), out;
            out.push_back(e.get<std::string>());
        }
        return out;
    }

    void fail(ParseError e) {
        if (!error)
            error = std::move(e);
    }

  private:
    const json* require(std::string_view key) {
        if (error)
            return nullptr;
        const json* v = find(key);
        if (v == nullptr)
            fail(missing(key));
        return v;
    }

    std::int64_t as_integer(std::string_view key, const json& v) {
        if (v.is_number_integer() && !v.is_number_unsigned())
            return v.get<std::int64_t>();
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return static_cast<std::int64_t>(u);
            }
            return fail(ParseError{fmt::format("field `{}`: integer out of range", key)}), 0;
        }
        return fail(wrong_type(key, v, "an integer")), 0;
    }

    const json& obj_;
};

Result<const json*, ParseError> top_object(const json& root) {
    if (!root.is_object())
        return base::err(ParseError{fmt::format("expected an object, found {}", type_name(root))});
    return &root;
}

}  // namespace

Result<RulesManifest, ParseError> parse_manifest(std::string_view bytes) {
    auto root = parse_strict(bytes);
    if (!root)
        return base::err(std::move(root).error());
    auto top = top_object(*root);
    if (!top)
        return base::err(std::move(top).error());

    Fields f(**top);
    RulesManifest m;
    m.schema = f.integer("schema");
    m.version = f.str("version");
    if (const json* src = f.object("source", true)) {
        Fields s(*src);
        m.source.geosite_tag = s.nullable_str("geosite_tag");
        m.source.geoip_tag = s.nullable_str("geoip_tag");
        m.source.geosite_commit_date = s.nullable_str("geosite_commit_date");
        m.source.geoip_commit_date = s.nullable_str("geoip_commit_date");
        m.source.fetched_at = s.nullable_str("fetched_at");
        if (s.error)
            f.fail(*s.error);
    }
    if (const json* items = f.array("items")) {
        for (const json& e : *items) {
            if (!e.is_object()) {
                f.fail(wrong_type("items", e, "an object"));
                break;
            }
            Fields i(e);
            ManifestItem item;
            item.id = i.str("id");
            item.kind = i.str("kind");
            item.file = i.str("file");
            item.sha256 = i.str("sha256");
            item.bytes = i.integer("bytes");
            if (i.error) {
                f.fail(*i.error);
                break;
            }
            m.items.push_back(std::move(item));
        }
    }
    if (f.error)
        return base::err(*f.error);
    return m;
}

Result<CategoriesFile, ParseError> parse_categories(std::string_view bytes) {
    auto root = parse_strict(bytes);
    if (!root)
        return base::err(std::move(root).error());
    auto top = top_object(*root);
    if (!top)
        return base::err(std::move(top).error());

    Fields f(**top);
    CategoriesFile file;
    file.schema = f.integer("schema");
    file.version = f.str("version");
    if (const json* cats = f.array("categories")) {
        for (const json& e : *cats) {
            if (!e.is_object()) {
                f.fail(wrong_type("categories", e, "an object"));
                break;
            }
            Fields c(e);
            Category cat;
            cat.id = c.str("id");
            cat.name_zh = c.str("name_zh");
            cat.name_en = c.str("name_en");
            cat.description = c.str("description");
            cat.item_count = c.integer("item_count", 0);
            cat.rule_sets = c.strings("rule_sets");
            cat.dns_classifiable = c.boolean("dns_classifiable", false);
            if (c.error) {
                f.fail(*c.error);
                break;
            }
            file.categories.push_back(std::move(cat));
        }
    }
    if (f.error)
        return base::err(*f.error);
    return file;
}

Result<DirectExceptions, ParseError> parse_direct_exceptions(std::string_view bytes) {
    auto root = parse_strict(bytes);
    if (!root)
        return base::err(std::move(root).error());
    auto top = top_object(*root);
    if (!top)
        return base::err(std::move(top).error());

    Fields f(**top);
    DirectExceptions out;
    if (const json* regions = f.object("regions", false)) {
        for (const auto& [key, list] : regions->items()) {
            if (!list.is_array())
                return base::err(wrong_type(key, list, "an array of strings"));
            std::vector<std::string> domains;
            for (const json& d : list) {
                if (!d.is_string())
                    return base::err(wrong_type(key, d, "an array of strings"));
                domains.push_back(d.get<std::string>());
            }
            out.regions[key] = std::move(domains);
        }
    }
    if (f.error)
        return base::err(*f.error);
    return out;
}

nlohmann::json category_to_json(const Category& c) {
    return json{{"id", c.id},
                {"name_zh", c.name_zh},
                {"name_en", c.name_en},
                {"description", c.description},
                {"item_count", c.item_count},
                {"rule_sets", c.rule_sets},
                {"dns_classifiable", c.dns_classifiable}};
}

nlohmann::json categories_to_json(const std::vector<Category>& categories) {
    json out = json::array();
    for (const auto& c : categories)
        out.push_back(category_to_json(c));
    return out;
}

}  // namespace tolm::rules
