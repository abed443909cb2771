// A certificate authority made at test time: a CA key and certificate plus a server certificate signed by it,
// written as PEM files into a private temporary directory that disappears with the object. Nothing here is
// ever committed; every run makes fresh keys.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_home.hpp"

namespace tolm::testing {

class TestCa {
  public:
    // `server_names` become the server certificate's subject alternative names: IP literals as IP entries,
    // everything else as DNS names.
    explicit TestCa(std::vector<std::string> server_names = {"localhost", "127.0.0.1", "::1"});
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    // The CA certificate, to give a client as its trusted CA file.
    const std::filesystem::path& ca_file() const { return ca_file_; }
    // The server certificate and its private key, for a TLS server.
    const std::filesystem::path& cert_file() const { return cert_file_; }
    const std::filesystem::path& key_file() const { return key_file_; }
    // The CA certificate as PEM text.
    std::string ca_pem() const;
    // SHA-256 of the server certificate's DER form (what a client pins).
    const std::array<std::uint8_t, 32>& leaf_sha256() const { return leaf_sha256_; }

  private:
    TempDir dir_;
    std::filesystem::path ca_file_;
    std::filesystem::path cert_file_;
    std::filesystem::path key_file_;
    std::array<std::uint8_t, 32> leaf_sha256_{};
};

}  // namespace tolm::testing
