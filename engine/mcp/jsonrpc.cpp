/*
 * Builds the JSON-RPC messages this client sends and classifies and unpacks the ones it receives.
 * The functions keep no state, so the caller supplies the ids and matches answers to them. An
 * incoming message goes through kind_of first: a Response is then ready for result_of and a
 * Request for method_not_found, both of which rely on the shape that kind_of has checked.
 */
#include "engine/mcp/jsonrpc.hpp"

namespace ostrel::mcp::jsonrpc {

nlohmann::json request(std::uint64_t id, std::string_view method, const nlohmann::json& params) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
}

nlohmann::json notification(std::string_view method, const nlohmann::json& params) {
    nlohmann::json n = {{"jsonrpc", "2.0"}, {"method", method}};
    // Null params leave the member out altogether, while request() writes whatever it is given, so
    // null there goes out as "params": null.
    if (!params.is_null())
        n["params"] = params;
    return n;
}

MessageKind kind_of(const nlohmann::json& message) {
    if (!message.is_object())
        return MessageKind::Invalid;
    auto id = message.find("id");
    // Only a string or an integer counts as an id. {"id": null, "method": "x"} is therefore sorted
    // as a notification, and {"id": 1.5, "result": {}} as invalid.
    const bool has_id = id != message.end() && (id->is_string() || id->is_number_integer());
    if (auto method = message.find("method"); method != message.end()) {
        if (!method->is_string())
            return MessageKind::Invalid;
        return has_id ? MessageKind::Request : MessageKind::Notification;
    }
    if (has_id && (message.contains("result") || message.contains("error")))
        return MessageKind::Response;
    return MessageKind::Invalid;
}

nlohmann::json method_not_found(const nlohmann::json& server_request) {
    // Needs a message that kind_of called a Request: at("id") throws when there is no id, and
    // value() throws when "method" is not a string.
    const std::string method = server_request.value("method", std::string());
    return {{"jsonrpc", "2.0"},
            {"id", server_request.at("id")},
            {"error", {{"code", -32601}, {"message", "Method not found: " + method}}}};
}

tolm::base::Result<nlohmann::json, McpError> result_of(const nlohmann::json& response) {
    if (auto error = response.find("error"); error != response.end()) {
        McpError e{McpErrorKind::Rpc, "", std::nullopt, std::nullopt, 0};
        if (error->is_object()) {
            // A code that is not an integer leaves rpc_code empty, and an error without a string
            // message is shown as its whole JSON text, so the caller still sees what the server
            // sent.
            if (auto code = error->find("code"); code != error->end() && code->is_number_integer())
                e.rpc_code = code->get<std::int64_t>();
            if (auto message = error->find("message"); message != error->end() && message->is_string())
                e.message = message->get<std::string>();
            else
                e.message = error->dump();
        } else {
            e.message = error->dump();
        }
        return tolm::base::err(std::move(e));
    }
    auto result = response.find("result");
    return result == response.end() ? nlohmann::json() : *result;
}

}  // namespace ostrel::mcp::jsonrpc
