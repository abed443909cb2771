#include "base/detached_signature.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>

#include "base/base64.hpp"
#include "base/fs.hpp"
#include "base/guard.hpp"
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
