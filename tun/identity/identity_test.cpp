/*
 * Checks the once-only installation and the filter for pins. The tests share one process-wide
 * record, so order matters: the death test needs it absent, and the racing test then installs it
 * for good.
 */
#include "tun/identity/identity.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tolm::tun::identity {
namespace {

Identity named(std::string_view root) {
    Identity r;
    r.trust_root = root;
    r.mach_service = "svc";
    r.runtime_sha256_pin = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";
    r.rules_archive_sha256_pin = "short";
    return r;
}

// Runs first: nothing is installed yet in this process.
TEST(TunIdentity, AnAccessorBeforeInstallationEndsTheProcess) {
    // This style re-executes the test binary for the dying child instead of continuing from a bare
    // fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_FALSE(is_installed());
    EXPECT_DEATH((void)trust_root(), "Identity 尚未注入");
}

TEST(TunIdentity, OneRecordPerProcessTheFirstStays) {
    std::vector<std::jthread> racers;
    std::atomic<int> won{0};
    for (int i = 0; i < 4; ++i)
        racers.emplace_back([&, i] {
            // Any thread may win, so the checks below accept either root and then require that it
            // stays.
            if (install(named(i == 0 ? "/first" : "/other")))
                ++won;
        });
    for (auto& t : racers)
        t.join();
    EXPECT_EQ(won.load(), 1);
    const std::string_view kept = trust_root();
    EXPECT_TRUE(kept == "/first" || kept == "/other");
    EXPECT_FALSE(tun::install(named("/late")));
    EXPECT_EQ(trust_root(), kept);
    EXPECT_EQ(mach_service(), "svc");
    EXPECT_EQ(runtime_sha256(), installed().runtime_sha256_pin);
    EXPECT_EQ(rules_archive_sha256(), std::nullopt);
}

TEST(TunIdentity, OnlySixtyFourHexDigitsAreAPin) {
    // Lengths 63 and 65 bracket the one accepted length; the 'g' tests the last character of a
    // text of the right length.
    const std::string ok(64, 'a');
    EXPECT_EQ(sha256_pin(ok), ok);
    EXPECT_EQ(sha256_pin(std::string(63, 'a')), std::nullopt);
    EXPECT_EQ(sha256_pin(std::string(65, 'a')), std::nullopt);
    std::string not_hex = ok;
    not_hex.back() = 'g';
    EXPECT_EQ(sha256_pin(not_hex), std::nullopt);
    EXPECT_EQ(sha256_pin(""), std::nullopt);
}

}  // namespace
}  // namespace tolm::tun::identity
