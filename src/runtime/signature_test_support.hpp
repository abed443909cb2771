// Test-only: Ed25519 keys made at test time and detached signatures written the way the build signs the
// shipped sing-box, so that tests never depend on a key that lives outside the test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/fs.hpp"
#include "testing/ed25519_key.hpp"

namespace tolm::runtime::signing_test {

class TestSigningKey {
  public:
    // The 64 hex digits of the public key, as the trusted-key list writes them.
    const std::string& public_hex() const { return key_.public_hex(); }

    // The detached signature text: standard base64 of the raw signature.
    std::string sign_bytes(const std::string& bytes) const { return base::base64::encode(key_.sign(bytes)); }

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
    testing::Ed25519Key key_;
};

// Writes an executable shell script (mode 0755).
inline void write_script(const std::filesystem::path& path, const std::string& body) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(path, std::filesystem::perms(0755));
}

}  // namespace tolm::runtime::signing_test
