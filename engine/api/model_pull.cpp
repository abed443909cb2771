/*
 * Reads single values, lists and maps from the pull reader into plain C++ values and words the
 * errors for a wrong kind. The readers work on the next unread value, so they look at its kind or
 * let the reader refuse it before they consume it. The fail functions do not return, which is why
 * no reader has an else branch after calling one.
 */
#include "engine/api/model_pull.hpp"

#include <fmt/format.h>

#include <limits>

#include "base/json_pull.hpp"
#include "base/json_record.hpp"
#include "engine/core/base_names.hpp"

namespace ostrel::api::pull {

using tolm::base::JsonEcho;

namespace {

// The value just read, as the record readers' messages show it. Catalogue files are not secret, but a
// cache file is the user's: texts are not echoed.
JsonNode as_node(const nlohmann::json& value) {
    return JsonNode::from_value(value);
}

}  // namespace

void fail(Pull& p, std::string message) {
    tolm::base::json_reader_fail(p.r, std::move(message));
}

void fail_invalid_type(Pull& p, std::string_view expected) {
    // Takes the offending value to name its kind, so callers must not have consumed it yet.
    nlohmann::json found = p.r.value();
    fail(p, tolm::base::json_invalid_type(as_node(found), expected, JsonEcho::NoText).message);
}

void fail_duplicate(Pull& p, std::string_view key) {
    fail(p, fmt::format("duplicate field `{}`", key));
}

void fail_missing(Pull& p, std::string_view key) {
    fail(p, fmt::format("missing field `{}`", key));
}

void fail_length(Pull& p, std::size_t count, std::string_view expected) {
    fail(p, fmt::format("invalid length {}, expected {}", count, expected));
}

bool take_null(Pull& p) {
    if (p.r.peek() != JsonReader::Type::Null)
        return false;
    p.r.skip();
    return true;
}

void read_string(Pull& p, std::string& out) {
    if (!p.r.read_string(out))
        fail_invalid_type(p, "a string");
}

void read_bool(Pull& p, bool& out) {
    // Peeks first because value() consumes, and the failure path needs the value still unread.
    if (p.r.peek() != JsonReader::Type::Bool)
        fail_invalid_type(p, "a boolean");
    out = p.r.value().get<bool>();
}

void read_f64(Pull& p, double& out) {
    if (p.r.peek() != JsonReader::Type::Number)
        fail_invalid_type(p, "f64");
    out = p.r.value().get<double>();
}

void read_u64(Pull& p, std::uint64_t& out) {
    if (p.r.peek() != JsonReader::Type::Number)
        fail_invalid_type(p, "u64");
    nlohmann::json v = p.r.value();
    if (v.is_number_unsigned()) {
        out = v.get<std::uint64_t>();
        return;
    }
    // 5 was accepted above; -5 is an integer out of range, so it is an invalid value, while 1.5 is
    // an invalid type.
    if (v.is_number_integer())
        fail(p, tolm::base::json_invalid_value(as_node(v), "u64", JsonEcho::NoText).message);
    fail(p, tolm::base::json_invalid_type(as_node(v), "u64", JsonEcho::NoText).message);
}

void read_json_value(Pull& p, nlohmann::json& out) {
    out = p.r.value();
}

void read_string_list(Pull& p, std::vector<std::string>& out) {
    out.clear();
    // The new element is added before it is read, so a failure leaves a partly filled list.
    read_list(p, [&] { read_string(p, out.emplace_back()); });
}

void read_json_map(Pull& p, std::map<std::string, nlohmann::json>& out) {
    out.clear();
    // A repeated key overwrites the earlier value, so the last one wins.
    read_map(p, [&](const std::string& key) { out[key] = p.r.value(); });
}

void read_string_map(Pull& p, std::map<std::string, std::string>& out) {
    out.clear();
    read_map(p, [&](const std::string& key) { read_string(p, out[key]); });
}

}  // namespace ostrel::api::pull
