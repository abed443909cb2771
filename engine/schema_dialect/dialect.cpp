/*
 * Turns a tool's input schema into the form one provider takes, leaving the caller's copy alone.
 * filter_tools picks a DialectSpec by provider id, and normalize adds the quirks learned under
 * that spec's name. A recursive walk then drops keywords, filters formats and repairs each object
 * on the way back up; after it, either all combiners are flattened or just the root's are merged,
 * not both. The order matters because the later passes rely on keywords being filtered and renamed
 * already, so a oneOf may reach them as anyOf. Spec, quirks and depth travel down as arguments.
 */
#include "engine/schema_dialect/dialect.hpp"

#include <algorithm>
#include <array>

#include "base/log.hpp"
#include "engine/schema_dialect/quirks.hpp"

namespace ostrel::schema_dialect {

using nlohmann::json;

namespace {

// Accepted by every dialect on top of its own list, which is why the lists below leave most of
// these out. Being here does not shield a keyword from learned quirks: "title" goes once it is
// learned as rejected, while the other five stay because is_droppable refuses them.
constexpr std::array<std::string_view, 6> kCore = {"properties", "type",  "enum",
                                                   "items",      "title", "required"};

// The array size is written out and has to grow with the list, since one entry too many does not
// compile.
constexpr std::array<std::string_view, 26> kWide = {"description",
                                                    "default",
                                                    "examples",
                                                    "format",
                                                    "anyOf",
                                                    "oneOf",
                                                    "allOf",
                                                    "$defs",
                                                    "definitions",
                                                    "$ref",
                                                    "$schema",
                                                    "const",
                                                    "additionalProperties",
                                                    "patternProperties",
                                                    "prefixItems",
                                                    "minimum",
                                                    "maximum",
                                                    "exclusiveMinimum",
                                                    "exclusiveMaximum",
                                                    "multipleOf",
                                                    "minLength",
                                                    "maxLength",
                                                    "pattern",
                                                    "minItems",
                                                    "maxItems",
                                                    "nullable"};

// Everything in kWide plus twelve more, among them "not", the if/then/else group, "$comment" and
// the dependent* pair. A keyword added to kWide has to be added here as well if this list is to
// stay a superset.
constexpr std::array<std::string_view, 38> kFull = {"description",
                                                    "default",
                                                    "examples",
                                                    "format",
                                                    "anyOf",
                                                    "oneOf",
                                                    "allOf",
                                                    "not",
                                                    "if",
                                                    "then",
                                                    "else",
                                                    "$defs",
                                                    "definitions",
                                                    "$ref",
                                                    "$schema",
                                                    "$comment",
                                                    "const",
                                                    "additionalProperties",
                                                    "patternProperties",
                                                    "propertyNames",
                                                    "prefixItems",
                                                    "contains",
                                                    "uniqueItems",
                                                    "minimum",
                                                    "maximum",
                                                    "exclusiveMinimum",
                                                    "exclusiveMaximum",
                                                    "multipleOf",
                                                    "minLength",
                                                    "maxLength",
                                                    "pattern",
                                                    "minItems",
                                                    "maxItems",
                                                    "minProperties",
                                                    "maxProperties",
                                                    "dependentRequired",
                                                    "dependentSchemas",
                                                    "nullable"};

// Holds neither "$ref" nor "$defs", so a reference and its target both disappear. "oneOf" and
// "const" are missing too; the specs built on this list set one_of_as_any_of and const_to_enum so
// that their content lives on as "anyOf" and "enum".
constexpr std::array<std::string_view, 13> kNarrow = {
    "description", "default",  "format",    "anyOf",     "nullable", "minimum", "maximum",
    "minItems",    "maxItems", "minLength", "maxLength", "pattern",  "example"};

// Used by the openai_like specs alone. The other specs pass an empty list, which lets every format
// string through unless it was learned as rejected.
constexpr std::array<std::string_view, 9> kFormats = {"date-time", "time", "date", "duration", "email",
                                                      "hostname",  "ipv4", "ipv6", "uuid"};

// Exact, case-sensitive linear search. It is a template so that the constexpr arrays, the spec's
// spans and the learned vectors of std::string can share it.
template <class List>
bool contains(const List& list, std::string_view item) {
    return std::find(std::begin(list), std::end(list), item) != std::end(list);
}

// The spec keeps a view of the name, so callers must pass a string literal or something else that
// outlives the spec.
DialectSpec openai_like(std::string_view name) {
    DialectSpec d{name, kWide, kFormats};
    d.one_of_as_any_of = true;
    d.merge_all_of = true;
    return d;
}

// Called once for each subtree that is cut, so one wide and deep schema can log the warning many
// times.
void warn_depth() {
    tolm::base::log::warn("ostrel_schema_dialect",
                          "tool schema nested deeper than {} levels; subtree replaced by {{}}",
                          kMaxSchemaDepth);
}

// Declared ahead because walk_role and walk_at call each other.
json walk_at(const json& value, const DialectSpec& d, const LearnedQuirks& learned, std::size_t depth);

// Decides how the value of a kept keyword is rewritten. The depth passed in is that of the object
// holding the keyword, and the step down is counted here.
json walk_role(std::string_view key, const json& v, const DialectSpec& d, const LearnedQuirks& learned,
               std::size_t depth) {
    using keyword::KeywordRole;
    switch (keyword::keyword_role(key)) {
        case KeywordRole::Subschema:
        case KeywordRole::SchemaArray:
            // Booleans and scalars pass through walk unchanged; arrays have each element walked.
            return walk_at(v, d, learned, depth + 1);
        // The keys of such a map are names chosen by the schema's author, not keywords. They are
        // copied unfiltered and only the values are walked, so a property that happens to be
        // called "const" or "format" survives.
        case KeywordRole::SchemaMap: {
            if (!v.is_object())
                return v;
            json out = json::object();
            for (const auto& [name, sub] : v.items())
                out[name] = walk_at(sub, d, learned, depth + 1);
            return out;
        }
        // Values such as "default", "examples" or "enum" are data, so they are copied whole even
        // when they contain keys that look like keywords.
        case KeywordRole::Plain:
            break;
    }
    return v;
}

// Folds "allOf" into the object that holds it. The walk has already rewritten the branches and
// folded any "allOf" inside them, so one level is enough here. Only type, properties and required
// are carried over from a branch.
void merge_all_of_into(json& out) {
    auto it = out.find("allOf");
    if (it == out.end())
        return;
    // The value is moved out first because the erase below destroys the element that the iterator
    // points to.
    json branches = std::move(*it);
    out.erase("allOf");
    if (!branches.is_array())
        return;
    // Starting from the object's own properties gives them precedence, as the merge adds only
    // names that are still missing.
    json props = json::object();
    if (auto p = out.find("properties"); p != out.end() && p->is_object())
        props = *p;
    std::vector<std::string> required;
    if (auto r = out.find("required"); r != out.end() && r->is_array())
        for (const auto& item : *r)
            if (item.is_string())
                required.push_back(item.get<std::string>());
    for (const auto& branch : branches) {
        if (!branch.is_object())
            continue;
        // The object's own type wins, then that of the first branch that has one. With branches
        // typed "object" and "array" the result is "object".
        if (!out.contains("type") && branch.contains("type"))
            out["type"] = branch["type"];
        if (auto p = branch.find("properties"); p != branch.end() && p->is_object())
            dialect::merge_all_of_branches(props, *p);
        if (auto r = branch.find("required"); r != branch.end() && r->is_array())
            for (const auto& item : *r)
                if (item.is_string() && !contains(required, item.get_ref<const std::string&>()))
                    required.push_back(item.get<std::string>());
    }
    if (!props.empty())
        out["properties"] = std::move(props);
    // The list is rebuilt from strings only, so an own "required" that holds no usable name is
    // removed here rather than left behind.
    if (!required.empty())
        out["required"] = required;
    else
        out.erase("required");
    dialect::prune_dangling_required(out);
}

// Accepts both spellings of a type, the plain string "object" and a list such as ["object",
// "null"]. Any other shape counts as not naming an object.
bool type_names_object(const json& out) {
    auto t = out.find("type");
    if (t == out.end())
        return false;
    if (t->is_string())
        return *t == "object";
    if (t->is_array())
        return std::any_of(t->begin(), t->end(),
                           [](const json& x) { return x.is_string() && x == "object"; });
    return false;
}

// Rebuilds one value bottom-up: children are finished before the repairs at the end look at the
// object. A step through "properties" to a property costs one level, while a combiner costs two,
// one for the array and one for the branch.
json walk_at(const json& value, const DialectSpec& d, const LearnedQuirks& learned, std::size_t depth) {
    // Scalars are let through at any depth because they end the recursion by themselves. An array
    // beyond the limit is also replaced by an object, not by an empty array.
    if (depth > kMaxSchemaDepth && (value.is_object() || value.is_array())) {
        warn_depth();
        return json::object();
    }
    if (value.is_array()) {
        json out = json::array();
        for (const auto& item : value)
            out.push_back(walk_at(item, d, learned, depth + 1));
        return out;
    }
    if (!value.is_object())
        return value;
    json out = json::object();
    // An "enum" made from a dropped "const" gives way to the object's own "enum" (which sorts later).
    bool enum_from_const = false;
    // nlohmann::json keeps object keys sorted, and the cases below depend on it: "anyOf" comes
    // before "oneOf", and "const" before "enum".
    for (const auto& [k, v] : value.items()) {
        // The keyword is looked up under its new name. Gemini's list has "anyOf" but not "oneOf",
        // so without the rename first the alternatives would be dropped.
        const std::string n = (k == "oneOf" && d.one_of_as_any_of) ? "anyOf" : k;
        const bool rejected = contains(learned.keywords, k);
        const bool listed = contains(kCore, n) || contains(d.keywords, n);
        // A load-bearing keyword is kept whatever the list and the learned quirks say;
        // "description" relies on this in a dialect that does not list it.
        const bool keep = (listed && !rejected) || !keyword::is_droppable(k);
        if (!keep) {
            if (k == "const" && d.const_to_enum) {
                // A single allowed value becomes a list of one: "const": "x" turns into "enum":
                // ["x"].
                out["enum"] = json::array({v});
                enum_from_const = true;
            }
            continue;
        }
        json rewritten;
        if (k == "format") {
            // A format that is not a string is dropped even when the dialect takes every format,
            // so "format": 5 never gets through.
            if (!v.is_string())
                continue;
            const auto& f = v.get_ref<const std::string&>();
            if ((!d.formats.empty() && !contains(d.formats, f)) || contains(learned.formats, f))
                continue;
            rewritten = v;
        } else {
            rewritten = walk_role(k, v, d, learned, depth);
        }
        auto existing = out.find(n);
        // Without this case the array branch below would append, and const "x" with enum ["a",
        // "b"] would give ["x", "a", "b"] instead of ["a", "b"].
        if (n == "enum" && enum_from_const) {
            enum_from_const = false;
            out[n] = std::move(rewritten);
            continue;
        }
        // Two input keys can meet under one name when "oneOf" is written as "anyOf". The branches
        // are then joined, so anyOf [A] and oneOf [B] give anyOf [A, B]; a second value that is
        // not an array is discarded in favour of the first.
        if (existing != out.end() && existing->is_array()) {
            if (rewritten.is_array())
                for (auto& item : rewritten)
                    existing->push_back(std::move(item));
            continue;
        }
        out[n] = std::move(rewritten);
    }
    if (d.prune_required)
        dialect::prune_dangling_required(out);
    if (d.merge_all_of)
        merge_all_of_into(out);
    // Runs last, since folding "allOf" can supply both the type and the properties tested here.
    if (d.ensure_object_properties && type_names_object(out) && !out.contains("properties"))
        out["properties"] = json::object();
    return out;
}

// Replaces combiners at the top of the schema with one plain object; nested ones are left as they
// are. Properties of all branches are united, the root's own first, then oneOf, anyOf and allOf in
// that order, and the earlier definition of a name wins.
void merge_root_combiners(json& root) {
    json props = json::object();
    if (auto p = root.find("properties"); p != root.end() && p->is_object())
        props = *p;
    std::vector<std::string> required;
    bool found = false;
    for (std::string_view key : {"oneOf", "anyOf", "allOf"}) {
        auto it = root.find(key);
        if (it == root.end())
            continue;
        json removed = std::move(*it);
        root.erase(it);
        // A combiner that is not an array is removed without counting as found, so by itself it
        // does not force the root to become an object.
        if (!removed.is_array())
            continue;
        found = true;
        for (const auto& branch : removed) {
            if (!branch.is_object())
                continue;
            if (auto p = branch.find("properties"); p != branch.end() && p->is_object())
                dialect::merge_all_of_branches(props, *p);
            // Every allOf branch must hold, so its required names still apply after the merge.
            // Branches of anyOf and oneOf are alternatives, and demanding the names of one would
            // reject arguments that fit another.
            if (key == "allOf")
                if (auto r = branch.find("required"); r != branch.end() && r->is_array())
                    for (const auto& item : *r)
                        if (item.is_string() && !contains(required, item.get_ref<const std::string&>()))
                            required.push_back(item.get<std::string>());
        }
    }
    if (!found)
        return;
    // Overwrites whatever type the root had, because the result is described by properties.
    root["type"] = "object";
    root["properties"] = std::move(props);
    if (!required.empty()) {
        if (!root.contains("required"))
            root["required"] = json::array();
        auto& r = root["required"];
        if (r.is_array())
            for (const auto& name : required) {
                // Names the root already requires are not added twice.
                const bool held = std::any_of(r.begin(), r.end(), [&](const json& x) { return x == name; });
                if (!held)
                    r.push_back(name);
            }
    }
    // Branches may require names that no merged property defines, and those are taken out here.
    dialect::prune_dangling_required(root);
}

// Reduces each object that has a combiner to its first branch, with the object's remaining members
// laid over it; the other branches are given up. Unlike the walk, it descends into every member
// and counts a "properties" map as a level of its own, so deep nesting is cut at about half as
// many property levels.
json flatten_at(const json& value, std::size_t depth) {
    if (depth > kMaxSchemaDepth && (value.is_object() || value.is_array())) {
        warn_depth();
        return json::object();
    }
    if (value.is_array()) {
        json out = json::array();
        for (const auto& item : value)
            out.push_back(flatten_at(item, depth + 1));
        return out;
    }
    if (!value.is_object())
        return value;
    std::string_view chosen;
    for (std::string_view key : {"anyOf", "oneOf", "allOf"}) {
        auto it = value.find(key);
        // An empty combiner has no first branch to take, so the search moves on to the next one.
        if (it != value.end() && it->is_array() && !it->empty()) {
            chosen = key;
            break;
        }
    }
    if (chosen.empty()) {
        json out = json::object();
        for (const auto& [k, v] : value.items())
            out[k] = flatten_at(v, depth + 1);
        return out;
    }
    json base = flatten_at(value.at(std::string(chosen)).front(), depth + 1);
    // A boolean branch has no members to lay anything over, so it becomes the whole result and the
    // siblings, a description for instance, are lost.
    if (!base.is_object())
        return base;
    for (const auto& [k, v] : value.items()) {
        if (k == chosen)
            continue;
        json fv = flatten_at(v, depth + 1);
        auto bp = base.find("properties");
        // Properties are merged name by name. Any other sibling, "required" included, replaces the
        // branch's member of the same name.
        if (k == "properties" && bp != base.end() && bp->is_object() && fv.is_object()) {
            for (auto& [p, schema] : fv.items()) {
                auto existing = bp->find(p);
                if (existing == bp->end()) {
                    (*bp)[p] = schema;
                } else if (existing->is_object() && schema.is_object()) {
                    // The outer definition wins keyword by keyword and the branch fills the gaps:
                    // outer {"type": "integer"} over {"type": "string", "minLength": 1} gives
                    // {"type": "integer", "minLength": 1}.
                    json merged = schema;
                    dialect::merge_all_of_branches(merged, *existing);
                    *existing = std::move(merged);
                }
            }
        } else {
            base[k] = std::move(fv);
        }
    }
    dialect::prune_dangling_required(base);
    return base;
}

}  // namespace

namespace keyword {

// Tells the walk where further schemas sit below a keyword. "items" counts as a subschema even in
// its list form, since walk_at handles arrays as well. A keyword that holds schemas but is missing
// from these tables would have its content copied unfiltered.
KeywordRole keyword_role(std::string_view k) {
    static constexpr std::array<std::string_view, 12> kSub = {"if",
                                                              "not",
                                                              "then",
                                                              "else",
                                                              "items",
                                                              "contains",
                                                              "propertyNames",
                                                              "contentSchema",
                                                              "additionalItems",
                                                              "unevaluatedItems",
                                                              "additionalProperties",
                                                              "unevaluatedProperties"};
    static constexpr std::array<std::string_view, 5> kMap = {"$defs", "properties", "definitions",
                                                             "dependentSchemas", "patternProperties"};
    static constexpr std::array<std::string_view, 4> kArr = {"allOf", "anyOf", "oneOf", "prefixItems"};
    if (contains(kSub, k))
        return KeywordRole::Subschema;
    if (contains(kMap, k))
        return KeywordRole::SchemaMap;
    if (contains(kArr, k))
        return KeywordRole::SchemaArray;
    return KeywordRole::Plain;
}

bool is_droppable(std::string_view k) {
    static constexpr std::array<std::string_view, 6> kLoadBearing = {"type",     "enum",       "items",
                                                                     "required", "properties", "description"};
    return !contains(kLoadBearing, k);
}

}  // namespace keyword

namespace dialect {

json walk(const json& value, const DialectSpec& d, const LearnedQuirks& learned) {
    return walk_at(value, d, learned, 0);
}

json flatten_all_combiners(const json& value) {
    return flatten_at(value, 0);
}

// Drops required names that the object's own properties do not define, along with entries that are
// not strings. It acts only when both members are present and well formed: without "properties"
// there is nothing to check against, so the list stays. A list left with no names is removed
// altogether.
void prune_dangling_required(json& object) {
    if (!object.is_object())
        return;
    auto props = object.find("properties");
    if (props == object.end() || !props->is_object())
        return;
    auto req = object.find("required");
    if (req == object.end() || !req->is_array())
        return;
    json kept = json::array();
    for (const auto& item : *req)
        if (item.is_string() && props->contains(item.get_ref<const std::string&>()))
            kept.push_back(item);
    if (kept.empty())
        object.erase("required");
    else
        object["required"] = std::move(kept);
}

// Shallow: when both sides have a member, the target's value stays whole and nothing inside it is
// merged. Callers therefore fold sources in order of precedence, strongest first.
void merge_all_of_branches(json& target, const json& source) {
    if (!target.is_object() || !source.is_object())
        return;
    for (const auto& [k, v] : source.items())
        if (!target.contains(k))
            target[k] = v;
}

// Takes the quirks as an argument rather than loading them, so the result depends on the three
// inputs alone. If a spec sets both combiner flags, flattening wins.
json apply_with_quirks(const json& schema, const DialectSpec& d, const LearnedQuirks& learned) {
    json w = walk(schema, d, learned);
    if (d.flatten_combiners)
        w = flatten_all_combiners(w);
    else if (d.merge_root_combiners && w.is_object())
        merge_root_combiners(w);
    if (d.ensure_object_properties) {
        // Replaces a schema such as true, or one whose keywords were all dropped, with an object
        // that takes no named arguments.
        if (!w.is_object() || w.empty())
            w = json{{"type", "object"}, {"properties", json::object()}};
    }
    return w;
}

}  // namespace dialect

// The quirks are asked for on each call, so a construct learned from one failed request is already
// stripped for the next.
json normalize(const json& schema, const DialectSpec& d) {
    return dialect::apply_with_quirks(schema, d, quirks::learned_for(d.name));
}

namespace schema_dialect_map {

// The names put into a spec are literals and its lists are static arrays, never views of the id,
// so a spec may outlive the argument. Aliases share one name and with it one set of learned
// quirks: "google" and "google-vertex" both use "gemini".
std::optional<DialectSpec> spec_for(std::string_view id) {
    if (id == "openai")
        return openai_like("openai");
    if (id == "azure")
        return openai_like("azure");
    if (id == "copilot" || id == "github-copilot")
        return openai_like("github-copilot");
    if (id == "cohere")
        return openai_like("cohere");
    if (id == "openrouter" || id == "anthropic") {
        DialectSpec d{id == "openrouter" ? "openrouter" : "anthropic",
                      id == "openrouter" ? std::span<const std::string_view>(kWide)
                                         : std::span<const std::string_view>(kFull),
                      {}};
        d.merge_root_combiners = true;
        d.ensure_object_properties = true;
        return d;
    }
    if (id == "bedrock" || id == "amazon-bedrock") {
        DialectSpec d{"bedrock", kWide, {}};
        d.prune_required = true;
        d.one_of_as_any_of = true;
        return d;
    }
    if (id == "google" || id == "gemini" || id == "google-vertex") {
        DialectSpec d{"gemini", kNarrow, {}};
        d.merge_root_combiners = true;
        d.prune_required = true;
        d.const_to_enum = true;
        d.one_of_as_any_of = true;
        return d;
    }
    if (id == "antigravity") {
        DialectSpec d{"antigravity-bridge", kNarrow, {}};
        // Every combiner goes, not just the root's, so merge_root_combiners is not needed here.
        d.flatten_combiners = true;
        d.ensure_object_properties = true;
        d.prune_required = true;
        d.const_to_enum = true;
        d.one_of_as_any_of = true;
        return d;
    }
    return std::nullopt;
}

std::vector<core::ToolDefinition> filter_tools(std::string_view provider_id,
                                               const std::vector<core::ToolDefinition>& tools) {
    auto spec = spec_for(provider_id);
    if (!spec)
        return tools;
    std::vector<core::ToolDefinition> out;
    out.reserve(tools.size());
    for (const auto& tool : tools)
        out.push_back({tool.name, tool.description, normalize(tool.input_schema, *spec)});
    return out;
}

}  // namespace schema_dialect_map

}  // namespace ostrel::schema_dialect
