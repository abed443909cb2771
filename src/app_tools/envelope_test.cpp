#include "src/app_tools/envelope.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolm::app_tools::envelope {
namespace {

using Json = nlohmann::json;
using display::Changed;
using display::Fact;
using display::FactKey;

CallKey call(std::string session) {
    return CallKey{std::move(session), std::nullopt};
}

TEST(Envelope, TheModelReadsTheSummaryAndTheHintOnlyWhenItIsAText) {
    struct Case {
        const char* name;
        Json details;
        std::string content;
    };
    const Case cases[] = {
        {"no details", nullptr, "节点不存在"},
        {"number hint", Json{{"hint", 3}}, "节点不存在"},
        {"object hint", Json{{"hint", {{"a", 1}}}}, "节点不存在"},
        {"text hint", Json{{"hint", "先刷新节点列表"}}, "节点不存在 建议：先刷新节点列表"},
    };
    for (const auto& c : cases) {
        auto error = OrvenError::make("NOT_FOUND", "节点不存在");
        if (!c.details.is_null())
            error = std::move(error).with_details(c.details);
        auto r = finish(call("hint-" + std::string(c.name)), "NodeGet", ToolOutcome::fail(error));
        EXPECT_EQ(r.content, c.content) << c.name;
        EXPECT_TRUE(r.is_error);
    }
}

TEST(Envelope, TheEnvelopeHasItsEightKeysInByteOrder) {
    auto outcome = ToolOutcome::success("已连接", Json{{"state", "up"}});
    outcome.error = OrvenError::make("INTERNAL", "x");  // success with an error: the summary alone, no flag
    outcome = std::move(outcome).with_next(NextAction{"查看状态", "RuntimeStatus", Json::object()});
    auto r = finish(call("keys"), "VpnConnect", outcome);
    EXPECT_EQ(r.content, "已连接");
    EXPECT_FALSE(r.is_error);
    EXPECT_EQ(r.metadata.dump(),
              R"({"orven":{"contract_version":"3.63.0","data":{"state":"up"},"duration_ms":0,)"
              R"("error":{"code":"INTERNAL","contract_version":"3.63.0","details":null,"message":"x",)"
              R"("request_id":"","retryable":false},"next_actions":[{"args":{},"label":"查看状态",)"
              R"("tool":"RuntimeStatus"}],"ok":true,"request_id":"","summary":"已连接"}})");
    (void)take_outcome("keys", "VpnConnect");
}

TEST(Envelope, ParkedOutcomesAreNormalisedAndTakenOldestFirst) {
    std::vector<Fact> five(5, Fact{std::nullopt, FactKey::ProbeLatencyMs});
    auto failed = ToolOutcome::fail(OrvenError::make("INTERNAL", "a")).with_display(five, Changed::Restored);
    (void)finish(call("park"), "HttpCheck", failed);   // read-only: none
    (void)finish(call("park"), "VpnConnect", failed);  // keeps restored
    (void)finish(call("park"), "VpnConnect", ToolOutcome::fail(OrvenError::make("INTERNAL", "b")));
    (void)finish(call("park"), "VpnConnect", ToolOutcome::success("ok").with_display({}, Changed::Restored));

    auto http = take_outcome("park", "HttpCheck");
    ASSERT_TRUE(http);
    EXPECT_EQ(http->display.changed, Changed::None);
    EXPECT_EQ(http->display.facts.size(), 4u);
    EXPECT_EQ(take_outcome("park", "VpnConnect")->display.changed, Changed::Restored);
    EXPECT_EQ(take_outcome("park", "VpnConnect")->display.changed, Changed::Unknown);
    EXPECT_EQ(take_outcome("park", "VpnConnect")->display.changed, Changed::None);
    EXPECT_FALSE(take_outcome("park", "VpnConnect").has_value());
    EXPECT_FALSE(take_outcome("park", "HttpCheck").has_value());
}

TEST(Envelope, CallsWithAToolUseIdParkUnderItAndTheSessionDrainsLeftovers) {
    (void)finish(CallKey{"drain", "toolu_1"}, "NodeList", ToolOutcome::success("one"));
    (void)finish(CallKey{"drain", "toolu_2"}, "NodeList", ToolOutcome::success("two"));
    (void)finish(call("drain"), "NodeList", ToolOutcome::success("three"));
    (void)finish(call("other"), "NodeList", ToolOutcome::success("kept"));
    EXPECT_EQ(take_outcome_for_call("toolu_2")->summary, "two");
    // The session and tool name find only the call that had no tool-use id.
    EXPECT_EQ(take_outcome("drain", "NodeList")->summary, "three");
    EXPECT_FALSE(take_outcome("drain", "NodeList").has_value());
    EXPECT_EQ(drain_session("drain"), 1u);
    EXPECT_FALSE(take_outcome_for_call("toolu_1").has_value());
    EXPECT_EQ(take_outcome("other", "NodeList")->summary, "kept");
}

TEST(Envelope, SensitiveArgumentsAreMaskedAtAnyDepth) {
    Json args{{"Authorization", "Bearer abc"},
              {"servers", Json::array({Json{{"password", "p1"}, {"host", "h"}}, Json{{"password", "p2"}}})},
              {"note", "hello"}};
    auto plain = redact_args(nullptr, args);
    EXPECT_EQ(plain["Authorization"], "***");
    EXPECT_EQ(plain["servers"][0]["password"], "***");
    EXPECT_EQ(plain["servers"][1]["password"], "***");
    EXPECT_EQ(plain["servers"][0]["host"], "h");
    EXPECT_EQ(plain["note"], "hello");

    Json schema{{"properties", {{"note", {{"type", "string"}, {"sensitive", true}}}}}};
    EXPECT_EQ(redact_args(&schema, args)["note"], "***");
    EXPECT_TRUE(is_sensitive_field(nullptr, "monkey"));  // plain substring match
    EXPECT_FALSE(is_sensitive_field(nullptr, "host"));
}

TEST(Envelope, PreviewShowsEightEntriesCutsLongTextsAndNeedsOneUnmaskedEntry) {
    Json ten;
    for (char c = 'a'; c < 'a' + 10; ++c)
        ten[std::string(1, c)] = 1;
    auto preview = args_preview(nullptr, ten);
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->size(), 8u);
    EXPECT_FALSE(preview->contains("i"));

    std::string exact(200, 'x');
    std::string longer = std::string(200, 'y') + "中";
    auto texts = args_preview(nullptr, Json{{"a", exact}, {"b", longer}});
    EXPECT_EQ((*texts)["a"], exact);
    EXPECT_EQ((*texts)["b"], std::string(200, 'y') + "…");

    EXPECT_FALSE(args_preview(nullptr, Json{{"api_key", "k"}, {"token", "t"}}).has_value());
    EXPECT_FALSE(args_preview(nullptr, Json::array({1})).has_value());
    EXPECT_FALSE(args_preview(nullptr, Json::object()).has_value());
}

TEST(Envelope, ReadOnlyToolsAreMatchedExactly) {
    EXPECT_TRUE(is_readonly("RouteGet"));
    EXPECT_FALSE(is_readonly("routeget"));
    EXPECT_TRUE(is_readonly("read_public_issue_wall"));
    EXPECT_FALSE(is_readonly("VpnConnect"));
}

TEST(Display, WireForms) {
    display::Display d;
    EXPECT_EQ(d.to_json().dump(), R"({"changed":"unknown"})");
    d.facts.push_back(Fact{Json{{"ms", 12}}, FactKey::ProbeLatencyMs});
    d.facts.push_back(Fact{std::nullopt, FactKey::ScopeNoHttp3});
    d.actions.push_back(display::RevealReportDir{"r1"});
    d.actions.push_back(display::OpenHelperGuide{});
    d.changed = Changed::Restored;
    EXPECT_EQ(d.to_json().dump(),
              R"({"actions":[{"kind":"reveal_report_dir","report_id":"r1"},{"kind":"open_helper_guide"}],)"
              R"("changed":"restored","facts":[{"key":"probe.latency_ms","params":{"ms":12}},)"
              R"({"key":"scope.no_http3"}]})");
    EXPECT_EQ(display::fact_key_name(FactKey::CoreActiveVersion), "core.active_version");
    EXPECT_EQ(display::fact_key_name(FactKey::PlanLabel), "plan.label");
    EXPECT_EQ(display::fact_key_from_name("deepseek.verify"), FactKey::DeepseekVerify);
}

}  // namespace
}  // namespace tolm::app_tools::envelope
