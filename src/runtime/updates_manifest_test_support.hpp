// Test-only: a manifest signer with an Ed25519 key made at test time, and builders of manifest documents and
// their envelopes, for the tests of the update manifest, the update check and the upgrade pipeline.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/time.hpp"
#include "testing/ed25519_key.hpp"

namespace tolm::runtime::manifest_test {

class ManifestSigner {
  public:
    const std::string& public_hex() const { return key_.public_hex(); }
    // The trusted-key text entry for this key.
    std::string key_entry(const std::string& id) const { return id + "=" + public_hex(); }

    // The raw 64-byte signature.
    std::string sign(const std::string& bytes) const { return key_.sign(bytes); }

    // An envelope around `payload`, signed with this key.
    std::string envelope(const std::string& payload, const std::string& key_id = "main") const {
        return nlohmann::json{{"key_id", key_id},
                              {"payload", base::base64::encode(payload)},
                              {"sig", base::base64::encode(sign(payload))}}
            .dump();
    }

  private:
    testing::Ed25519Key key_;
};

// A release entry for the host pair with a well-formed address.
inline nlohmann::json release(const std::string& version, const std::string& url = "",
                              const std::string& platform = "linux", const std::string& arch = "x86_64") {
    return nlohmann::json{
        {"version", version},
        {"platform", platform},
        {"arch", arch},
        {"url", url.empty() ? "https://updates.example/sing-box-" + version + ".tar.gz" : url},
        {"sha256", std::string(64, 'a')},
        {"size", 1024}};
}

// A schema-1 manifest generated at `generated_ms`, as text.
inline std::string manifest(const nlohmann::json& releases, std::int64_t generated_ms = base::now_ms()) {
    return nlohmann::json{{"schema", 1},
                          {"channel", "stable"},
                          {"generated_at", base::format_rfc3339(generated_ms)},
                          {"releases", releases}}
        .dump();
}

}  // namespace tolm::runtime::manifest_test
