#include "src/node_agent/failure.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/mcp/mcp_types.hpp"

namespace tolm::node_agent {

namespace {

using app_tools::envelope::OrvenError;
using nlohmann::json;
using Kind = AgentFailure::Kind;

OrvenError agent_error(std::string code, std::string message, bool retryable, json details) {
    OrvenError e = OrvenError::make(std::move(code), std::move(message)).with_details(std::move(details));
    e.retryable = retryable;
    return e;
}

bool mentions_certificate(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower.find("certificate") != std::string::npos;
}

}  // namespace

std::string_view reason_code(Kind kind) {
    switch (kind) {
        case Kind::TokenUnavailable:
            return "agent_token_unavailable";
        case Kind::BadResponse:
            return "agent_bad_response";
        case Kind::TlsUntrusted:
            return "agent_tls_untrusted";
        case Kind::TokenRejected:
            return "agent_token_rejected";
        case Kind::Timeout:
            return "agent_timeout";
        case Kind::Unreachable:
            return "agent_unreachable";
        case Kind::ToolFailed:
            return "agent_tool_failed";
        case Kind::Busy:
            return "agent_busy";
    }
    return "agent_unreachable";
}

std::string log_reason(const AgentFailure& failure) {
    if (failure.kind == Kind::TokenUnavailable && failure.cp_error)
        if (auto why = failure.cp_error->reason())
            return *why;
    return std::string(reason_code(failure.kind));
}

bool is_server_id(std::string_view id) {
    if (id.size() < 5 || id.size() > 64 || !id.starts_with("srv_"))
        return false;
    for (const char c : id.substr(4)) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_'))
            return false;
    }
    return true;
}

AgentFailure classify_transport_error(const ostrel::mcp::McpError& error) {
    const std::string text = error.display();
    if (error.kind == ostrel::mcp::McpErrorKind::Transport && error.http_code == base::HttpErrorCode::tls)
        return AgentFailure::of(Kind::TlsUntrusted, text);
    if (mentions_certificate(text))
        return AgentFailure::of(Kind::TlsUntrusted, text);
    for (const char* refused : {"Auth required", "Insufficient scope", "HTTP 401", "HTTP 403"})
        if (text.find(refused) != std::string::npos)
            return AgentFailure::of(Kind::TokenRejected);
    if (error.http_status == 401 || error.http_status == 403)
        return AgentFailure::of(Kind::TokenRejected);
    return AgentFailure::of(Kind::Unreachable, text);
}

AgentFailure classify_init_error(const ostrel::mcp::McpError& error) {
    switch (error.kind) {
        case ostrel::mcp::McpErrorKind::Transport:
            return classify_transport_error(error);
        case ostrel::mcp::McpErrorKind::Rpc:
            return AgentFailure::of(Kind::Unreachable, "initialize 被拒绝：" + error.message);
        default:
            return AgentFailure::of(Kind::Unreachable, error.display());
    }
}

AgentFailure classify_service_error(const ostrel::mcp::McpError& error) {
    switch (error.kind) {
        case ostrel::mcp::McpErrorKind::Transport:
            return classify_transport_error(error);
        case ostrel::mcp::McpErrorKind::Timeout:
            return AgentFailure::of(Kind::Timeout);
        default:
            return AgentFailure::of(Kind::Unreachable, error.display());
    }
}

AgentFailure tool_failure(const json& value) {
    AgentFailure failure = AgentFailure::of(Kind::ToolFailed, "节点没有说明原因");
    if (!value.is_object())
        return failure;
    const auto error = value.find("error");
    if (error == value.end() || !error->is_object())
        return failure;
    if (const auto m = error->find("message"); m != error->end() && m->is_string())
        failure.text = m->get<std::string>();
    const auto kind = error->find("kind");
    failure.retryable = kind != error->end() && kind->is_string() && *kind == "retryable";
    return failure;
}

OrvenError into_orven(const AgentFailure& failure) {
    const std::string reason(reason_code(failure.kind));
    switch (failure.kind) {
        case Kind::TokenUnavailable: {
            const auto& cp = failure.cp_error;
            return agent_error(cp ? cp->code : "INTERNAL", cp ? cp->message : "", cp && cp->retryable,
                               json{{"reason", cp ? cp->reason().value_or(reason) : reason}});
        }
        case Kind::BadResponse:
            return agent_error("INTERNAL", "节点代理返回的数据不完整，这次没有更换", false,
                               json{{"reason", reason}, {"detail", failure.text}});
        case Kind::TlsUntrusted:
            return agent_error("UPSTREAM_ERROR", "无法确认节点证书，操作已停止（令牌没有发出）", false,
                               json{{"reason", reason}, {"detail", failure.text}});
        case Kind::TokenRejected:
            return agent_error("UPSTREAM_ERROR", "节点拒绝了这次操作令牌，请重新获取后重试", false,
                               json{{"reason", reason}});
        case Kind::Timeout:
            // The wait of a rotation, whichever limit ran out.
            return agent_error("TIMEOUT",
                               fmt::format("节点在 {} 秒内没有返回更换结果，可能仍在进行；不要立即重试，"
                                           "稍后确认连接或查看节点状态",
                                           180),
                               true, json{{"reason", reason}});
        case Kind::Unreachable:
            return agent_error("UPSTREAM_ERROR", "连不上节点代理，请确认这台服务器还在正常运行", true,
                               json{{"reason", reason}, {"detail", failure.text}});
        case Kind::ToolFailed:
            return agent_error("INTERNAL", "节点没能完成更换：" + failure.text, failure.retryable,
                               json{{"reason", reason}, {"retryable", failure.retryable}});
        case Kind::Busy:
            return agent_error("INTERNAL", "节点正在执行其他操作，稍后再试", true,
                               json{{"reason", reason}, {"retryable", true}});
    }
    return agent_error("INTERNAL", "", false, json{{"reason", reason}});
}

}  // namespace tolm::node_agent
