/*
 * Chooses which control plane origin the program talks to and which domain suffixes belong to it.
 * The decision sits in resolve, which takes flags and optional strings as arguments, while current
 * feeds it the process environment. The suffix list is then derived from the chosen base URL.
 * Nothing is cached, so each call reads the environment again.
 */
#include "src/control_plane/env.hpp"

#include <cstdlib>

#include "base/http.hpp"
#include "base/utf8.hpp"

namespace tolm::control_plane::env {
namespace {

// A value that is not valid UTF-8 counts as unset.
std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !base::utf8::is_valid(value))
        return std::nullopt;
    return std::string(value);
}

bool holds_whitespace(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const auto step = base::utf8::decode_at(text, pos);
        if (base::utf8::is_whitespace(step.scalar))
            return true;
        pos += step.length;
    }
    return false;
}

}  // namespace

std::string_view debug_text(ControlPlaneEnv env) {
    return env == ControlPlaneEnv::Dev ? "Dev" : "Prod";
}

std::string_view production_origin() {
    return "https://" TOLM_CONTROL_PLANE_HOST;
}

std::string_view development_origin() {
    return "https://" TOLM_CONTROL_PLANE_DEV_HOST;
}

std::string_view control_domain() {
    return TOLM_CONTROL_PLANE_HOST;
}

Environment resolve(bool allow_override, bool dev_default, const std::optional<std::string>& env_value,
                    const std::optional<std::string>& url_value) {
    bool production = false;
    if (env_value)
        production = base::utf8::to_ascii_lower(base::utf8::trim(*env_value)) == "production";
    // With both flags false this is true whatever env_value holds; with dev_default alone, "
    // Production " still gives Prod and an unset value gives Dev.
    const bool prod = production || (!allow_override && !dev_default);
    Environment out{std::string(prod ? production_origin() : development_origin()),
                    prod ? ControlPlaneEnv::Prod : ControlPlaneEnv::Dev};
    if (allow_override && url_value) {
        const std::string_view url = base::utf8::trim(*url_value);
        constexpr std::string_view kScheme = "https://";
        if (url.size() > kScheme.size() && url.starts_with(kScheme) &&
            !holds_whitespace(url.substr(kScheme.size())))
            out.base_url = std::string(url);
    }
    return out;
}

Environment current() {
    return resolve(false, false, variable("TOLM_CONTROL_PLANE_ENV"), variable("TOLM_CONTROL_PLANE_URL"));
}

std::vector<std::string> control_domain_suffixes() {
    return domain_suffixes_of(current().base_url);
}

std::vector<std::string> domain_suffixes_of(std::string_view base_url) {
    std::vector<std::string> out;
    const std::string domain(control_domain());
    if (auto url = base::parse_url(base_url); url && !url->host.empty()) {
        const std::string host = base::utf8::to_ascii_lower(url->host);
        // The added dot makes only true subdomains count as covered, so a host merely ending in
        // the same letters gets its own entry.
        if (host != domain && !host.ends_with("." + domain))
            out.push_back(host);
    }
    out.push_back(domain);
    return out;
}

}  // namespace tolm::control_plane::env
