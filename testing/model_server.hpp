// A scripted model service on loopback for tests that run the assistant's conversation loop: each request to
// its path gets the next scripted reply (the last one repeated) as a server-sent-event stream in the
// OpenAI-compatible (Chat Completions) or the Anthropic (Messages) wire form, cut into small reads so that
// events and multi-byte characters straddle them. The requests stay recorded for assertions.
//
// Played as a vendor (VendorRules), the service also refuses what that vendor's API refuses, with the
// vendor's own status and error text: a path other than its endpoint, a request without its key or version
// header, a model it does not serve, an output limit above the model's (or, for OpenAI's reasoning models,
// given as "max_tokens"), thinking for a model that takes none, a thinking budget under the least one or not
// below the output limit, a request over the model's context window, and tool results that do not answer the
// assistant's tool calls in order. The AI service test's request (a lone "ping") gets "pong" without using up
// a scripted reply, streamed as it asks, and a request that does not ask for a stream gets it as one whole
// answer; a streamed request that offers no tools (the conversation's compaction summary) gets the summary
// reply, when one is set.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "testing/http_server.hpp"

namespace tolm::testing {

// One streamed model reply: text pieces (each its own delta), then tool calls (id, name, input).
struct Reply {
    using Call = std::tuple<std::string, std::string, nlohmann::json>;
    Reply(std::vector<std::string> text = {}, std::vector<Call> calls = {}, int input_tokens = 0,
          int output_tokens = 0)
        : text(std::move(text)),
          calls(std::move(calls)),
          input_tokens(input_tokens),
          output_tokens(output_tokens) {}

    std::vector<std::string> text;
    std::vector<Call> calls;
    int input_tokens = 0;
    int output_tokens = 0;
    // When set, the text pieces after the first `before_gate` wait for the gate to open.
    std::shared_ptr<const Gate> gate;
    std::size_t before_gate = 0;
    // False: the stream stops after the text and the calls and is held open, never finished.
    bool ends = true;
};

// The body as a text/event-stream answer cut every 29 bytes.
ScriptedResponse stream(const std::string& body);

// A Chat Completions stream of the reply: deltas, tool calls, the finish reason, the usage and [DONE].
std::string openai_body(const Reply& reply);
// A Messages stream of the reply: text block, tool-use blocks, the stop reason and the usage.
std::string anthropic_body(const Reply& reply);

// The vendors whose refusals the service plays. DeepSeek speaks Chat Completions with texts of its own.
enum class Vendor { openai, deepseek, anthropic };

struct VendorRules {
    explicit VendorRules(Vendor vendor = Vendor::openai, std::map<std::string, std::uint32_t> models = {},
                         std::string path = {})
        : vendor(vendor), models(std::move(models)), path(std::move(path)) {}

    Vendor vendor;
    // The models the service serves, each with the most output tokens a request may ask for.
    std::map<std::string, std::uint32_t> models;
    // The path of the endpoint: the vendor's own when empty ("/v1/chat/completions", "/v1/messages").
    std::string path;
    // The models that refuse any thinking setting, as Anthropic's 3.5 and 3 families do.
    std::set<std::string> without_thinking;
    // Context windows in tokens, where a model's is to be checked: a request whose body (at four bytes a
    // token) and output limit do not fit is refused in the vendor's words.
    std::map<std::string, std::uint64_t> context;
};

// The vendor's answer to a request it refuses; nothing when it takes the request.
std::optional<ScriptedResponse> vendor_refusal(const VendorRules& rules, const RecordedRequest& request);

class ModelServer {
  public:
    // Answers POST `path` ("*" for any path) with the replies in the wire form `make` writes.
    ModelServer(std::string path, std::function<std::string(const Reply&)> make);
    // Answers as the vendor does, refusals included, in the vendor's wire form.
    explicit ModelServer(VendorRules rules);
    // Stops the server first: its handlers read the members below.
    ~ModelServer();
    ModelServer(const ModelServer&) = delete;
    ModelServer& operator=(const ModelServer&) = delete;

    // The context window of `model` from now on (the vendor's refusals only).
    void set_context(const std::string& model, std::uint64_t tokens);
    // Played as a vendor: its refusal of `request` under the rules as they stand now (set_context's
    // included); nothing when it takes the request.
    std::optional<ScriptedResponse> refusal(const RecordedRequest& request) const;

    // The body of the i-th request, parsed.
    nlohmann::json request(std::size_t i) const;
    // The chat's requests (streamed, and not the service test's), parsed, in order.
    std::vector<nlohmann::json> streamed_requests() const;
    // What each request carried as "thinking" (null: none), in order.
    std::vector<nlohmann::json> thinking_sent() const;

    ScriptedHttpServer http;
    // Set before the first request; read by the server's threads.
    std::vector<Reply> replies;
    std::optional<Reply> summary;
    std::atomic<std::size_t> next{0};

  private:
    ScriptedResponse answer(const Reply& reply) const;

    std::function<std::string(const Reply&)> body_;
    bool anthropic_ = false;
    mutable std::mutex rules_mu_;
    VendorRules rules_;
};

// One streamed answer of an OpenAI-compatible model: text deltas, then at most one tool call ("id", "name"
// and "input"); without its end when `ends` is false.
std::string model_answer(const std::vector<std::string>& text, const nlohmann::json& call = nullptr,
                         bool ends = true);

}  // namespace tolm::testing
