// Test-only: a manifest signer with an Ed25519 key made at test time, and builders of manifest documents and
// their envelopes, for the tests of the update manifest, the update check and the upgrade pipeline.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/ids.hpp"
#include "base/time.hpp"

namespace tolm::runtime::manifest_test {

class ManifestSigner {
  public:
    ManifestSigner() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {
        if (!key_)
            throw std::runtime_error("Ed25519 key generation failed");
        std::vector<std::uint8_t> pub(32);
        std::size_t len = pub.size();
        if (EVP_PKEY_get_raw_public_key(key_.get(), pub.data(), &len) != 1 || len != 32) {
            throw std::runtime_error("no raw public key");
        }
        public_hex_ = base::hex_encode(pub);
    }

    const std::string& public_hex() const { return public_hex_; }
    // The trusted-key text entry for this key.
    std::string key_entry(const std::string& id) const { return id + "=" + public_hex_; }

    // The raw 64-byte signature.
    std::string sign(const std::string& bytes) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        std::string sig(64, '\0');
        std::size_t sig_len = sig.size();
        if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
            EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &sig_len,
                           reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1) {
            throw std::runtime_error("signing failed");
        }
        sig.resize(sig_len);
        return sig;
    }

    // An envelope around `payload`, signed with this key.
    std::string envelope(const std::string& payload, const std::string& key_id = "main") const {
        return nlohmann::json{{"key_id", key_id},
                              {"payload", base::base64::encode(payload)},
                              {"sig", base::base64::encode(sign(payload))}}
            .dump();
    }

  private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
    std::string public_hex_;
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
