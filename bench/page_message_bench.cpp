// The page's messages posted in a loop without waiting for their answers, past the page's own helper, as
// any script of the page may: the real program `tolm` with its front end (the real-window scene: a private
// Xvfb display and network), and rounds of 100, 400 and TOLM_PAGE_MESSAGES (default 1,000) messages of
// 4,000,000 characters each (under the bound on one message), every round's messages posted at once. The
// figure of a round is the peak resident memory of the program's main process while the round's answers
// come (its VmHWM, reset before the round), beside its resident memory before the round and 15 s after it,
// with how many messages were answered and how many refused, and why. The program must still answer the
// page's next command. TOLM_PAGE_BENCH_PROGRAM names another build's `tolm` (one that lets the driver in),
// for a figure before a change.
// Needs root (namespaces), Xvfb and WebKitWebDriver, and a build that lets the driver in, as the session
// soak does:
//   scripts/frontend-build
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLM_BUILD_TESTS=ON \
//     -DTOLM_BUILD_BENCH=ON && cmake --build build/bench --target page_message_bench tolm
//   build/bench/bench/page_message_bench
#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "bench/window_bench_main.hpp"
#include "src/bin/tolm/real_window_test_support.hpp"

namespace tolm {
namespace {

// A field of /proc/<pid>/status in MB ("VmRSS", "VmHWM"); nothing once the process is gone.
std::optional<double> status_mb(pid_t pid, const std::string& field) {
    const auto status = base::read_file("/proc/" + std::to_string(pid) + "/status");
    if (!status)
        return std::nullopt;
    const auto at = status->find("\n" + field + ":");
    if (at == std::string::npos)
        return std::nullopt;
    return std::atof(status->c_str() + at + field.size() + 2) / 1024;
}

class PageMessageFlood : public RealWindow {};

TEST_F(PageMessageFlood, MainProcessPeakWhileThePagePostsLargeMessagesInALoop) {
#ifndef TOLM_PROGRAM_DRIVABLE
    GTEST_SKIP()
        << "tolm is built without WebDriver access: configure with -DTOLM_BUILD_TESTS=ON and a build "
           "type other than Release (RelWithDebInfo)";
#endif
    if (!enter())
        return;
    const char* other = std::getenv("TOLM_PAGE_BENCH_PROGRAM");
    const fs::path program = other != nullptr ? fs::path(other) : fs::path(TOLM_PROGRAM);
    auto s = launch(program);
    ASSERT_TRUE(s);
    const auto found = processes(mark(), program.string());
    ASSERT_EQ(found.size(), 1u);
    const pid_t main = found.front();
    const char* given = std::getenv("TOLM_PAGE_MESSAGES");
    const int most = given != nullptr && std::atoi(given) > 0 ? std::atoi(given) : 1000;
    constexpr int kUnits = 4'000'000;
    std::printf("program: %s\n", program.c_str());
    std::printf("%-9s %11s %11s %11s %9s %9s  %s\n", "messages", "before MB", "peak MB", "after MB",
                "answered", "refused", "refusals");
    for (const int count : {100, 400, most}) {
        std::this_thread::sleep_for(5s);
        const double before = status_mb(main, "VmRSS").value_or(NAN);
        // Peak resident memory counted from here on.
        std::ofstream("/proc/" + std::to_string(main) + "/clear_refs") << "5";
        const auto started = s->execute(
            "const [n, units] = arguments;"
            "const head = '{\"cmd\":\"os_platform\",\"args\":{\"t\":\"', tail = '\"}}';"
            "const text = head + 'a'.repeat(units - head.length - tail.length) + tail;"
            "window.__flood = null;"
            "const h = window.webkit.messageHandlers.tolm, replies = [];"
            "for (let i = 0; i < n; i++) replies.push(h.postMessage(text).then((r) => {"
            "  const p = JSON.parse(r);"
            "  return p.ok ? 'answered' : 'refused: ' + String(p.error).replace(/[0-9]+/g, 'N');"
            "}, (e) => 'rejected: ' + e));"
            "Promise.all(replies).then((all) => {"
            "  const c = {}; for (const a of all) c[a] = (c[a] || 0) + 1; window.__flood = c; });"
            "return true;",
            json::array({count, kUnits}));
        // A loop that outlasts the driver's script time goes on in the page all the same.
        if (!started)
            std::printf("(the loop's start: %s)\n", started.error().c_str());
        json outcome;
        for (const auto deadline = Clock::now() + 20min; Clock::now() < deadline;
             std::this_thread::sleep_for(200ms)) {
            auto got = s->execute("return window.__flood");
            if (got && got->is_object()) {
                outcome = *got;
                break;
            }
        }
        ASSERT_TRUE(outcome.is_object()) << "the round's answers never all came";
        const double peak = status_mb(main, "VmHWM").value_or(NAN);
        std::this_thread::sleep_for(15s);
        const double after = status_mb(main, "VmRSS").value_or(NAN);
        int answered = 0, refused = 0;
        std::string reasons;
        for (const auto& [reply, times] : outcome.items()) {
            if (reply == "answered") {
                answered += times.get<int>();
                continue;
            }
            refused += times.get<int>();
            reasons += fmt::format("{}{} × {}", reasons.empty() ? "" : "; ", times.get<int>(), reply);
        }
        std::printf("%-9d %11.0f %11.0f %11.0f %9d %9d  %s\n", count, before, peak, after, answered, refused,
                    reasons.c_str());
        std::fflush(stdout);
    }
    auto platform = s->execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.__TOLM_IPC__.invoke('os_platform').then(done, (e) => done('rejected: ' + e));");
    EXPECT_TRUE(platform && *platform == "linux") << (platform ? platform->dump() : platform.error());
    EXPECT_EQ(processes(mark(), program.string()), found) << "the program did not last the rounds";
}

}  // namespace
}  // namespace tolm

int main(int argc, char** argv) {
    return tolm::bench::run_window_bench(argc, argv);
}
