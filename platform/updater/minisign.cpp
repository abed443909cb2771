/*
 * Checks a minisign signature over a message, starting from a public key and a signature that are
 * each a whole text document wrapped in base64. verify_encoded unwraps and parses the key, then
 * the signature, and hands both to verify; the first error ends the run and keeps its own kind.
 * verify compares the key ids, then checks the signature over the message, then the global
 * signature that covers the trusted comment. No state is shared between calls, and the message is
 * not read until both documents have parsed.
 */
#include "platform/updater/minisign.hpp"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "base/base64.hpp"
#include "base/hash.hpp"
#include "base/lines.hpp"
#include "base/utf8.hpp"

namespace tolm::updater::minisign {

namespace {

// The trailing space is part of both prefixes: a comment line without it is refused, and the
// length of kTrusted is also where the trusted comment's text begins.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// Two bytes of algorithm, eight of key id, then the 32-byte key, 42 in all. A signature line has
// the same head with 64 bytes after it, 74 in all. The offsets 2 and 10 in the parsers follow from
// this layout.
constexpr std::size_t kKeyLineBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureLineBytes = 2 + 8 + 64;

SignatureError error(SignatureErrorKind kind, std::string detail = {}) {
    return SignatureError{kind, std::move(detail)};
}

// Insists on the exact decoded size, which is what lets the parsers cut fields at fixed offsets
// without further checks. The text in `what` names the offending line in the error's detail.
base::Result<std::string, SignatureError> line_bytes(std::string_view line, std::size_t size,
                                                     SignatureErrorKind kind, std::string_view what) {
    auto bytes = base::base64::decode(line);
    if (!bytes)
        return base::err(error(kind, std::string(what) + ": " + bytes.error().message()));
    if (bytes->size() != size)
        return base::err(error(kind, std::string(what) + ": " + std::to_string(bytes->size()) + " bytes"));
    return *bytes;
}

// The caller must pass at least N bytes, as the length is not checked here.
template <std::size_t N>
std::array<std::uint8_t, N> array_of(std::string_view bytes) {
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i)
        out[i] = static_cast<std::uint8_t>(bytes[i]);
    return out;
}

// Returns the digest as raw bytes, not as hex, because that is the form the signature is checked
// against. The context is freed on each way out by its unique_ptr, and any failing step gives
// nothing instead of a partial digest.
std::optional<std::string> blake2b512(std::string_view message) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), message.data(), message.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1)
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(digest), size);
}

// The decoded text of one base64 document.
base::Result<std::string, SignatureError> document_text(std::string_view encoded, SignatureErrorKind base64,
                                                        SignatureErrorKind utf8) {
    // The outer wrapping is read leniently: its ends are trimmed and the padding may be left out.
    auto text = base::base64::decode(base::utf8::trim(encoded), base::base64::Alphabet::Standard,
                                     base::base64::Padding::Optional);
    if (!text)
        return base::err(error(base64, text.error().message()));
    if (!base::utf8::is_valid(*text))
        return base::err(error(utf8));
    return *text;
}

}  // namespace

// The kind picks the sentence and the detail follows in parentheses, as in "the public key is not
// a minisign public key (key line: 40 bytes)". A new kind needs a case here, or its sentence stays
// empty.
std::string SignatureError::message() const {
    std::string text;
    switch (kind) {
        case SignatureErrorKind::key_base64:
            text = "the public key is not valid base64";
            break;
        case SignatureErrorKind::key_not_utf8:
            text = "the public key is not UTF-8 text";
            break;
        case SignatureErrorKind::key_format:
            text = "the public key is not a minisign public key";
            break;
        case SignatureErrorKind::signature_base64:
            text = "the signature is not valid base64";
            break;
        case SignatureErrorKind::signature_not_utf8:
            text = "the signature is not UTF-8 text";
            break;
        case SignatureErrorKind::signature_format:
            text = "the signature is not a minisign signature";
            break;
        case SignatureErrorKind::unsupported_algorithm:
            text = "unsupported signature algorithm";
            break;
        case SignatureErrorKind::key_id_mismatch:
            text = "the package was signed with another key";
            break;
        case SignatureErrorKind::invalid_signature:
            text = "the signature does not match the package";
            break;
        case SignatureErrorKind::invalid_trusted_comment:
            text = "the signature's trusted comment has been altered";
            break;
    }
    return detail.empty() ? text : text + " (" + detail + ")";
}

base::Result<PublicKey, SignatureError> parse_public_key(std::string_view document) {
    const auto lines = base::lines_of(document);
    // The count is tested first so that the indexing after it stays within the list.
    if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
        return base::err(error(SignatureErrorKind::key_format, "two lines, the first an untrusted comment"));
    auto bytes = line_bytes(lines[1], kKeyLineBytes, SignatureErrorKind::key_format, "key line");
    if (!bytes)
        return base::err(bytes.error());
    // A key line is accepted only with "Ed"; whether the message is hashed first is told by the
    // signature's algorithm, not by the key.
    if (bytes->substr(0, 2) != "Ed")
        return base::err(error(SignatureErrorKind::unsupported_algorithm, "key " + bytes->substr(0, 2)));
    PublicKey key;
    key.key_id = array_of<8>(std::string_view(*bytes).substr(2, 8));
    key.key = array_of<32>(std::string_view(*bytes).substr(10, 32));
    return key;
}

base::Result<Signature, SignatureError> parse_signature(std::string_view document) {
    const auto lines = base::lines_of(document);
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return base::err(
            error(SignatureErrorKind::signature_format,
                  "four lines: untrusted comment, signature, trusted comment, global signature"));
    auto sig =
        line_bytes(lines[1], kSignatureLineBytes, SignatureErrorKind::signature_format, "signature line");
    if (!sig)
        return base::err(sig.error());
    // This line holds a bare 64-byte signature with no algorithm or key id in front.
    auto global = line_bytes(lines[3], 64, SignatureErrorKind::signature_format, "global signature line");
    if (!global)
        return base::err(global.error());
    Signature out;
    // The two names differ only in the case of the second letter, so the comparison must be exact:
    // "ED" signs the message's BLAKE2b-512 digest, "Ed" the message itself.
    const std::string algorithm = sig->substr(0, 2);
    if (algorithm == "ED")
        out.prehashed = true;
    else if (algorithm != "Ed")
        return base::err(error(SignatureErrorKind::unsupported_algorithm, algorithm));
    out.key_id = array_of<8>(std::string_view(*sig).substr(2, 8));
    out.signature = sig->substr(10);
    // The prefix is cut off because the global signature covers only the text after it; keeping it
    // would make verify refuse valid signatures.
    out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    out.global_signature = std::move(*global);
    return out;
}

base::Result<void, SignatureError> verify(const PublicKey& key, const Signature& signature,
                                          std::string_view message) {
    // The ids are plain bytes that anyone can copy, so a match proves nothing. The test gives a
    // clearer error for a wrong key before the signature checks decide.
    if (key.key_id != signature.key_id)
        return base::err(error(SignatureErrorKind::key_id_mismatch));
    // Declared outside the block because message is pointed at it below and must still be valid
    // when the signature is checked.
    std::string digest;
    if (signature.prehashed) {
        auto hashed = blake2b512(message);
        // A digest that cannot be computed counts as a failed signature, so verification does not
        // go on with the unhashed message.
        if (!hashed)
            return base::err(error(SignatureErrorKind::invalid_signature, "BLAKE2b-512 unavailable"));
        digest = std::move(*hashed);
        message = digest;
    }
    if (!base::ed25519_verify(key.key, signature.signature, message))
        return base::err(error(SignatureErrorKind::invalid_signature));
    // The signed data is the 64 raw signature bytes followed directly by the comment, in this
    // order and also for prehashed signatures. This ties the comment to this one signature, so a
    // comment taken from another signature by the same key fails here.
    if (!base::ed25519_verify(key.key, signature.global_signature,
                              signature.signature + signature.trusted_comment))
        return base::err(error(SignatureErrorKind::invalid_trusted_comment));
    return {};
}

base::Result<void, SignatureError> verify_encoded(std::string_view public_key_base64,
                                                  std::string_view signature_base64,
                                                  std::string_view message) {
    // The key is handled completely before the signature, so when both are broken the key's error
    // is the one reported.
    auto key_text =
        document_text(public_key_base64, SignatureErrorKind::key_base64, SignatureErrorKind::key_not_utf8);
    if (!key_text)
        return base::err(key_text.error());
    auto key = parse_public_key(*key_text);
    if (!key)
        return base::err(key.error());
    auto sig_text = document_text(signature_base64, SignatureErrorKind::signature_base64,
                                  SignatureErrorKind::signature_not_utf8);
    if (!sig_text)
        return base::err(sig_text.error());
    auto signature = parse_signature(*sig_text);
    if (!signature)
        return base::err(signature.error());
    return verify(*key, *signature, message);
}

}  // namespace tolm::updater::minisign
