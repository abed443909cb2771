/*
 * Runs the install and status calls twice against a capturing log sink, then checks their JSON
 * answers and the debug lines they wrote. The sink and the maximum level belong to base::log
 * rather than to the test, so both are swapped in first and the earlier ones put back before the
 * lines are examined.
 */
#include "src/tun_service/tun_service.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"

namespace tolm::tun_service {
namespace {

using nlohmann::json;

// Keeps the debug lines of the service's target.
class Lines final : public base::log::Sink {
  public:
    bool enabled(base::log::Level, std::string_view) const override { return true; }
    void log(const base::log::Record& r) override {
        // Other targets and levels are dropped, so the line count checked below depends on the
        // service alone.
        if (r.target != "tolm_lib::tun_service" || r.level != base::log::Level::Debug)
            return;
        std::lock_guard lock(mu);
        lines.emplace_back(r.message);
    }
    std::mutex mu;
    std::vector<std::string> lines;
};

TEST(TunService, InstallIsUnsupportedAndTheStatusFixed) {
    auto sink = std::make_shared<Lines>();
    auto previous = base::log::exchange_sink(sink);
    const auto previous_level = base::log::max_level();
    base::log::set_max_level(base::log::LevelFilter::Debug);
    const json unsupported = {{"code", "unsupported"}, {"message", "后台服务安装只在 Windows 上可用"}};
    for (int i = 0; i < 2; ++i) {
        auto installed = install_tun_service();
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), unsupported);
        EXPECT_EQ(tun_service_status(), (json{{"installed", true}, {"running", true}, {"stale", false}}));
    }
    base::log::set_max_level(previous_level);
    base::log::exchange_sink(previous);
    // One round logs two install lines and one status line, so two rounds give 6; indices 0 to 2
    // are the first round.
    ASSERT_EQ(sink->lines.size(), 6u);
    EXPECT_EQ(sink->lines[0], "install_tun_service: 平台=linux hwnd=0");
    EXPECT_TRUE(sink->lines[1].starts_with("install_tun_service: 总耗时=")) << sink->lines[1];
    EXPECT_EQ(
        sink->lines[2],
        "tun_service_status: installed=true running=true stale=false binary_stale=false pin_stale=false");
}

}  // namespace
}  // namespace tolm::tun_service
