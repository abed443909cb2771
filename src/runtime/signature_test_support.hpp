// Test-only: Ed25519 keys made at test time and detached signatures written the way the build signs the
// shipped sing-box, so that tests never depend on a key that lives outside the test.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/ids.hpp"
#include "base/paths.hpp"

namespace tolm::runtime::signing_test {

class TestSigningKey {
  public:
    TestSigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {
        if (!key_)
            throw std::runtime_error("Ed25519 key generation failed");
        std::vector<std::uint8_t> pub(32);
        std::size_t len = pub.size();
        if (EVP_PKEY_get_raw_public_key(key_.get(), pub.data(), &len) != 1 || len != 32)
            throw std::runtime_error("no raw public key");
        public_hex_ = base::hex_encode(pub);
    }

    // The 64 hex digits of the public key, as the trusted-key list writes them.
    const std::string& public_hex() const { return public_hex_; }

    std::string sign_bytes(const std::string& bytes) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        std::vector<std::uint8_t> sig(64);
        std::size_t sig_len = sig.size();
        if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
            EVP_DigestSign(ctx.get(), sig.data(), &sig_len,
                           reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1)
            throw std::runtime_error("signing failed");
        return base::base64::encode(std::span<const std::uint8_t>(sig.data(), sig_len));
    }

    // Writes "<file>.sig" for the file's current bytes.
    void sign_file(const std::filesystem::path& file) const {
        auto bytes = base::read_file(file);
        if (!bytes)
            throw std::runtime_error("cannot read " + file.string());
        std::filesystem::path sig = file;
        sig += ".sig";
        std::ofstream(sig, std::ios::binary | std::ios::trunc) << sign_bytes(*bytes);
    }

  private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
    std::string public_hex_;
};

// Writes an executable shell script (mode 0755).
inline void write_script(const std::filesystem::path& path, const std::string& body) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(path, std::filesystem::perms(0755));
}

}  // namespace tolm::runtime::signing_test
