#include "src/app_tools/service_error.hpp"

#include <gtest/gtest.h>

namespace tolm::app_tools {
namespace {

using nlohmann::json;

TEST(ServiceErrorConversion, AServiceErrorKeepsEverythingThroughServiceErrorButOnlyCodeAndMessageOtherwise) {
    const auto e =
        services::svc_error_retryable("CONFLICT", "公开节点正在刷新", {{"reason", "refresh_in_progress"}});
    const auto kept = service_error(e);
    EXPECT_EQ(kept.code, "CONFLICT");
    EXPECT_EQ(kept.message, "公开节点正在刷新");
    EXPECT_TRUE(kept.retryable);
    EXPECT_EQ(kept.details, (json{{"reason", "refresh_in_progress"}}));

    const auto bare = tool_error(e);
    EXPECT_EQ(bare.code, "CONFLICT");
    EXPECT_EQ(bare.message, "公开节点正在刷新");
    EXPECT_FALSE(bare.retryable);
    EXPECT_FALSE(bare.details);
}

TEST(ServiceErrorConversion, OtherErrorsAreReadFromTheirDisplayText) {
    const struct {
        const char* text;
        const char* code;
        const char* message;
    } cases[] = {
        {"UPSTREAM_ERROR: 拿不到", "UPSTREAM_ERROR", "拿不到"},
        {"A: b: c", "A", "b: c"},
        {"Upstream: 拿不到", "INTERNAL", "Upstream: 拿不到"},
        {"E2: x", "INTERNAL", "E2: x"},
        {"SOME CODE: x", "INTERNAL", "SOME CODE: x"},
        {": 开头就是冒号", "INTERNAL", ": 开头就是冒号"},
        {"NOCOLON", "INTERNAL", "NOCOLON"},
        {"CODE:no blank", "INTERNAL", "CODE:no blank"},
    };
    for (const auto& c : cases) {
        for (const auto& converted :
             {service_error(services::Error::other(c.text)), tool_error(services::Error::other(c.text))}) {
            EXPECT_EQ(converted.code, c.code) << c.text;
            EXPECT_EQ(converted.message, c.message) << c.text;
            EXPECT_FALSE(converted.retryable);
            EXPECT_FALSE(converted.details);
        }
    }
    // A service error whose code is a lower-case word shows as such and so becomes INTERNAL here.
    EXPECT_EQ(tool_error(services::svc_error("tun_start_failed", "起不来")).code, "INTERNAL");
    EXPECT_EQ(tool_error(services::svc_error("tun_start_failed", "起不来")).message,
              "tun_start_failed: 起不来");
}

}  // namespace
}  // namespace tolm::app_tools
