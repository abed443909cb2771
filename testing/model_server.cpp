#include "testing/model_server.hpp"

#include <algorithm>

namespace tolm::testing {

using nlohmann::json;

ScriptedResponse stream(const std::string& body) {
    std::vector<std::size_t> cuts;
    for (std::size_t at = 29; at < body.size(); at += 29)
        cuts.push_back(at);
    return ScriptedResponse::sse(body, cuts, std::chrono::milliseconds(0));
}

std::string openai_body(const Reply& reply) {
    const auto frame = [](json delta, json finish = nullptr) {
        return "data: " +
               json{{"id", "chatcmpl-1"},
                    {"model", "deepseek-chat"},
                    {"choices",
                     json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish}}})}}
                   .dump() +
               "\n\n";
    };
    std::string body = frame({{"role", "assistant"}, {"content", ""}});
    for (const auto& piece : reply.text)
        body += frame({{"content", piece}});
    int index = 0;
    for (const auto& [id, name, input] : reply.calls)
        body += frame(
            {{"tool_calls", json::array({{{"index", index++},
                                          {"id", id},
                                          {"type", "function"},
                                          {"function", {{"name", name}, {"arguments", input.dump()}}}}})}});
    body += frame(json::object(), reply.calls.empty() ? "stop" : "tool_calls");
    body +=
        "data: " +
        json{{"id", "chatcmpl-1"},
             {"choices", json::array()},
             {"usage", {{"prompt_tokens", reply.input_tokens}, {"completion_tokens", reply.output_tokens}}}}
            .dump() +
        "\n\ndata: [DONE]\n\n";
    return body;
}

std::string anthropic_body(const Reply& reply) {
    const auto frame = [](const char* event, json data) {
        return std::string("event: ") + event + "\ndata: " + data.dump() + "\n\n";
    };
    std::string body =
        frame("message_start", {{"type", "message_start"},
                                {"message",
                                 {{"id", "msg_1"},
                                  {"type", "message"},
                                  {"role", "assistant"},
                                  {"model", "claude-test"},
                                  {"content", json::array()},
                                  {"usage", {{"input_tokens", reply.input_tokens}, {"output_tokens", 1}}}}}});
    int index = 0;
    if (!reply.text.empty()) {
        body += frame("content_block_start", {{"type", "content_block_start"},
                                              {"index", index},
                                              {"content_block", {{"type", "text"}, {"text", ""}}}});
        for (const auto& piece : reply.text)
            body += frame("content_block_delta", {{"type", "content_block_delta"},
                                                  {"index", index},
                                                  {"delta", {{"type", "text_delta"}, {"text", piece}}}});
        body += frame("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
        ++index;
    }
    for (const auto& [id, name, input] : reply.calls) {
        body += frame("content_block_start",
                      {{"type", "content_block_start"},
                       {"index", index},
                       {"content_block",
                        {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", json::object()}}}});
        body += frame("content_block_delta",
                      {{"type", "content_block_delta"},
                       {"index", index},
                       {"delta", {{"type", "input_json_delta"}, {"partial_json", input.dump()}}}});
        body += frame("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
        ++index;
    }
    body +=
        frame("message_delta", {{"type", "message_delta"},
                                {"delta", {{"stop_reason", reply.calls.empty() ? "end_turn" : "tool_use"}}},
                                {"usage", {{"output_tokens", reply.output_tokens}}}});
    body += frame("message_stop", {{"type", "message_stop"}});
    return body;
}

ModelServer::ModelServer(std::string path, std::function<std::string(const Reply&)> make)
    : body_(std::move(make)) {
    http.on("POST", std::move(path), [this](const RecordedRequest&) {
        const auto i = std::min(next++, replies.size() - 1);
        return stream(body_(replies[i]));
    });
}

json ModelServer::request(std::size_t i) const {
    return json::parse(http.requests().at(i).body);
}

}  // namespace tolm::testing
