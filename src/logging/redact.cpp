#include "src/logging/redact.hpp"

#include <fmt/format.h>

#include <array>

#include "base/utf8.hpp"

namespace tolm::logging {
namespace {

constexpr std::string_view kMask = "***";
constexpr std::size_t kDepthLimit = 7;
constexpr std::size_t kMaxChars = 48;
constexpr std::size_t kKeptChars = 40;

bool is_token_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '/' || c == '=' || c == '_';
}

bool looks_secret(std::string_view run) {
    if (run.size() >= 3 && run.starts_with("sk-"))
        return true;
    if (run.size() < 16)
        return false;
    bool lower = false, upper = false, digit = false;
    for (char c : run) {
        lower |= c >= 'a' && c <= 'z';
        upper |= c >= 'A' && c <= 'Z';
        digit |= c >= '0' && c <= '9';
    }
    return int{lower} + int{upper} + int{digit} >= 2;
}

std::string mask_runs(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_token_char(text[i])) {
            out.push_back(text[i++]);
            continue;
        }
        const std::size_t start = i;
        while (i < text.size() && is_token_char(text[i]))
            ++i;
        const std::string_view run = text.substr(start, i - start);
        out.append(looks_secret(run) ? kMask : run);
    }
    return out;
}

// The user information sits between "://" and the last "@" before the next "/" (or the end of the text).
std::string mask_user_info(std::string_view text) {
    constexpr std::string_view kSep = "://";
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        const std::size_t sep = text.find(kSep, pos);
        if (sep == std::string_view::npos)
            break;
        const std::size_t auth_start = sep + kSep.size();
        const std::size_t slash = text.find('/', auth_start);
        const std::string_view authority = text.substr(
            auth_start, slash == std::string_view::npos ? std::string_view::npos : slash - auth_start);
        out.append(text.substr(pos, auth_start - pos));
        const std::size_t at = authority.rfind('@');
        if (at == std::string_view::npos) {
            pos = auth_start;
            continue;
        }
        out.append(kMask);
        pos = auth_start + at;  // from the "@" on
    }
    out.append(text.substr(pos));
    return out;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool is_credential_key(const std::string& lower) {
    static constexpr std::array<std::string_view, 7> kWords = {
        "key", "password", "passwd", "secret", "token", "credential", "authorization"};
    for (auto w : kWords) {
        if (lower.find(w) != std::string::npos)
            return true;
    }
    return false;
}

bool is_content_key(const std::string& lower) {
    static constexpr std::array<std::string_view, 5> kWords = {"text", "prompt", "content", "message",
                                                               "categories"};
    const std::string_view key = lower;
    for (auto w : kWords) {
        if (key == w)
            return true;
        if (key.size() > w.size() && key.ends_with(w) && key[key.size() - w.size() - 1] == '_')
            return true;
    }
    return false;
}

}  // namespace

std::string mask_secret_like(std::string_view text) {
    return mask_user_info(mask_runs(text));
}

std::string truncate_for_log(std::string_view text) {
    std::string masked = mask_secret_like(text);
    const std::size_t count = base::utf8::count(masked);
    if (count <= kMaxChars)
        return masked;
    return fmt::format("{}…（共 {} 字）", base::utf8::truncate(masked, kKeptChars), count);
}

nlohmann::json redact_json_at(const nlohmann::json& value, std::size_t depth) {
    if (depth >= kDepthLimit)
        return "…";
    if (value.is_string())
        return truncate_for_log(value.get_ref<const std::string&>());
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& item : value)
            out.push_back(redact_json_at(item, depth + 1));
        return out;
    }
    if (value.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [key, member] : value.items()) {
            const std::string lower = ascii_lower(key);
            if (is_credential_key(lower)) {
                out[key] = kMask;
            } else if (is_content_key(lower) && member.is_string()) {
                out[key] =
                    fmt::format("「共 {} 字」", base::utf8::count(member.get_ref<const std::string&>()));
            } else {
                out[key] = redact_json_at(member, depth + 1);
            }
        }
        return out;
    }
    return value;
}

}  // namespace tolm::logging
