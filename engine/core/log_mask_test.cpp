/*
 * Checks the reduction, an installed masker and the return to the reduction on one process-wide
 * setting, so the order of the steps matters.
 */
#include "engine/core/log_mask.hpp"

#include <gtest/gtest.h>

namespace ostrel::core {
namespace {

TEST(LogMask, ReducedUntilTheApplicationInstallsItsMasker) {
    EXPECT_EQ(mask_for_log("curl -H 'Authorization: Bearer abc' https://x"), "curl \xE2\x80\xA6 (45 bytes)");
    // The "=" is no path character, so the whole first word is dropped.
    EXPECT_EQ(mask_for_log("API_KEY=sk-123 ./run"), "\xE2\x80\xA6 (20 bytes)");
    EXPECT_EQ(mask_for_log(""), "\xE2\x80\xA6 (0 bytes)");
    set_log_masker([](std::string_view t) { return "masked:" + std::string(t.substr(0, 4)); });
    EXPECT_EQ(mask_for_log("curl x"), "masked:curl");
    set_log_masker(nullptr);
    EXPECT_EQ(mask_for_log("ls -la"), "ls \xE2\x80\xA6 (6 bytes)");
}

}  // namespace
}  // namespace ostrel::core
