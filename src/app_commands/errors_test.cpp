/*
 * Checks the command error builders for exact codes, details and retryable flags, mostly through
 * tables of cases, and checks what they log. A scoped capture collects log lines from its creation
 * on, so a count that stays the same after a call shows that the call was silent. Many rows are
 * near misses, which pin down where a rule stops applying.
 */
#include "src/app_commands/errors.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "src/control_plane/error.hpp"
#include "src/services/error.hpp"

namespace tolm::app_commands::errors {
namespace {

using nlohmann::json;

std::size_t lines(const base::log::ScopedCapture& capture) {
    return capture.records().size();
}

TEST(CommandErrors, KeysInByteOrderAndTheTextOnlyInTheLog) {
    base::log::ScopedCapture capture;
    // Comparing the dumped text, not the json value, also fixes the order of the keys and shows
    // that the explaining text is absent from the answer.
    EXPECT_EQ(command_error("NOT_FOUND", "没有这个", reason("x")).dump(),
              R"({"code":"NOT_FOUND","contract_version":"2.32.0","details":{"reason":"x"},"message":"",)"
              R"("request_id":"","retryable":false})");
    EXPECT_EQ(lines(capture), 1u);
    (void)command_error("INTERNAL", "", nullptr);
    EXPECT_EQ(lines(capture), 1u) << "an empty text logs nothing";
}

TEST(CommandErrors, ServiceErrorsAndPlainTexts) {
    using services::Error;
    using services::ServiceError;
    struct Case {
        Error error;
        std::string code;
        json details;
        bool retryable;
    };
    // The two SECRET_STORE rows differ in their details: an object keeps "path" and has its reason
    // replaced, while a plain text is dropped altogether. In the text rows a code is taken only
    // from "NOT_FOUND: a: b"; lower-case letters, a digit, a space, an empty head or a missing
    // space after the colon each lead to INTERNAL.
    const Case cases[] = {
        {Error(ServiceError{"SECRET_STORE", "m", true, json{{"reason", "io"}, {"path", "p"}}}),
         "INTERNAL",
         {{"path", "p"}, {"reason", "keychain_failed"}},
         true},
        {Error(ServiceError{"SECRET_STORE", "m", false, json("text")}),
         "INTERNAL",
         {{"reason", "keychain_failed"}},
         false},
        {Error(ServiceError{"BUSY", "", true, std::nullopt}), "BUSY", nullptr, true},
        {Error::other("NOT_FOUND: a: b"), "NOT_FOUND", nullptr, false},
        {Error::other("Not_Found: x"), "INTERNAL", nullptr, false},
        {Error::other(": x"), "INTERNAL", nullptr, false},
        {Error::other("CODE1: x"), "INTERNAL", nullptr, false},
        {Error::other("NOT FOUND: x"), "INTERNAL", nullptr, false},
        {Error::other("NOT_FOUND:x"), "INTERNAL", nullptr, false},
        {Error::other(""), "INTERNAL", nullptr, false},
    };
    for (const auto& c : cases) {
        const json v = error_value(c.error);
        EXPECT_EQ(v["code"], c.code) << c.error.display();
        // A nullptr in the table becomes json null, so those rows demand details that are null,
        // not an empty object.
        EXPECT_EQ(v["details"], c.details) << c.error.display();
        EXPECT_EQ(v["retryable"], c.retryable) << c.error.display();
        EXPECT_EQ(v["message"], "");
    }
    // Created after the loop so that the lines logged by the table's cases are not counted.
    base::log::ScopedCapture capture;
    (void)error_value(services::Error::other(""));
    ASSERT_EQ(lines(capture), 1u);
    // Even without a text the prefix is logged, unlike in command_error, which stays silent then.
    EXPECT_EQ(capture.records()[0].message, "[command] ");
}

TEST(CommandErrors, RecordReportFileAndOwnershipBuilders) {
    // "INTERNAL" and "internal" differ only in case and end with the same reason but different
    // codes: the first is matched by name, the second falls to the default for unknown kinds.
    const std::tuple<std::string, std::string, std::string> llm_cases[] = {
        {"no_key", "PRECONDITION_FAILED", "no_key"},
        {"builtin_provider", "PRECONDITION_FAILED", "builtin_provider"},
        {"not_found", "NOT_FOUND", "not_found"},
        {"INTERNAL", "INTERNAL", "internal"},
        {"internal", "INVALID_ARGUMENT", "internal"},
        {"SECRET_STORE", "INTERNAL", "keychain_failed"},
        {"key_required", "INVALID_ARGUMENT", "key_required"},
    };
    for (const auto& [kind, code, why] : llm_cases) {
        const json v = llm_error(kind, "m");
        EXPECT_EQ(v["code"], code) << kind;
        EXPECT_EQ(v["details"], reason(why)) << kind;
    }
    EXPECT_EQ(report_error_value("NOT_FOUND", "m", "report_not_found")["details"],
              reason("report_not_found"));
    EXPECT_TRUE(report_error_value("NOT_FOUND", "m", std::nullopt)["details"].is_null());
    // The limit, 1024 * 1024 bytes, appears only when the too-large flag is set; the next check
    // passes false and expects the reason alone.
    EXPECT_EQ(file_error("file_too_large", "m", true)["details"],
              json({{"max_bytes", 1048576}, {"reason", "file_too_large"}}));
    EXPECT_EQ(file_error("invalid_path", "m", false)["details"], reason("invalid_path"));
    EXPECT_EQ(node_in_subscription_error("sub_1")["details"],
              json({{"reason", "node_in_subscription"}, {"subscription_id", "sub_1"}}));
    // Compares the complete value, so the code and the retryable flag are covered along with the
    // reason.
    EXPECT_EQ(subscription_store_missing(), value("INTERNAL", reason("store_unavailable")));

    using control_plane::CpError;
    // The third argument is true in every row, so it cannot be what decides the outcome. Only the
    // exact code "TIMEOUT" or a boolean true under "transport" counts: the text "true" and the
    // lower-case "timeout" do not.
    const std::pair<CpError, bool> destroy_cases[] = {
        {CpError::make("TIMEOUT", "", true, nullptr), true},
        {CpError::make("UPSTREAM_ERROR", "", true, json{{"transport", true}}), true},
        {CpError::make("UPSTREAM_ERROR", "", true, json{{"transport", "true"}}), false},
        {CpError::make("UPSTREAM_ERROR", "", true, nullptr), false},
        {CpError::make("timeout", "", true, json::object()), false},
    };
    for (const auto& [error, uncertain] : destroy_cases)
        EXPECT_EQ(destroy_outcome_uncertain(error), uncertain) << error.code << error.details;
}

}  // namespace
}  // namespace tolm::app_commands::errors
