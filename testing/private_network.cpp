#include "testing/private_network.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/process.hpp"
#include "testing/temp_home.hpp"

namespace tolm::testing {

namespace {

constexpr const char* kInside = "TOLM_TEST_PRIVATE_NETWORK";

}  // namespace

bool inside_private_network() {
    return std::getenv(kInside) != nullptr;
}

void run_inside_private_network(const std::vector<std::string>& hosts) {
    TempDir dir;
    const std::filesystem::path file = dir.path() / "hosts";
    {
        std::ofstream out(file);
        out << "127.0.0.1 localhost\n::1 localhost\n";
        for (const auto& name : hosts)
            out << "127.0.0.1 " << name << "\n";
    }
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    ScopedEnv inside(kInside, "1");
    base::ProcessOptions o;
    o.search_path = {"/usr/bin", "/bin", "/usr/sbin", "/sbin"};
    o.timeout = std::chrono::seconds(600);
    auto ran = base::run("unshare",
                         {"--net", "--mount", "sh", "-c",
                          "mount --bind \"$1\" /etc/hosts && ip link set lo up && exec \"$2\" \"$3\"", "sh",
                          file.string(), self, filter},
                         o);
    ASSERT_TRUE(ran) << ran.error().message();
    // What the inner run printed (figures it shows) stays visible in the outer run's output.
    std::fputs(ran->stdout_bytes.c_str(), stdout);
    EXPECT_TRUE(ran->status.success()) << ran->stdout_bytes << ran->stderr_bytes;
    EXPECT_NE(ran->stdout_bytes.find("[  PASSED  ] 1 test"), std::string::npos) << ran->stdout_bytes;
}

}  // namespace tolm::testing
