#include "src/node_agent/failure.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/mcp/mcp_types.hpp"
#include "src/node_agent/session.hpp"

namespace tolm::node_agent {
namespace {

using nlohmann::json;
using Kind = AgentFailure::Kind;
using ostrel::mcp::McpError;
using ostrel::mcp::McpErrorKind;

McpError mcp_error(McpErrorKind kind, std::string message, int status = 0,
                   std::optional<base::HttpErrorCode> http = std::nullopt) {
    McpError e;
    e.kind = kind;
    e.message = std::move(message);
    e.http_status = status;
    e.http_code = http;
    return e;
}

TEST(AgentFailureTest, McpErrorsBecomeKinds) {
    const auto tls = mcp_error(McpErrorKind::Transport, "handshake failed", 0, base::HttpErrorCode::tls);
    EXPECT_EQ(classify_transport_error(tls).kind, Kind::TlsUntrusted);
    EXPECT_EQ(classify_transport_error(mcp_error(McpErrorKind::Transport, "bad CERTIFICATE chain")).kind,
              Kind::TlsUntrusted);
    EXPECT_EQ(classify_transport_error(mcp_error(McpErrorKind::Transport, "Auth required")).kind,
              Kind::TokenRejected);
    EXPECT_EQ(classify_transport_error(mcp_error(McpErrorKind::Transport, "no", 401)).kind,
              Kind::TokenRejected);
    const auto refused = classify_transport_error(mcp_error(
        McpErrorKind::Transport, "connection failed: refused", 0, base::HttpErrorCode::connect_failed));
    EXPECT_EQ(refused.kind, Kind::Unreachable);
    EXPECT_NE(refused.text.find("refused"), std::string::npos);

    const auto rpc = mcp_error(McpErrorKind::Rpc, "unsupported");
    EXPECT_EQ(classify_init_error(rpc).text, "initialize 被拒绝：unsupported");
    EXPECT_EQ(classify_init_error(rpc).kind, Kind::Unreachable);
    EXPECT_EQ(classify_service_error(rpc).kind, Kind::Unreachable);
    EXPECT_EQ(classify_service_error(mcp_error(McpErrorKind::Timeout, "late")).kind, Kind::Timeout);
    EXPECT_EQ(classify_service_error(tls).kind, Kind::TlsUntrusted);
}

TEST(AgentFailureTest, ToolFailureReadsTheAgentsReport) {
    struct Case {
        json value;
        std::string message;
        bool retryable;
    };
    for (const auto& c : std::vector<Case>{
             {json{{"error", {{"kind", "retryable"}}}}, "节点没有说明原因", true},
             {json{{"error", {{"kind", "fatal"}, {"message", "disk full"}}}}, "disk full", false},
             {json{{"error", {{"message", ""}}}}, "", false},
             {json{{"ok", false}}, "节点没有说明原因", false},
             {json("prose"), "节点没有说明原因", false},
         }) {
        const auto f = tool_failure(c.value);
        EXPECT_EQ(f.kind, Kind::ToolFailed) << c.value;
        EXPECT_EQ(f.text, c.message) << c.value;
        EXPECT_EQ(f.retryable, c.retryable) << c.value;
    }
}

TEST(AgentFailureTest, EachKindsToolError) {
    auto cp = control_plane::CpError::make("NOT_FOUND", "找不到这台服务器", false, json{{"reason", 7}});
    AgentFailure unavailable = AgentFailure::of(Kind::TokenUnavailable);
    unavailable.cp_error = cp;
    AgentFailure failed = AgentFailure::of(Kind::ToolFailed, "");
    failed.retryable = true;
    struct Case {
        AgentFailure failure;
        std::string code;
        std::string message;
        bool retryable;
        json details;
    };
    for (const auto& c : std::vector<Case>{
             {unavailable, "NOT_FOUND", "找不到这台服务器", false, {{"reason", "agent_token_unavailable"}}},
             {AgentFailure::of(Kind::BadResponse, "token"),
              "INTERNAL",
              "节点代理返回的数据不完整，这次没有更换",
              false,
              {{"reason", "agent_bad_response"}, {"detail", "token"}}},
             {AgentFailure::of(Kind::TlsUntrusted, "pin"),
              "UPSTREAM_ERROR",
              "无法确认节点证书，操作已停止（令牌没有发出）",
              false,
              {{"reason", "agent_tls_untrusted"}, {"detail", "pin"}}},
             {AgentFailure::of(Kind::TokenRejected),
              "UPSTREAM_ERROR",
              "节点拒绝了这次操作令牌，请重新获取后重试",
              false,
              {{"reason", "agent_token_rejected"}}},
             {AgentFailure::of(Kind::Timeout),
              "TIMEOUT",
              "节点在 180 秒内没有返回更换结果，可能仍在进行；不要立即重试，稍后确认连接或查看节点状态",
              true,
              {{"reason", "agent_timeout"}}},
             {AgentFailure::of(Kind::Unreachable, "refused"),
              "UPSTREAM_ERROR",
              "连不上节点代理，请确认这台服务器还在正常运行",
              true,
              {{"reason", "agent_unreachable"}, {"detail", "refused"}}},
             {failed,
              "INTERNAL",
              "节点没能完成更换：",
              true,
              {{"reason", "agent_tool_failed"}, {"retryable", true}}},
             {AgentFailure::of(Kind::Busy),
              "INTERNAL",
              "节点正在执行其他操作，稍后再试",
              true,
              {{"reason", "agent_busy"}, {"retryable", true}}},
         }) {
        const auto e = into_orven(c.failure);
        EXPECT_EQ(e.code, c.code) << c.message;
        EXPECT_EQ(e.message, c.message);
        EXPECT_EQ(e.retryable, c.retryable) << c.message;
        EXPECT_EQ(e.details, c.details) << c.message;
    }
    unavailable.cp_error = control_plane::CpError(cp).with_reason("server_gone");
    EXPECT_EQ(into_orven(unavailable).details, json({{"reason", "server_gone"}}));
    EXPECT_EQ(log_reason(unavailable), "server_gone");
}

TEST(AgentFailureTest, ServerIdRule) {
    for (const char* good : {"srv_a", "srv_A-1_b", "srv_a1"})
        EXPECT_TRUE(is_server_id(good)) << good;
    for (const char* bad : {"", "srv_", "SRV_a", "srv_a/b", "srv_a%2F", "srv_..", "srv_a b", "srv_é"})
        EXPECT_FALSE(is_server_id(bad)) << bad;
    EXPECT_TRUE(is_server_id("srv_" + std::string(60, 'a')));
    EXPECT_FALSE(is_server_id("srv_" + std::string(61, 'a')));
}

TEST(RotateValueTest, PortAndFailures) {
    EXPECT_EQ(*interpret_rotate_value(false, json{{"ok", true}, {"port", 24567}}), 24567);
    for (const json& port : {json(0), json(70000), json("443"), json(443.0), json(-1), json()}) {
        auto got = interpret_rotate_value(false, json{{"ok", true}, {"port", port}});
        ASSERT_FALSE(got) << port;
        EXPECT_EQ(got.error().kind, Kind::BadResponse);
        EXPECT_EQ(got.error().text, "agent 回包缺少 port");
    }
    for (const auto& [is_error, value] : std::vector<std::pair<bool, json>>{
             {true, json{{"ok", true}, {"port", 443}}},
             {false, json{{"ok", "true"}, {"port", 443}}},
             {false, json{{"port", 443}}},
         }) {
        auto got = interpret_rotate_value(is_error, value);
        ASSERT_FALSE(got) << value;
        EXPECT_EQ(got.error().kind, Kind::ToolFailed) << value;
    }
}

}  // namespace
}  // namespace tolm::node_agent
