// A scripted model service on loopback for tests that run the assistant's conversation loop: each request to
// its path gets the next scripted reply (the last one repeated) as a server-sent-event stream in the
// OpenAI-compatible (Chat Completions) or the Anthropic (Messages) wire form, cut into small reads so that
// events and multi-byte characters straddle them. The requests stay recorded for assertions.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "testing/http_server.hpp"

namespace tolm::testing {

// One streamed model reply: text pieces (each its own delta), then tool calls (id, name, input).
struct Reply {
    std::vector<std::string> text;
    std::vector<std::tuple<std::string, std::string, nlohmann::json>> calls;
    int input_tokens = 0;
    int output_tokens = 0;
};

// The body as a text/event-stream answer cut every 29 bytes.
ScriptedResponse stream(const std::string& body);

// A Chat Completions stream of the reply: deltas, tool calls, the finish reason, the usage and [DONE].
std::string openai_body(const Reply& reply);
// A Messages stream of the reply: text block, tool-use blocks, the stop reason and the usage.
std::string anthropic_body(const Reply& reply);

class ModelServer {
  public:
    // Answers POST `path` ("*" for any path) with the replies in the wire form `make` writes.
    ModelServer(std::string path, std::function<std::string(const Reply&)> make);
    ModelServer(const ModelServer&) = delete;
    ModelServer& operator=(const ModelServer&) = delete;

    // The body of the i-th request, parsed.
    nlohmann::json request(std::size_t i) const;

    ScriptedHttpServer http;
    // Set before the first request; read by the server's threads.
    std::vector<Reply> replies;
    std::atomic<std::size_t> next{0};

  private:
    std::function<std::string(const Reply&)> body_;
};

}  // namespace tolm::testing
