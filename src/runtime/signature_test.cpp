#include "src/runtime/signature.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/fs.hpp"
#include "src/runtime/signature_test_support.hpp"
#include "testing/build_tree.hpp"
#include "testing/temp_home.hpp"

namespace tolm::runtime::signature {
namespace {

namespace fs = std::filesystem;
using signing_test::TestSigningKey;

// Written out here rather than taken from the implementation, so that a changed wording or number
// makes the tests fail.
constexpr const char* kTampered = "签名不满足我们的要求（OSStatus -67061）";
constexpr const char* kUnsigned = "签名不满足我们的要求（OSStatus -67062）";
constexpr const char* kUnreadable = "读不到代码签名（OSStatus -67068）";
constexpr const char* kBadKeys = "签名要求字符串无效（OSStatus -67052）";

void spit(const fs::path& p, const std::string& bytes) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the next read. Existing content is replaced.
    std::ofstream(p, std::ios::binary) << bytes;
}

// A signed copy of the real stand-in executable in a temporary directory.
class SignatureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        exe_ = dir_.path() / "sing-box";
        // The copy comes first because the signature covers the bytes of the file at exe_ and is
        // written beside it.
        fs::copy_file(tolm::testing::standin_core(), exe_);
        key_.sign_file(exe_);
    }
    SignaturePolicy trusting(const TestSigningKey& key) const { return SignaturePolicy{key.public_hex()}; }

    tolm::testing::TempDir dir_;
    TestSigningKey key_;
    fs::path exe_;
};

TEST_F(SignatureTest, SignedExecutablePassesEveryEntryPoint) {
    const auto policy = trusting(key_);
    EXPECT_TRUE(detached_signature_check(exe_, policy));
    EXPECT_TRUE(verify_bundled_runtime(exe_, policy));
    EXPECT_TRUE(verify_downloaded_runtime(exe_, policy));
    EXPECT_TRUE(verify_installed_runtime(exe_, policy));
}

TEST_F(SignatureTest, AnyTrustedKeyOfTheListWillDo) {
    // A key that signed nothing. It stands first in the list below, so the check has to go on past
    // a key that does not match.
    TestSigningKey other;
    EXPECT_TRUE(
        verify_installed_runtime(exe_, SignaturePolicy{other.public_hex() + " , " + key_.public_hex()}));
    // A signature file written with a trailing line break, as text tools do, still reads.
    spit(signature_path(exe_), base::read_file(signature_path(exe_)).value_or("") + "\n");
    EXPECT_TRUE(verify_installed_runtime(exe_, trusting(key_)));
}

TEST_F(SignatureTest, RefusesAlteredOrForeignExecutables) {
    struct Case {
        const char* name;
        // A plain function pointer suffices because the lambdas capture nothing; what they need
        // comes in as the executable and the fixture's key.
        void (*alter)(const fs::path& exe, const TestSigningKey& key);
        const char* expected;
    };
    const Case cases[] = {
        {"one byte changed in the middle",
         [](const fs::path& exe, const TestSigningKey&) {
             std::string bytes = base::read_file(exe).value_or("");
             // Flips the lowest bit of one byte, so the length stays the same and only the content
             // gives the change away.
             bytes[bytes.size() / 2] ^= 0x01;
             spit(exe, bytes);
         },
         kTampered},
        {"a byte appended",
         [](const fs::path& exe, const TestSigningKey&) {
             spit(exe, base::read_file(exe).value_or("") + "x");
         },
         kTampered},
        {"signed by a key nobody trusts",
         [](const fs::path& exe, const TestSigningKey&) { TestSigningKey().sign_file(exe); }, kTampered},
        {"signature of another file",
         [](const fs::path& exe, const TestSigningKey& key) {
             // A valid signature by the trusted key, but over other bytes. It shows that a trusted
             // signer alone is not enough.
             spit(signature_path(exe), key.sign_bytes("another program"));
         },
         kTampered},
        {"no signature file",
         [](const fs::path& exe, const TestSigningKey&) { fs::remove(signature_path(exe)); }, kUnsigned},
        {"signature not base64",
         [](const fs::path& exe, const TestSigningKey&) { spit(signature_path(exe), "not base64 at all!"); },
         kTampered},
        {"signature one byte short",
         [](const fs::path& exe, const TestSigningKey&) {
             // 63 bytes encode to well-formed base64, so this case gets past the decoding and
             // fails on the length of the signature.
             spit(signature_path(exe), base::base64::encode(std::string(63, 'a')));
         },
         kTampered},
        {"signature file is a directory",
         [](const fs::path& exe, const TestSigningKey&) {
             // The file has to go before a directory can take its name. Something then exists at
             // the signature path but cannot be read, which counts as a bad signature and not as a
             // missing one.
             fs::remove(signature_path(exe));
             fs::create_directory(signature_path(exe));
         },
         kTampered},
        {"executable missing", [](const fs::path& exe, const TestSigningKey&) { fs::remove(exe); },
         kUnreadable},
        {"executable is a directory",
         [](const fs::path& exe, const TestSigningKey&) {
             // The signature file stays in place, so the expected text shows that the trouble with
             // the executable is what gets reported.
             fs::remove(exe);
             fs::create_directory(exe);
         },
         kUnreadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case spoils a fresh copy of the signed pair, so no alteration leaks into the next
        // case or into the fixture's files.
        tolm::testing::TempDir dir;
        const fs::path exe = dir.path() / "sing-box";
        fs::copy_file(exe_, exe);
        fs::copy_file(signature_path(exe_), signature_path(exe));
        c.alter(exe, key_);
        auto result = verify_installed_runtime(exe, trusting(key_));
        // error() is only meaningful after a refusal, so an unexpected success ends the test here.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.expected);
    }
}

TEST_F(SignatureTest, MalformedKeyListsTrustNobody) {
    // The executable is correctly signed throughout, so only the list can cause the refusal. In
    // order: empty, blanks only, a trailing comma, 62 digits, 64 characters of which two are not
    // hex, and 66 digits. The trailing comma case contains the right key and is still refused: one
    // malformed entry spoils the whole list.
    for (const std::string& keys :
         {std::string(), std::string("  "), key_.public_hex() + ",", key_.public_hex().substr(2),
          "zz" + key_.public_hex().substr(2), key_.public_hex() + "00"}) {
        SCOPED_TRACE(keys);
        auto result = verify_bundled_runtime(exe_, SignaturePolicy{keys});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), kBadKeys);
    }
}

// The build signs the sing-box it ships and compiles in the matching public key.
TEST(BuiltInSignature, TheShippedCopyOfTheBuildVerifies) {
    const fs::path shipped = tolm::testing::build_dir() / "resources" / "runtime" / "sing-box";
    ASSERT_TRUE(fs::is_regular_file(shipped)) << shipped;
    // Passes no policy, so the default argument brings in the compiled-in key list.
    EXPECT_TRUE(verify_bundled_runtime(shipped));
    // The stand-in as linked carries no signature of its own.
    auto plain = verify_bundled_runtime(tolm::testing::standin_core());
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), kUnsigned);
}

}  // namespace
}  // namespace tolm::runtime::signature
