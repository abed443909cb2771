// The signed proxy-core update manifest: the envelope {"payload", "sig", "key_id"} around the manifest
// document, the trusted Ed25519 keys, the verification that accepts a manifest only when its signature,
// schema, age, minimum application version and every download address hold, and the address check that every
// download must pass. Pure functions of their inputs and the clock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.hpp"
#include "base/json.hpp"
#include "src/runtime/updates_jobs.hpp"

namespace tolm::runtime {

// The application's own version, compared with a manifest's "min_app_version" and sent in the user agent.
inline constexpr const char* APP_VERSION = "1.1.5";

struct ManifestEnvelope {
    std::string payload;  // standard base64 of the manifest document
    std::string sig;      // standard base64 of the 64-byte Ed25519 signature over the decoded payload
    std::string key_id;
};

struct UpdateRelease {
    std::string version;
    std::string platform;
    std::string arch;
    std::string url;
    std::string sha256;
    std::optional<std::uint64_t> size;  // only a positive JSON integer counts
    std::optional<std::string> format;
    bool yanked = false;
};

struct UpdateManifest {
    std::uint32_t schema = 0;
    std::string channel;
    std::vector<UpdateRelease> releases;
    std::string generated_at;
    std::optional<std::string> min_app_version;
};

struct VerifiedManifest {
    UpdateManifest manifest;
    ManifestEnvelope envelope;
    std::string bytes;  // the envelope exactly as received
};

struct TrustedKey {
    std::string id;
    std::array<std::uint8_t, 32> key{};  // raw Ed25519 public key
};

// "id=<64 hex digits>" entries separated by commas; malformed entries are skipped, so this never fails.
std::vector<TrustedKey> parse_keys(std::string_view text);

// The trusted-key text the application was built with (empty unless the build set one, which makes every
// manifest fail verification).
const char* built_in_update_keys();

// Checks an envelope against `keys` (the first entry with a matching id is used) and the application version
// `app_version`, measuring the manifest's age against `now_ms`.
UpdateResult<VerifiedManifest> verify_envelope(std::string_view bytes, const std::vector<TrustedKey>& keys,
                                               std::int64_t now_ms,
                                               std::string_view app_version = APP_VERSION);
// The same at the current time.
UpdateResult<VerifiedManifest> verify_envelope(std::string_view bytes, const std::vector<TrustedKey>& keys);

// An absolute https address without user name or password.
UpdateResult<base::Url> checked_url(std::string_view text);

// Parsers of the two documents; errors are the JSON reader's texts.
base::Result<ManifestEnvelope, base::JsonError> parse_envelope(std::string_view text);
base::Result<UpdateManifest, base::JsonError> parse_update_manifest(std::string_view text);

}  // namespace tolm::runtime
