// The core's own ciphers on the published test vectors, read from Debian's python3-cryptography-vectors
// (scripts/setup installs it): NIST's GCM vectors (SP 800-38D) of a 96-bit nonce, no associated data and a
// whole tag, for encryption and for decryption, forged tags included; RFC 3686's counter-mode vectors; and
// RFC 8439's ChaCha20 keystream, Poly1305 and ChaCha20-Poly1305 vectors. The core's AEAD takes no associated
// data, and RFC 8439's AEAD vectors all carry some: their ciphertext is the core's, and their tag is checked
// through the core's keystream and Poly1305 put together as the RFC puts them, which for no associated data
// is the core's own tag.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/proxy-core/crypto/aes.hpp"
#include "platform/proxy-core/crypto/chacha_poly.hpp"

namespace tolm::proxycore::crypto::vector_files {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

const fs::path kVectors = "/usr/lib/python3/dist-packages/cryptography_vectors";

Bytes bytes_of(std::string_view value);

// One record of a vector file: its fields by upper-case name, the "[NAME = value]" settings of its
// section, and whether it says FAIL.
struct Vector {
    std::map<std::string, std::string> fields;
    std::map<std::string, std::string> section;
    bool fail = false;

    bool has(const std::string& name) const { return fields.contains(name); }
    const std::string& text(const std::string& name) const { return fields.at(name); }
    // A quoted value as its text, any other as hex.
    Bytes operator[](const std::string& name) const { return bytes_of(text(name)); }
};

std::string upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

Bytes bytes_of(std::string_view value) {
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        return Bytes(value.begin() + 1, value.end() - 1);
    Bytes out;
    for (std::size_t i = 0; i + 1 < value.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(value.substr(i, 2)), nullptr, 16)));
    return out;
}

std::vector<Vector> read_vectors(const fs::path& relative) {
    const fs::path path = kVectors / relative;
    std::ifstream file(path);
    EXPECT_TRUE(file) << path << " is missing: scripts/setup installs python3-cryptography-vectors";
    std::vector<Vector> out;
    Vector current;
    const auto flush = [&] {
        if (!current.fields.empty())
            out.push_back(current);
        current.fields.clear();
        current.fail = false;
    };
    for (std::string raw; std::getline(file, raw);) {
        const std::string_view line = trimmed(raw);
        if (line.empty()) {
            flush();
        } else if (line.front() == '#') {
            continue;
        } else if (line.front() == '[' && line.back() == ']') {
            flush();
            const std::string_view inner = line.substr(1, line.size() - 2);
            if (const auto eq = inner.find('='); eq != std::string_view::npos)
                current.section[upper(trimmed(inner.substr(0, eq)))] = trimmed(inner.substr(eq + 1));
        } else if (line == "FAIL") {
            current.fail = true;
        } else if (const auto eq = line.find('='); eq != std::string_view::npos) {
            current.fields[upper(trimmed(line.substr(0, eq)))] = trimmed(line.substr(eq + 1));
        }
    }
    flush();
    return out;
}

std::span<const std::uint8_t, 32> key32(const Bytes& key) {
    return std::span<const std::uint8_t, 32>(key.data(), 32);
}

TEST(PublishedVectors, AesGcmOfNist) {
    if (!aes_instructions())
        GTEST_SKIP() << "this processor has no AES instructions";
    std::size_t sealed = 0, opened = 0, refused = 0;
    for (const char* size : {"128", "192", "256"}) {
        for (const std::string kind : {"gcmEncryptExtIV", "gcmDecrypt"}) {
            for (const Vector& v : read_vectors(fs::path("ciphers/AES/GCM") / (kind + size + ".rsp"))) {
                if (v.section.at("IVLEN") != "96" || v.section.at("AADLEN") != "0" ||
                    v.section.at("TAGLEN") != "128")
                    continue;
                const Bytes key = v["KEY"], iv = v["IV"], tag_want = v["TAG"];
                const AesGcm gcm(key);
                const Bytes ct = v["CT"];
                const std::string where =
                    kind + size + " count " + v.text("COUNT") + " of " + v.section.at("PTLEN");
                Bytes out(ct.size(), 0xa5);
                const bool ok = gcm.open(iv.data(), ct.data(), ct.size(), tag_want.data(), out.data());
                ASSERT_EQ(ok, !v.fail) << where;
                if (!ok) {
                    EXPECT_EQ(out, Bytes(ct.size(), 0));
                    ++refused;
                    continue;
                }
                ASSERT_EQ(out, v["PT"]) << where;
                ++opened;
                const Bytes plain = v["PT"];
                Bytes again(ct.size());
                std::array<std::uint8_t, 16> tag{};
                gcm.seal(iv.data(), plain.data(), ct.size(), again.data(), tag.data());
                ASSERT_EQ(again, ct) << where;
                ASSERT_TRUE(std::equal(tag.begin(), tag.end(), tag_want.begin())) << where;
                ++sealed;
            }
        }
    }
    // Six files of five lengths of fifteen, some of decryption's forged.
    EXPECT_EQ(opened + refused, 450u);
    EXPECT_EQ(sealed, opened);
    EXPECT_GT(refused, 0u);
}

TEST(PublishedVectors, AesCtrOfRfc3686) {
    if (!aes_instructions())
        GTEST_SKIP() << "this processor has no AES instructions";
    std::size_t checked = 0;
    for (const char* file : {"aes-128-ctr.txt", "aes-192-ctr.txt", "aes-256-ctr.txt"}) {
        for (const Vector& v : read_vectors(fs::path("ciphers/AES/CTR") / file)) {
            const Bytes key = v["KEY"], iv = v["IV"];
            AesCtr ctr(key, std::span<const std::uint8_t, 16>(iv.data(), 16));
            const Bytes plain = v["PLAINTEXT"];
            Bytes out(plain.size());
            ctr.apply(plain.data(), plain.size(), out.data());
            EXPECT_EQ(out, v["CIPHERTEXT"]) << file;
            ++checked;
        }
    }
    EXPECT_EQ(checked, 9u);
}

TEST(PublishedVectors, ChaCha20AndPoly1305OfRfc8439) {
    if (!avx2())
        GTEST_SKIP() << "the processor has no AVX2";
    const auto stream = read_vectors("ciphers/ChaCha20/rfc7539.txt");
    for (const Vector& v : stream) {
        const auto block = static_cast<std::uint32_t>(std::stoul(v.text("INITIAL_BLOCK_COUNTER")));
        const Bytes plain = v["PLAINTEXT"];
        Bytes out(plain.size());
        const Bytes key = v["KEY"], nonce = v["NONCE"];
        chacha20_xor(key32(key), nonce.data(), block, plain.data(), plain.size(), out.data());
        EXPECT_EQ(out, v["CIPHERTEXT"]) << "block " << block;
    }
    EXPECT_EQ(stream.size(), 3u);

    // Poly1305 takes whole blocks: the vectors whose message is made of them.
    std::size_t macs = 0;
    for (const Vector& v : read_vectors("poly1305/rfc7539.txt")) {
        const Bytes message = v["MSG"], key = v["KEY"], want = v["TAG"];
        if (message.size() % 16 != 0)
            continue;
        Poly1305 mac(key32(key));
        mac.blocks(message.data(), message.size());
        std::array<std::uint8_t, 16> tag{};
        mac.finish(tag.data());
        EXPECT_TRUE(std::equal(tag.begin(), tag.end(), want.begin())) << "message of " << message.size();
        ++macs;
    }
    EXPECT_EQ(macs, 8u);
}

// RFC 8439's AEAD tag: Poly1305 under the first keystream block's key over the associated data and the
// ciphertext, each padded to whole blocks, and their two lengths.
std::array<std::uint8_t, 16> rfc_tag(const Bytes& key, const Bytes& nonce, const Bytes& ad, const Bytes& ct) {
    std::array<std::uint8_t, 32> zeros{}, one_time{};
    chacha20_xor(key32(key), nonce.data(), 0, zeros.data(), zeros.size(), one_time.data());
    Bytes text = ad;
    text.resize((text.size() + 15) / 16 * 16);
    text.insert(text.end(), ct.begin(), ct.end());
    text.resize((text.size() + 15) / 16 * 16);
    for (std::uint64_t len : {std::uint64_t{ad.size()}, std::uint64_t{ct.size()}})
        for (int i = 0; i < 8; ++i)
            text.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
    Poly1305 mac(one_time);
    mac.blocks(text.data(), text.size());
    std::array<std::uint8_t, 16> tag{};
    mac.finish(tag.data());
    return tag;
}

TEST(PublishedVectors, ChaCha20Poly1305OfRfc8439) {
    if (!avx2())
        GTEST_SKIP() << "the processor has no AVX2";
    std::size_t checked = 0;
    for (const char* file : {"boringssl.txt", "openssl.txt"}) {
        for (const Vector& v : read_vectors(fs::path("ciphers/ChaCha20Poly1305") / file)) {
            const Bytes key = v["KEY"];
            const Bytes nonce = v.has("NONCE") ? v["NONCE"] : v["IV"];
            const Bytes plain = v.has("IN") ? v["IN"] : v["PLAINTEXT"];
            const Bytes ct = v.has("CT") ? v["CT"] : v["CIPHERTEXT"];
            const Bytes ad = v.has("AD") ? v["AD"] : v["AAD"];
            const Bytes tag = v["TAG"];
            if (key.size() != 32 || nonce.size() != 12 || tag.size() != 16)
                continue;
            const std::string where =
                std::string(file) + " vector of " + std::to_string(plain.size()) + " bytes";
            const ChachaPoly aead(key32(key), false);
            Bytes out(plain.size());
            std::array<std::uint8_t, 16> own{};
            aead.seal(nonce.data(), plain.data(), plain.size(), out.data(), own.data());
            ASSERT_EQ(out, ct) << where;
            const auto want = rfc_tag(key, nonce, ad, ct);
            // A vector that says its tag fails carries a tag one bit off.
            EXPECT_EQ(std::equal(want.begin(), want.end(), tag.begin()), !v.has("RESULT")) << where;
            EXPECT_EQ(own, rfc_tag(key, nonce, {}, ct)) << where;
            ++checked;
        }
    }
    EXPECT_EQ(checked, 71u);  // those of a 12-byte nonce and a whole tag
}

}  // namespace
}  // namespace tolm::proxycore::crypto::vector_files
