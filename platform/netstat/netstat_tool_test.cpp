// The netstat stand-in's table: macOS's titles, and the interface in the fourth column.
#include "platform/netstat/netstat_tool.hpp"

#include <gtest/gtest.h>

#include "base/lines.hpp"
#include "base/utf8.hpp"

namespace tolm::platform::netstat {
namespace {

TEST(NetstatStandin, FourthColumnIsTheInterface) {
    const std::string text =
        render({{"default", "192.0.2.1", "UGSc", "en0", std::nullopt},
                {"a-very-long-destination-text", "a-very-long-gateway-text", "UGSc", "utun7", std::nullopt}});
    const auto lines = base::lines_of(text);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "Routing tables");
    EXPECT_EQ(lines[2], "Internet:");
    EXPECT_EQ(base::utf8::split_whitespace(lines[4])[3], "en0");
    EXPECT_EQ(base::utf8::split_whitespace(lines[5])[3], "utun7");
    EXPECT_EQ(run_netstat(nullptr, {"-rn"}).status, 64);
}

}  // namespace
}  // namespace tolm::platform::netstat
