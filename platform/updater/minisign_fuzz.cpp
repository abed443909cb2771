// The update package's signature check. A package, trusted comment and key made from the input verify in
// both forms (whole message and prehashed); with any one byte of the key document, the signature document,
// either of their base64 forms or the package changed, the check passes only if the key, the signature, the
// trusted comment and the package it reads are still the very ones signed (a changed untrusted comment
// changes none of them). Raw input as the two documents never passes.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "platform/updater/minisign.hpp"
#include "testing/fuzz_check.hpp"

namespace minisign = tolm::updater::minisign;
namespace base64 = tolm::base::base64;

using tolm::testing::fuzz_check;

namespace {

// A fixed key for signing what the check is handed; it signs nothing outside this program.
struct Signer {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
    std::string public_key;
    Signer() {
        std::array<unsigned char, 32> seed{};
        for (std::size_t i = 0; i < seed.size(); ++i)
            seed[i] = static_cast<unsigned char>(i * 7 + 1);
        key.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
        fuzz_check(key != nullptr);
        unsigned char pub[32];
        std::size_t n = sizeof pub;
        fuzz_check(EVP_PKEY_get_raw_public_key(key.get(), pub, &n) == 1);
        public_key.assign(reinterpret_cast<const char*>(pub), n);
    }
    std::string sign(std::string_view message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        unsigned char sig[64];
        std::size_t n = sizeof sig;
        fuzz_check(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1);
        fuzz_check(EVP_DigestSign(ctx.get(), sig, &n, reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size()) == 1);
        return std::string(reinterpret_cast<const char*>(sig), n);
    }
};

std::string blake2b512(std::string_view message) {
    unsigned char digest[64];
    unsigned int n = 0;
    fuzz_check(EVP_Digest(message.data(), message.size(), digest, &n, EVP_blake2b512(), nullptr) == 1);
    return std::string(reinterpret_cast<const char*>(digest), n);
}

constexpr std::string_view kKeyId = "\x11\x22\x33\x44\x55\x66\x77\x88";

// The document a base64 form carries, as the check reads it; nothing when it reads none.
std::optional<std::string> document(std::string_view encoded) {
    auto text = base64::decode(tolm::base::utf8::trim(encoded), base64::Alphabet::Standard,
                               base64::Padding::Optional);
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Signer signer;
    if (size < 5)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::uint8_t mode = data[0];
    const std::size_t at = static_cast<std::size_t>(data[1]) << 8 | data[2];
    const auto flip = static_cast<char>(data[3] == 0 ? 1 : data[3]);
    const std::string_view rest = input.substr(5);
    const std::size_t comment_length = std::min<std::size_t>(data[4] % 64, rest.size());
    // A trusted comment is one line of text.
    std::string trusted = tolm::base::utf8::lossy(rest.substr(0, comment_length));
    for (char& c : trusted)
        if (c == '\n' || c == '\r')
            c = ' ';
    std::string message(rest.substr(comment_length));

    // Raw input as the documents: nothing the fixed key did not sign passes.
    const auto half = input.size() / 2;
    fuzz_check(!minisign::verify_encoded(input.substr(0, half), input.substr(half), message));
    (void)minisign::parse_public_key(input);
    (void)minisign::parse_signature(input);

    const bool prehashed = mode & 1;
    const std::string signature = signer.sign(prehashed ? blake2b512(message) : message);
    const std::string global = signer.sign(signature + trusted);
    const std::string key_doc = "untrusted comment: minisign public key 8877665544332211\n" +
                                base64::encode("Ed" + std::string(kKeyId) + signer.public_key) + "\n";
    const std::string sig_doc =
        "untrusted comment: signature from minisign secret key\n" +
        base64::encode(std::string(prehashed ? "ED" : "Ed") + std::string(kKeyId) + signature) +
        "\ntrusted comment: " + trusted + "\n" + base64::encode(global) + "\n";
    std::string key64 = base64::encode(key_doc), sig64 = base64::encode(sig_doc);
    fuzz_check(minisign::verify_encoded(key64, sig64, message).ok());

    switch ((mode >> 1) % 5) {
        case 0: {
            std::string doc = key_doc;
            doc[at % doc.size()] ^= flip;
            key64 = base64::encode(doc);
            break;
        }
        case 1: {
            std::string doc = sig_doc;
            doc[at % doc.size()] ^= flip;
            sig64 = base64::encode(doc);
            break;
        }
        case 2:
            key64[at % key64.size()] ^= flip;
            break;
        case 3:
            sig64[at % sig64.size()] ^= flip;
            break;
        default:
            if (message.empty())
                return 0;
            message[at % message.size()] ^= flip;
    }
    if (!minisign::verify_encoded(key64, sig64, message))
        return 0;
    const auto key = minisign::parse_public_key(document(key64).value_or(""));
    const auto sig = minisign::parse_signature(document(sig64).value_or(""));
    fuzz_check(key && sig);
    fuzz_check(std::string(key->key.begin(), key->key.end()) == signer.public_key);
    fuzz_check(sig->signature == signature && sig->global_signature == global &&
               sig->trusted_comment == trusted);
    fuzz_check(message == std::string(rest.substr(comment_length)));
    return 0;
}
