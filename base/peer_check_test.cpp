// What root's daemons refuse in a peer process before any look at its threads: what it mapped to run.
#include "base/peer_check.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>

#include "base/guard.hpp"
#include "testing/temp_home.hpp"

namespace tolm::base {
namespace {

namespace fs = std::filesystem;

UniqueFd proc_dir(pid_t pid) {
    return UniqueFd(::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

TEST(PeerCheck, OnlyTheProgramAndRootsSystemLibrariesMayBeMappedToRun) {
    const UniqueFd self = proc_dir(::getpid());
    struct stat program {};
    ASSERT_EQ(::stat("/proc/self/exe", &program), 0);
    ASSERT_TRUE(check_mappings(self.get(), program)) << check_mappings(self.get(), program).error();
    ASSERT_FALSE(refused_for_its_code(self.get(), ::getpid(), program));

    // A file of anyone's outside the system's library folders, mapped to run as a loader maps a library.
    testing::TempDir dir;
    const fs::path copy = dir.path() / "libinjected.so";
    fs::copy_file("/proc/self/exe", copy);
    const UniqueFd file(::open(copy.c_str(), O_RDONLY | O_CLOEXEC));
    const long page = ::sysconf(_SC_PAGESIZE);
    void* readable = ::mmap(nullptr, page, PROT_READ, MAP_PRIVATE, file.get(), 0);
    ASSERT_NE(readable, MAP_FAILED);
    EXPECT_TRUE(check_mappings(self.get(), program)) << "mapped only to be read, it runs nothing";
    void* runnable = ::mmap(nullptr, page, PROT_READ | PROT_EXEC, MAP_PRIVATE, file.get(), 0);
    ASSERT_NE(runnable, MAP_FAILED);
    const auto refused = check_mappings(self.get(), program);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "映射了系统库目录以外的代码 " + copy.string());
    // Code it mapped to run stays with the process: a refusal for its life, said as the daemons say it.
    const auto refused_code = refused_for_its_code(self.get(), ::getpid(), program);
    ASSERT_TRUE(refused_code);
    EXPECT_EQ(refused_code->why,
              fmt::format("pid {} 映射了系统库目录以外的代码 {}", ::getpid(), copy.string()));
    EXPECT_TRUE(refused_code->for_life);
    // Its name gone changes nothing: the area still maps it.
    fs::remove(copy);
    EXPECT_FALSE(check_mappings(self.get(), program));
    ::munmap(runnable, page);
    ::munmap(readable, page);
    EXPECT_TRUE(check_mappings(self.get(), program));

    // A system library mapped to run low in memory, as a program linked at a fixed address is: maps writes
    // its bounds padded to eight digits, which its link in map_files is not named by.
    const UniqueFd library(::open("/usr/lib/x86_64-linux-gnu/libc.so.6", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(library);
    void* low = MAP_FAILED;
    for (std::uintptr_t at = 0x10000; low == MAP_FAILED && at < 0x10000000; at += 0x10000)
        low = ::mmap(reinterpret_cast<void*>(at), page, PROT_READ | PROT_EXEC,
                     MAP_PRIVATE | MAP_FIXED_NOREPLACE, library.get(), 0);
    ASSERT_NE(low, MAP_FAILED) << "no room below 0x10000000";
    EXPECT_TRUE(check_mappings(self.get(), program)) << check_mappings(self.get(), program).error();
    ::munmap(low, page);
}

}  // namespace
}  // namespace tolm::base
