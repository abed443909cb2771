// An Ed25519 key made at test time, for tests of everything we verify with a trusted public key (signed
// executables, signed update manifests): no key ever lives outside a test run.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tolm::testing {

class Ed25519Key {
  public:
    Ed25519Key();
    ~Ed25519Key();
    Ed25519Key(const Ed25519Key&) = delete;
    Ed25519Key& operator=(const Ed25519Key&) = delete;

    // The raw 32-byte public key as 64 lower-case hex digits, as trusted-key lists write it.
    const std::string& public_hex() const { return public_hex_; }
    // The raw 64-byte signature of `bytes`.
    std::string sign(std::string_view bytes) const;

  private:
    struct Key;
    std::unique_ptr<Key> key_;
    std::string public_hex_;
};

}  // namespace tolm::testing
