#include "src/tun_service/tun_service.hpp"

#include <gtest/gtest.h>

namespace tolm::tun_service {
namespace {

using nlohmann::json;

TEST(TunService, InstallIsUnsupportedAndTheStatusFixed) {
    const json unsupported = {{"code", "unsupported"}, {"message", "后台服务安装只在 Windows 上可用"}};
    for (int i = 0; i < 2; ++i) {
        auto installed = install_tun_service();
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), unsupported);
        EXPECT_EQ(tun_service_status(), (json{{"installed", true}, {"running", true}, {"stale", false}}));
    }
}

TEST(TunService, DurationsInTheirLargestUnit) {
    using std::chrono::nanoseconds;
    EXPECT_EQ(duration_text(nanoseconds(7)), "7ns");
    EXPECT_EQ(duration_text(nanoseconds(12'000)), "12µs");
    EXPECT_EQ(duration_text(nanoseconds(1'500'000)), "1.5ms");
    EXPECT_EQ(duration_text(nanoseconds(1'000'000)), "1ms");
    EXPECT_EQ(duration_text(nanoseconds(2'000'000'001)), "2.000000001s");
}

}  // namespace
}  // namespace tolm::tun_service
