#include "base/detached_signature.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/fs.hpp"
#include "base/guard.hpp"
#include "base/hash.hpp"
#include "base/ids.hpp"
#include "testing/ed25519_key.hpp"
#include "testing/proc_status.hpp"
#include "testing/temp_home.hpp"

namespace tolm::base {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTampered = "签名不满足我们的要求（OSStatus -67061）";
constexpr const char* kUnsigned = "签名不满足我们的要求（OSStatus -67062）";
constexpr const char* kUnreadable = "读不到代码签名（OSStatus -67068）";

struct SignedFile {
    SignedFile() { write("program bytes"); }
    void write(const std::string& bytes) const { std::ofstream(file, std::ios::binary) << bytes; }
    void sign(const std::string& bytes) const {
        std::ofstream(detached_signature_path(file)) << base64::encode(key.sign(bytes));
    }
    std::string cached() const {
        auto r = detached_signature_check_cached(file, key.public_hex());
        return r ? "" : r.error();
    }
    testing::TempDir dir;
    testing::Ed25519Key key;
    fs::path file = dir.path() / "program";
};

// The second half of a signature (S) plus the order of the group: the same value modulo the order, a form
// no verifier may take.
std::string with_order_added(std::string signature) {
    static constexpr std::array<unsigned, 32> kOrder = {
        0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        const unsigned sum = static_cast<unsigned char>(signature[32 + i]) + kOrder[i] + carry;
        signature[32 + i] = static_cast<char>(sum & 0xff);
        carry = sum >> 8;
    }
    return signature;
}

// Read in pieces, the check takes what OpenSSL's verification of the whole takes, and nothing else: files
// around the size of a piece, each signed, then with a byte changed at either end or within, a signature
// altered in either half or written in its other form, and a key list whose second key signed.
TEST(DetachedSignature, AFileReadInPiecesIsJudgedAsTheWholeIs) {
    SignedFile f;
    const testing::Ed25519Key other;
    const std::string two_keys = other.public_hex() + ", " + f.key.public_hex();
    const auto openssl = [&f](const std::string& bytes, const std::string& signature) {
        const auto key = hex_decode(f.key.public_hex()).value();
        return ed25519_verify(std::span<const std::uint8_t, 32>(key.data(), 32), signature, bytes);
    };
    constexpr std::size_t kPiece = 1 << 20;
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{1}, kPiece - 1, kPiece, kPiece + 1, 3 * kPiece + 17}) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
        const std::string signature = f.key.sign(bytes);
        const auto judged = [&](const std::string& content, const std::string& sig, const std::string& keys) {
            f.write(content);
            std::ofstream(detached_signature_path(f.file)) << base64::encode(sig);
            const auto r = detached_signature_check(f.file, keys);
            return r ? std::string() : r.error();
        };
        EXPECT_EQ(judged(bytes, signature, f.key.public_hex()), "");
        EXPECT_EQ(judged(bytes, signature, two_keys), "");
        std::vector<std::string> refused;
        for (const std::size_t at : {std::size_t{0}, size / 2, size - 1})
            if (size > 0) {
                std::string changed = bytes;
                changed[at] = static_cast<char>(changed[at] ^ 0x01);
                refused.push_back(judged(changed, signature, f.key.public_hex()));
                EXPECT_FALSE(openssl(changed, signature));
            }
        refused.push_back(judged(bytes + "x", signature, f.key.public_hex()));
        for (const std::size_t at : {std::size_t{5}, std::size_t{40}}) {
            std::string altered = signature;
            altered[at] = static_cast<char>(altered[at] ^ 0x80);
            refused.push_back(judged(bytes, altered, f.key.public_hex()));
            EXPECT_FALSE(openssl(bytes, altered));
        }
        refused.push_back(judged(bytes, with_order_added(signature), f.key.public_hex()));
        EXPECT_FALSE(openssl(bytes, with_order_added(signature)));
        refused.push_back(judged(bytes, signature, other.public_hex()));
        for (const auto& r : refused)
            EXPECT_EQ(r, kTampered);
    }
}

// A signed file larger than any program of ours (a few hundred MB with its debug information or sanitizers)
// is verified holding a piece of it at a time: the check's memory does not grow with the file.
TEST(DetachedSignature, AFileOfHundredsOfMegabytesIsVerifiedWithoutHoldingIt) {
    SignedFile f;
    constexpr std::size_t kSize = (300u << 20) + 3;
    {
        // Sparse but for its ends: nothing much is written, and the signature is over the same bytes.
        std::string bytes(kSize, '\0');
        bytes.replace(0, 7,
                      "\x7f"
                      "ELF\x02\x01\x01");
        bytes.replace(kSize - 4, 4, "tail");
        f.sign(bytes);
        std::ofstream out(f.file, std::ios::binary);
        out.write(bytes.data(), 7);
        out.seekp(static_cast<std::streamoff>(kSize - 4));
        out.write(bytes.data() + kSize - 4, 4);
    }
    ASSERT_EQ(fs::file_size(f.file), kSize);
    // The peak of this process's resident memory, from now on.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = testing::proc_status_field("VmRSS");
    EXPECT_EQ(f.cached(), "");
    const long peak = testing::proc_status_field("VmHWM");
    ASSERT_GT(before, 0);
    EXPECT_LT(peak - before, 64 * 1024) << "KiB more at the peak than before the check";
}

TEST(DetachedSignature, ACachedVerdictLastsOnlyWhileTheFileAndItsSignatureStayTheSame) {
    SignedFile f;
    f.sign("program bytes");
    EXPECT_EQ(f.cached(), "");
    EXPECT_EQ(f.cached(), "");
    // Same size, other bytes: the write moves the change time, so the verdict is taken afresh.
    f.write("program bytez");
    EXPECT_EQ(f.cached(), kTampered);
    f.sign("program bytez");
    EXPECT_EQ(f.cached(), "");
    fs::remove(detached_signature_path(f.file));
    EXPECT_EQ(f.cached(), kUnsigned);

    // The open file is what counts, whatever the name points at by now.
    f.sign("program bytez");
    UniqueFd held(::open(f.file.c_str(), O_RDONLY | O_CLOEXEC));
    fs::rename(f.file, f.dir.path() / "moved");
    f.write("something else");
    EXPECT_TRUE(detached_signature_check_cached_fd(held.get(), f.file, f.key.public_hex()));
    EXPECT_EQ(f.cached(), kTampered);
}

TEST(DetachedSignature, AnUnchangedFileIsReadOnceWhateverTheCallsThatFollow) {
    SignedFile f;
    const std::string program(8 << 20, 'p');
    f.write(program);
    f.sign(program);
    const auto read_by = [&f] {
        const std::uint64_t before = testing::process_bytes_read();
        EXPECT_EQ(f.cached(), "");
        return testing::process_bytes_read() - before;
    };
    EXPECT_GE(read_by(), program.size());
    for (int call = 0; call < 5; ++call)
        EXPECT_LT(read_by(), std::uint64_t{64} << 10) << "call " << call << " read the file again";
    // A second signature file for the same bytes is another identity: verified afresh, then remembered.
    f.sign(program);
    EXPECT_GE(read_by(), program.size());
    EXPECT_LT(read_by(), std::uint64_t{64} << 10);
}

// A signature whose R is the group's identity holds the equation whenever S = k·a, which anyone can make for
// a key whose scalar they know, whatever was signed. The whole-message verifier refuses such an R (small
// order), and so does the check in pieces.
TEST(DetachedSignature, ASignatureWhoseFirstHalfIsOfSmallOrderIsRefused) {
    ASSERT_GE(sodium_init(), 0);
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
    crypto_sign_keypair(pk.data(), sk.data());
    std::array<std::uint8_t, 32> a{}, k{};
    ASSERT_EQ(crypto_sign_ed25519_sk_to_curve25519(a.data(), sk.data()), 0);
    std::array<std::uint8_t, 64> wide{};
    std::copy(a.begin(), a.end(), wide.begin());
    crypto_core_ed25519_scalar_reduce(a.data(), wide.data());
    const std::string bytes = "any program at all";
    std::string signature(64, '\0');
    signature[0] = 1;  // the identity's encoding
    std::array<std::uint8_t, 64> digest{};
    crypto_hash_sha512_state h;
    crypto_hash_sha512_init(&h);
    crypto_hash_sha512_update(&h, reinterpret_cast<const std::uint8_t*>(signature.data()), 32);
    crypto_hash_sha512_update(&h, pk.data(), pk.size());
    crypto_hash_sha512_update(&h, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    crypto_hash_sha512_final(&h, digest.data());
    crypto_core_ed25519_scalar_reduce(k.data(), digest.data());
    crypto_core_ed25519_scalar_mul(reinterpret_cast<std::uint8_t*>(signature.data()) + 32, k.data(),
                                   a.data());
    ASSERT_NE(crypto_sign_verify_detached(reinterpret_cast<const std::uint8_t*>(signature.data()),
                                          reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                          pk.data()),
              0);

    SignedFile f;
    f.write(bytes);
    std::ofstream(detached_signature_path(f.file)) << base64::encode(signature);
    const auto r = detached_signature_check(f.file, hex_encode(std::span<const std::uint8_t>(pk)));
    EXPECT_FALSE(r);
    if (!r)
        EXPECT_EQ(r.error(), kTampered);
}

TEST(DetachedSignature, AFileTooLargeOrWithoutSignatureIsRefusedUnread) {
    SignedFile f;
    const auto unread = [&f](const std::string& expected) {
        const std::uint64_t before = testing::process_bytes_read();
        EXPECT_EQ(f.cached(), expected);
        EXPECT_LT(testing::process_bytes_read() - before, std::uint64_t{64} << 10) << "the file was read";
    };
    // Sparse: nothing is written, and a check that read it would take long and hold it all in memory.
    ASSERT_EQ(::truncate(f.file.c_str(), static_cast<off_t>(kMaxSignedFileBytes) + 1), 0);
    f.sign("x");
    unread(kUnreadable);
    ASSERT_EQ(::truncate(f.file.c_str(), 64ll << 30), 0);
    fs::remove(detached_signature_path(f.file));
    unread(kUnreadable);
    ASSERT_EQ(::truncate(f.file.c_str(), static_cast<off_t>(kMaxSignedFileBytes)), 0);
    unread(kUnsigned);
}

}  // namespace
}  // namespace tolm::base
