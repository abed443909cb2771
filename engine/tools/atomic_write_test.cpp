/*
 * Checks the atomic writers against a real temporary directory, one per test. The first test
 * covers modes, links and missing parents; the second swaps in FileCalls that fail one chosen call
 * and then looks for leftovers; the third kills forked writers and inspects what they leave.
 * Directory listings serve as the proof that no temporary file remains, so each test has to
 * account for every entry it creates there.
 */
#include "engine/tools/atomic_write.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <regex>
#include <thread>

#include "base/fs_test_support.hpp"
#include "engine/core/base_names.hpp"
#include "engine/tools/file_guard.hpp"
#include "engine/tools/file_tools_test_support.hpp"

namespace ostrel::tools {
namespace {

using tolm::base::FailingFileCalls;
using Call = FailingFileCalls::Call;

class AtomicWriteTest : public ::testing::Test {
  protected:
    fs::path at(const std::string& rel) const { return dir_.path() / rel; }
    // Sorted because directory_iterator gives entries in no fixed order, while the tests compare
    // whole lists.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_.path()))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    tolm::testing::TempDir dir_;
};

TEST_F(AtomicWriteTest, ModesLinksAndParents) {
    // The umask belongs to the whole process, so the old one is kept and put back. New files get
    // 0666 less the mask: 0644 under 022, 0600 under 077.
    const mode_t old_mask = ::umask(022);
    ASSERT_TRUE(write_atomic(at("new.txt"), "n"));
    EXPECT_EQ(test::mode_of(at("new.txt")), 0644u);
    ::umask(077);
    ASSERT_TRUE(write_atomic(at("private.txt"), "p"));
    EXPECT_EQ(test::mode_of(at("private.txt")), 0600u);
    ::umask(old_mask);

    test::put_file(at("exec.sh"), "old");
    ::chmod(at("exec.sh").c_str(), 0755);
    ASSERT_TRUE(write_atomic(at("exec.sh"), "new"));
    // The execute bits can only come from the old file, as a new one starts from 0666.
    EXPECT_EQ(test::mode_of(at("exec.sh")), 0755u);

    // A link is replaced by a regular file; what it pointed to is left alone and lends its mode.
    test::put_file(at("target.txt"), "target");
    ::chmod(at("target.txt").c_str(), 0640);
    fs::create_symlink("target.txt", at("link.txt"));
    ASSERT_TRUE(write_atomic(at("link.txt"), "via link"));
    EXPECT_FALSE(fs::is_symlink(at("link.txt")));
    EXPECT_EQ(test::file_text(at("link.txt")), "via link");
    EXPECT_EQ(test::mode_of(at("link.txt")), 0640u);
    EXPECT_EQ(test::file_text(at("target.txt")), "target");

    // write_atomic opens the parent without creating it, so the missing a/b is an error; write_new
    // makes both levels first.
    EXPECT_EQ(write_atomic(at("a/b/c.txt"), "x").error(), std::errc::no_such_file_or_directory);
    ASSERT_TRUE(write_new(at("a/b/c.txt"), "x"));
    EXPECT_EQ(test::file_text(at("a/b/c.txt")), "x");
    fs::create_directory(at("adir"));
    // Only the rename fails here: a regular file cannot replace a directory.
    EXPECT_FALSE(write_atomic(at("adir"), "x"));
    ASSERT_TRUE(write_atomic(at("empty.txt"), ""));
    EXPECT_EQ(fs::file_size(at("empty.txt")), 0u);

    // The temporary name: beside the target, the name kept, invalid UTF-8 replaced.
    EXPECT_TRUE(std::regex_match(temporary_name_for("/w/src/main.rs"),
                                 std::regex(R"(\.main\.rs\.ostrel-tmp-[0-9a-f]{32})")));
    EXPECT_TRUE(temporary_name_for("/w/\xFF").starts_with(".\xEF\xBF\xBD.ostrel-tmp-"));
    EXPECT_TRUE(temporary_name_for("/").starts_with(".file.ostrel-tmp-"));
    // Only the temporary name is made valid UTF-8; the target keeps its raw byte.
    ASSERT_TRUE(write_atomic(at("\xFF.bin"), "b"));
    EXPECT_EQ(test::file_text(at("\xFF.bin")), "b");
}

// Each step failing in turn: the target keeps its old content and no temporary file stays behind.
TEST_F(AtomicWriteTest, EveryFailingStepLeavesTheTargetAndNoTemporaryFile) {
    // The target has to exist in each round, or there would be no mode to restore and fchmod would
    // not be reached.
    for (const Call call : {Call::openat, Call::write, Call::fchmod, Call::renameat}) {
        test::put_file(at("t.txt"), "old");
        FailingFileCalls failing(call, std::make_error_code(std::errc::io_error));
        {
            // The inner block ends the substitution before the content and the listing are
            // checked.
            tolm::base::ScopedFileCalls scoped(failing);
            auto r = write_atomic(at("t.txt"), "new");
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), std::errc::io_error);
        }
        EXPECT_EQ(test::file_text(at("t.txt")), "old");
        EXPECT_EQ(names(), (std::vector<std::string>{"t.txt"})) << static_cast<int>(call);
    }
    // The bound writer the same way, and its bind check.
    for (const Call call :
         {Call::fstat, Call::open, Call::openat, Call::write, Call::fchmod, Call::renameat}) {
        // The first three calls already fail in bind_name: fstat on the descriptor, open on the
        // directory, openat on the name. The last three fail in replace_in.
        test::put_file(at("t.txt"), "old");
        // Opened before the failing calls are installed, so that the descriptor itself is real.
        auto fd = open_regular_file(at("t.txt"));
        ASSERT_TRUE(fd);
        FailingFileCalls failing(call, std::make_error_code(std::errc::io_error));
        {
            tolm::base::ScopedFileCalls scoped(failing);
            EXPECT_FALSE(write_atomic_bound(fd->get(), at("t.txt"), "new"));
        }
        EXPECT_EQ(test::file_text(at("t.txt")), "old");
        EXPECT_EQ(names(), (std::vector<std::string>{"t.txt"})) << static_cast<int>(call);
    }
    test::put_file(at("t.txt"), "old");
    auto fd = open_regular_file(at("t.txt"));
    EXPECT_EQ(write_atomic_bound(fd->get(), "t.txt", "x").error(),
              "cannot determine the directory of the opened file");
    // The descriptor follows the file to u.txt. The link at t.txt then leads to that same file and
    // is still refused, because the name is opened without following links.
    fs::rename(at("t.txt"), at("u.txt"));
    fs::create_symlink("u.txt", at("t.txt"));
    EXPECT_EQ(write_atomic_bound(fd->get(), at("t.txt"), "x").error(), "Too many levels of symbolic links");
    fs::remove(at("t.txt"));
    EXPECT_EQ(write_atomic_bound(fd->get(), at("t.txt"), "x").error(), "No such file or directory");
    // A regular file is back under the old name but is not the one held open, so this reaches the
    // identity check itself.
    test::put_file(at("t.txt"), "other");
    EXPECT_EQ(write_atomic_bound(fd->get(), at("t.txt"), "x").error(), std::string(kMovedOrReplaced));
    EXPECT_EQ(test::file_text(at("t.txt")), "other");
    EXPECT_EQ(test::file_text(at("u.txt")), "old");

    // The handle it gives binds a second write (the undo of an edit).
    auto first = write_atomic_bound(open_regular_file(at("u.txt"))->get(), at("u.txt"), "v2");
    ASSERT_TRUE(first);
    // The first write put a new file under u.txt, so only the descriptor it returned matches the
    // name now; the one opened before it refers to the replaced file.
    ASSERT_TRUE(write_atomic_bound(first->get(), at("u.txt"), "v1"));
    EXPECT_EQ(test::file_text(at("u.txt")), "v1");
}

// A writer killed at random moments: the target is always one whole version, only temporary files named
// after it are left, and a private file never shows its content to others, not even in a temporary file.
TEST_F(AtomicWriteTest, KilledWritersLeaveOneWholeVersion) {
    const fs::path target = at("x");
    // Both versions have the same length, so a mix of them would show in the content but not in
    // the size.
    const std::string a(64 * 1024, 'a');
    const std::string b(64 * 1024, 'b');
    test::put_file(target, a);
    ::chmod(target.c_str(), 0600);
    // The fixed seed repeats the sequence of pauses, from 0 to 3 ms, though not where in a write
    // each kill lands.
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> pause_us(0, 3000);
    for (int round = 0; round < 200; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The loop has no exit, so the child never returns into the test runner; only the kill
            // ends it. It starts with b, which differs from the initial content.
            for (unsigned i = 0;; ++i)
                (void)write_atomic(target, i % 2 ? a : b);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
        ::kill(child, SIGKILL);
        // Once the child is reaped, nothing changes the directory while it is checked.
        int status = 0;
        ::waitpid(child, &status, 0);

        const std::string now = test::file_text(target);
        ASSERT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
        ASSERT_EQ(test::mode_of(target), 0600u);
        // Leftovers pile up over the rounds, at most one per killed writer, and are all checked
        // again each time.
        for (const auto& e : fs::directory_iterator(dir_.path())) {
            const std::string name = e.path().filename().string();
            if (name == "x")
                continue;
            ASSERT_TRUE(name.starts_with(".x.ostrel-tmp-")) << name;
            // 077 selects the bits of group and others.
            ASSERT_EQ(test::mode_of(e.path()) & 077u, 0u) << name;
        }
    }
}

}  // namespace
}  // namespace ostrel::tools
