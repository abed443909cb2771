// Minisign signatures on Ed25519: the public key document (an untrusted comment line and the key line) and
// the signature document (untrusted comment, signature line, trusted comment, global signature). Both the
// plain form ("Ed", the whole message signed) and the prehashed form ("ED", its BLAKE2b-512 digest signed)
// verify; the key ids must match and the global signature must cover the trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tolm::updater::minisign {

enum class SignatureErrorKind {
    key_base64,        // the configured key is not base64
    key_not_utf8,      // its decoded text is not UTF-8
    key_format,        // not a minisign public key document
    signature_base64,  // the signature text is not base64
    signature_not_utf8,
    signature_format,  // not a minisign signature document
    unsupported_algorithm,
    key_id_mismatch,  // signed by another key
    invalid_signature,
    invalid_trusted_comment,  // the global signature does not cover the trusted comment
};

struct SignatureError {
    SignatureErrorKind kind = SignatureErrorKind::invalid_signature;
    std::string detail;
    std::string message() const;
};

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;  // "ED": the signature covers the message's BLAKE2b-512 digest
    std::array<std::uint8_t, 8> key_id{};
    std::string signature;  // 64 bytes
    std::string trusted_comment;
    std::string global_signature;  // 64 bytes, over signature + trusted comment
};

// The key document's text (its two lines).
base::Result<PublicKey, SignatureError> parse_public_key(std::string_view document);
// The signature document's text (its four lines).
base::Result<Signature, SignatureError> parse_signature(std::string_view document);

// The checks on the parsed forms.
base::Result<void, SignatureError> verify(const PublicKey& key, const Signature& signature,
                                          std::string_view message);

// The forms the updater settings and the feed carry: each document as standard base64 of its text.
base::Result<void, SignatureError> verify_encoded(std::string_view public_key_base64,
                                                  std::string_view signature_base64,
                                                  std::string_view message);

}  // namespace tolm::updater::minisign
