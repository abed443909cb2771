// The pieces the network repairs and the forced reset share: the step record and the bounded runner, the
// resolvability wait, and the wording of the proxy restore and of a failed privileged flush.
#include "src/services/troubleshooting/netdiag.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/sync.hpp"

namespace tolm::services::netdiag {
namespace {

using namespace std::chrono_literals;

base::Runtime& tasks() {
    static base::Runtime* runtime = new base::Runtime();
    return *runtime;
}

TEST(NetDiag, StepRecordsAndTheBoundedRunner) {
    const std::string owned = "TUN 已停止";
    EXPECT_EQ(reset_step("stop_tun", true, owned), reset_step("stop_tun", true, std::string_view(owned)));
    EXPECT_EQ(reset_step("stop_tun", true, owned).dump(),
              R"({"detail":"TUN 已停止","id":"stop_tun","ok":true})");

    std::atomic<int> started{0};
    auto spent = run_bounded(tasks(), Clock::now() - 1ms, 4s, [&](const base::CancellationToken&) {
        ++started;
        return 1;
    });
    ASSERT_FALSE(spent);
    EXPECT_EQ(spent.error(), "总预算 15 秒已用完，未执行");
    EXPECT_EQ(started, 0);

    auto done = run_bounded(tasks(), Clock::now() + 5s, 2s, [](const base::CancellationToken&) { return 7; });
    EXPECT_EQ(done.value(), 7);

    // The time left cuts the wait, the text keeps the step's own limit, and the abandoned work lets go of the
    // lock it was waiting for at once.
    base::FifoMutex mu;
    auto held = mu.lock();
    std::atomic<bool> gave_up{false};
    const auto begun = Clock::now();
    auto cut = run_bounded(tasks(), Clock::now() + 300ms, 4s, [&](const base::CancellationToken& token) {
        auto guard = mu.lock_for(20s, token);
        gave_up = !guard;
        return guard.has_value();
    });
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), "超时：4 秒内未完成，已跳过");
    EXPECT_LT(Clock::now() - begun, 3s);
    for (int i = 0; i < 200 && !gave_up; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(gave_up);
    EXPECT_EQ(mu.waiters(), 0u);
}

TEST(NetDiag, ResolvabilityWait) {
    std::atomic<int> calls{0};
    EXPECT_FALSE(wait_until_resolvable_with(
        tasks(),
        [&](std::chrono::milliseconds) {
            ++calls;
            return true;
        },
        0ms));
    EXPECT_EQ(calls, 0);

    // An answer of false is asked again every 150 ms until the budget is spent (a budget that leaves room
    // for a busy machine's slow rounds).
    std::vector<std::chrono::milliseconds> attempts;
    std::mutex mu;
    EXPECT_FALSE(wait_until_resolvable_with(
        tasks(),
        [&](std::chrono::milliseconds attempt) {
            std::lock_guard lock(mu);
            attempts.push_back(attempt);
            return false;
        },
        1500ms));
    EXPECT_GE(attempts.size(), 3u);
    EXPECT_LE(attempts.front(), 1500ms);

    // A later true answer ends the wait at once.
    calls = 0;
    const auto begun = Clock::now();
    EXPECT_TRUE(wait_until_resolvable_with(
        tasks(), [&](std::chrono::milliseconds) { return ++calls == 2; }, 10s));
    EXPECT_LT(Clock::now() - begun, 5s);

    // A probe that never answers is waited for its attempt and the grace only: the first attempt gets the
    // 2-second cap, the second what is left after it, its grace and the pause.
    attempts.clear();
    EXPECT_FALSE(wait_until_resolvable_with(
        tasks(),
        [&](std::chrono::milliseconds attempt) {
            {
                std::lock_guard lock(mu);
                attempts.push_back(attempt);
            }
            std::this_thread::sleep_for(6s);
            return true;
        },
        3000ms));
    // The probes given up on are still asleep: what they recorded is read under their lock.
    const auto recorded = [&] {
        std::lock_guard lock(mu);
        return attempts;
    }();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0], 2000ms);
    EXPECT_LE(recorded[1], 650ms);
}

TEST(NetDiag, LoopbackEndpoints) {
    for (const char* yes : {"localhost:7890", " 127.0.0.1:1 ", "[::1]:7890", "[[::1]]:80"})
        EXPECT_TRUE(is_loopback_endpoint(yes)) << yes;
    for (const char* no : {"127.0.0.2:7890", "LOCALHOST:7890", "::1", "10.0.0.1:3128", ""})
        EXPECT_FALSE(is_loopback_endpoint(no)) << no;
}

TEST(NetDiag, FailedPrivilegedFlushMessages) {
    using C = tun::TunErrorCode;
    const std::string gone = "后台助手不可用，无法彻底刷新 DNS；请重启 Tolm 或重装后台助手";
    const std::string other = "刷新 DNS 失败，请重启 Tolm 或重装后台助手后再试";
    for (const auto& [code, text] : std::vector<std::pair<C, std::string>>{
             {C::TunDenied, gone},
             {C::HelperMissing, gone},
             {C::HelperInstallFailed, gone},
             {C::BadRequest, "后台助手版本过旧，无法彻底刷新 DNS；请重启 Tolm 或重装后台助手"},
             {C::Timeout, "后台助手没有响应，无法彻底刷新 DNS；请重启 Tolm 后再试"},
             {C::HelperUnavailable, other},
             {C::Internal, other}}) {
        EXPECT_EQ(flush_dns_failure_message(tun::TunError{code, "x", std::nullopt}), text);
    }
}

TEST(NetDiag, ProxyRestoreWording) {
    using Facts = ProxyResetFacts;
    const proxy::Endpoint applied{"127.0.0.1", 7890};
    auto with = [](auto change) {
        Facts f;
        change(f);
        return proxy_reset_record(f);
    };
    struct Case {
        nlohmann::json record;
        bool ok;
        std::string detail;
    };
    for (const Case& c : std::vector<Case>{
             {with([&](Facts& f) {
                  f.restore_error = "撤销系统代理失败：x";
                  f.clear_error = "y";
              }),
              false, "恢复系统代理失败：撤销系统代理失败：x；按端口清理也失败：y"},
             {with([](Facts& f) { f.clear_error = "y"; }), false, "清理系统代理失败：y"},
             {with([&](Facts& f) { f.applied = applied; }), false, "无法确认系统代理是否已恢复"},
             {with([&](Facts& f) {
                  f.applied = applied;
                  f.still_in_use = std::vector<std::string>{"Wi-Fi", "Ethernet"};
              }),
              false, "127.0.0.1:7890 仍被 2 个网络服务使用"},
             {with([&](Facts& f) {
                  f.applied = applied;
                  f.still_in_use = std::vector<std::string>{};
              }),
              true, "已恢复连接前的系统代理（127.0.0.1:7890）"},
             {with([](Facts& f) { f.current = Facts::ReadFailed{"boom"}; }), false,
              "无法读取系统代理状态：boom"},
             {with([](Facts& f) {
                  f.port = 7890;
                  f.current = std::optional<std::string>("127.0.0.1:7890");
              }),
              false, "系统代理仍指向 Tolm（127.0.0.1:7890）"},
             {with([](Facts& f) {
                  f.port = 7890;
                  f.cleared = {"Wi-Fi", "Ethernet"};
                  f.current = std::optional<std::string>("localhost:7890");
              }),
              true, "已清掉指向 Tolm 端口的系统代理：Wi-Fi、Ethernet"},
             {with([](Facts& f) {
                  f.port = 7890;
                  f.current = std::optional<std::string>();
              }),
              true, "系统代理未指向 Tolm"},
             {with([](Facts& f) { f.current = std::optional<std::string>(); }), true, "系统代理已关闭"},
             {with([](Facts& f) {
                  f.leftovers = {"127.0.0.1:7890"};
                  f.current = std::optional<std::string>("10.0.0.1:3128");
              }),
              true, "已清掉残留的指向 Tolm 的系统代理：127.0.0.1:7890"},
             {with([](Facts& f) {
                  f.port = 7891;
                  f.leftovers = {"127.0.0.1:7890"};
                  f.current = std::optional<std::string>();
              }),
              true, "已清掉残留的指向 Tolm 的系统代理：127.0.0.1:7890"},
             {with([](Facts& f) { f.current = std::optional<std::string>("127.0.0.1:8080"); }), false,
              "系统代理指向本机端口（127.0.0.1:8080），无法确认是否属于 Tolm；未做改动"},
             {with([](Facts& f) { f.current = std::optional<std::string>("10.0.0.1:3128"); }), true,
              "系统代理不属于 Tolm（10.0.0.1:3128），未改动"},
         }) {
        EXPECT_EQ(c.record, reset_step("restore_proxy", c.ok, c.detail));
    }
}

}  // namespace
}  // namespace tolm::services::netdiag
