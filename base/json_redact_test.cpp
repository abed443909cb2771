/*
 * Feeds malformed token records through a small record reader and compares the redacted form of
 * each resulting error with the text expected in a log. Token and its json_read supply the reader,
 * so the errors come from real reads and not from hand-written messages. The table pairs an input
 * with its log line, and the loop reads, redacts and compares.
 */
#include "base/json_redact.hpp"

#include <gtest/gtest.h>

#include "base/json_record.hpp"

namespace tolm::base {
namespace {

struct Token {
    std::uint64_t expires = 0;
    std::string kind;
};

JsonStatus json_read(const JsonNode& node, Token& t) {
    static constexpr std::string_view kKinds[] = {"api", "oauth"};
    return JsonRecord("Token")
        .required("expires", t.expires)
        .required("kind",
                  [&](const JsonNode& n) -> JsonStatus {
                      auto r = json_read_tag(n, kKinds);
                      if (!r)
                          return err(std::move(r).error());
                      // The tag reader yields an index into kKinds, so "oauth" gives 1 and the
                      // stored text comes from the table, not from the input.
                      t.kind = std::string(kKinds[*r]);
                      return {};
                  })
        .deny_unknown_fields()
        .read(node);
}

TEST(JsonRedact, ReaderErrorsLoseTheInputButKeepKindExpectationAndPosition) {
    struct Case {
        std::string_view text;
        std::string_view logged;
    };
    // The first input holds ", expected " inside its own string, so a cut at the first match would
    // leave part of it in the log. The last three messages start with no prefix the redactor
    // handles and pass unchanged.
    const Case cases[] = {
        {R"({"expires":"sk-secret, expected nothing"})",
         "invalid type: string, expected u64 at line 1 column 40"},
        {R"({"expires":-5})", "invalid value: integer, expected u64 at line 1 column 13"},
        {R"({"expires":1.5})", "invalid type: floating point, expected u64 at line 1 column 14"},
        {R"({"expires":true})", "invalid type: boolean, expected u64 at line 1 column 15"},
        {R"({"expires":[]})", "invalid type: sequence, expected u64 at line 1 column 11"},
        {R"({"expires":1,"kind":"sk-live"})",
         "unknown variant, expected `api` or `oauth` at line 1 column 29"},
        {R"({"expires":1,"sk-key":1})", "unknown field, expected `expires` or `kind` at line 1 column 21"},
        {R"({"expires":1})", "missing field `kind` at line 1 column 13"},
        {R"({"expires":1,"expires":2,"kind":"api"})", "duplicate field `expires` at line 1 column 22"},
        {R"({"expires":1} sk-x)", "trailing characters at line 1 column 15"},
    };
    for (const auto& c : cases) {
        auto r = json_from_text<Token>(c.text);
        ASSERT_FALSE(r) << c.text;
        const std::string logged = json_error_without_input(r.error());
        EXPECT_EQ(logged, c.logged) << r.error().to_string();
        // Catches a leak independently of the expected text, since the secret-like inputs here
        // contain "sk-".
        EXPECT_EQ(logged.find("sk-"), std::string::npos);
    }
}

}  // namespace
}  // namespace tolm::base
