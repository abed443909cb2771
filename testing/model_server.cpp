/*
 * Turns scripted replies into server-sent-event streams in two wire forms and serves them over
 * HTTP, in one mode after checking the request as a model vendor would. A reply first becomes a
 * list of frames. A finished, ungated reply is joined into one string and cut up by stream(),
 * while a gated or unfinished one goes through frames_response(), which keeps the split point and
 * can hold the stream open. In vendor mode a request passes vendor_refusal(), then the
 * whole-answer, service-test and summary branches, and what is left takes the next scripted reply.
 * Handlers share the atomic counter `next`, while the rules may change during a run and so sit
 * behind a mutex.
 */
#include "testing/model_server.hpp"

#include <algorithm>
#include <set>

namespace tolm::testing {

using nlohmann::json;

namespace {

// A reply's stream as frames; the frames from `gate_at` on wait for the reply's gate.
struct Frames {
    // An entry carries its own closing blank line, so plain concatenation gives a valid stream.
    // The last Chat Completions entry holds two events, the usage and [DONE].
    std::vector<std::string> frames;
    // An index into `frames`, which may equal frames.size() when nothing follows the gated point.
    // It is filled in for ungated replies too, and frames_response() ignores it then.
    std::size_t gate_at = 0;
};

// The frames as pieces cut every 29 bytes, the first piece from `gate_at` on held by the gate.
ScriptedResponse frames_response(const Frames& f, const Reply& reply) {
    ScriptedResponse r;
    r.content_type = "text/event-stream";
    // Slices one run of bytes without regard to frame or character boundaries: 70 bytes become
    // pieces of 29, 29 and 12. An empty run adds no piece at all, so no gate is attached when
    // there is nothing to hold back.
    const auto add = [&](const std::string& bytes, bool gated) {
        for (std::size_t at = 0; at < bytes.size(); at += 29) {
            r.pieces.push_back(
                {bytes.substr(at, 29), std::chrono::milliseconds(0), gated ? reply.gate : nullptr});
            // The gate goes on the first slice of the run; the slices after it are queued behind
            // that one and need no gate of their own.
            gated = false;
        }
    };
    // The two sides of the gate are gathered and sliced separately. Slicing the whole stream at
    // once could put the end of the last free frame into a held piece, and a test waiting for that
    // text before opening the gate would hang.
    std::string before;
    std::string after;
    for (std::size_t i = 0; i < f.frames.size(); ++i)
        (reply.gate && i >= f.gate_at ? after : before) += f.frames[i];
    add(before, false);
    add(after, true);
    // A reply without an end must leave the connection open after its last piece, so that the
    // client sees a stalled stream and not a closed one.
    r.stall_after = !reply.ends;
    return r;
}

// Builds the Chat Completions form and notes where the gate falls. With text {"a", "b", "c"} and
// before_gate 1, the role frame is 0 and "a" is 1, so gate_at becomes 2 and "b" is the first frame
// held.
Frames openai_frames(const Reply& reply) {
    // `finish` defaults to JSON null, so the frames before the last one still carry a
    // "finish_reason" key, with no reason in it.
    const auto frame = [](json delta, json finish = nullptr) {
        return "data: " +
               json{{"id", "chatcmpl-1"},
                    {"model", "deepseek-chat"},
                    {"choices",
                     json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish}}})}}
                   .dump() +
               "\n\n";
    };
    Frames f;
    // The role frame precedes the text loop, so gate_at is at least 1 and this frame goes out at
    // once even when before_gate is 0.
    f.frames.push_back(frame({{"role", "assistant"}, {"content", ""}}));
    for (std::size_t i = 0; i < reply.text.size(); ++i) {
        if (i == reply.before_gate)
            f.gate_at = f.frames.size();
        f.frames.push_back(frame({{"content", reply.text[i]}}));
    }
    // The loop never meets a before_gate at or past the end of the text, empty text included. The
    // gate then falls right after the text, holding back the tool calls and the ending.
    if (reply.before_gate >= reply.text.size())
        f.gate_at = f.frames.size();
    // Calls are numbered from 0 in reply order, because clients use the index to tell parallel
    // calls apart. The input travels as a string of JSON inside the JSON, hence the dump() for
    // "arguments".
    int index = 0;
    for (const auto& [id, name, input] : reply.calls)
        f.frames.push_back(frame(
            {{"tool_calls", json::array({{{"index", index++},
                                          {"id", id},
                                          {"type", "function"},
                                          {"function", {{"name", name}, {"arguments", input.dump()}}}}})}}));
    // An unfinished reply leaves out the finish reason, the usage and [DONE], so nothing in the
    // stream tells the client that the answer is complete.
    if (!reply.ends)
        return f;
    f.frames.push_back(frame(json::object(), reply.calls.empty() ? "stop" : "tool_calls"));
    // The usage comes in a chunk of its own with an empty "choices" array, so a client must not
    // read choices[0] without checking.
    f.frames.push_back(
        "data: " +
        json{{"id", "chatcmpl-1"},
             {"choices", json::array()},
             {"usage", {{"prompt_tokens", reply.input_tokens}, {"completion_tokens", reply.output_tokens}}}}
            .dump() +
        "\n\ndata: [DONE]\n\n");
    return f;
}

// Builds the Messages form, in which text and tool calls are numbered blocks, each with a start, a
// delta part and a stop. With two text pieces and before_gate 1, the message start, the block
// start and the first delta are frames 0 to 2, and gate_at is 3.
Frames anthropic_frames(const Reply& reply) {
    // The event name is written on the "event:" line, and callers repeat it as "type" in the data,
    // so the two must be changed together.
    const auto frame = [](const char* event, json data) {
        return std::string("event: ") + event + "\ndata: " + data.dump() + "\n\n";
    };
    Frames f;
    f.frames.push_back(frame("message_start",
                             {{"type", "message_start"},
                              {"message",
                               {{"id", "msg_1"},
                                {"type", "message"},
                                {"role", "assistant"},
                                {"model", "claude-test"},
                                {"content", json::array()},
                                {"usage", {{"input_tokens", reply.input_tokens}, {"output_tokens", 1}}}}}}));
    // One counter runs over text and tool blocks alike: with text, the text block is 0 and the
    // first call is 1; without text, the first call is 0.
    int index = 0;
    // This value stands when the reply has no text: the message start goes out and the first tool
    // block, or the ending, waits. With text, one of the two assignments below replaces it.
    f.gate_at = f.frames.size();
    if (!reply.text.empty()) {
        f.frames.push_back(
            frame("content_block_start", {{"type", "content_block_start"},
                                          {"index", index},
                                          {"content_block", {{"type", "text"}, {"text", ""}}}}));
        for (std::size_t i = 0; i < reply.text.size(); ++i) {
            if (i == reply.before_gate)
                f.gate_at = f.frames.size();
            f.frames.push_back(
                frame("content_block_delta", {{"type", "content_block_delta"},
                                              {"index", index},
                                              {"delta", {{"type", "text_delta"}, {"text", reply.text[i]}}}}));
        }
        // With all the text ahead of the gate, the block's stop frame is the first one held, so
        // the client has the full text in a block that is still open.
        if (reply.before_gate >= reply.text.size())
            f.gate_at = f.frames.size();
        f.frames.push_back(frame("content_block_stop", {{"type", "content_block_stop"}, {"index", index}}));
        ++index;
    }
    // The start frame carries an empty input object. The real input follows as JSON text in a
    // single delta, so a client has to assemble and parse the delta and not trust the input in the
    // start frame.
    for (const auto& [id, name, input] : reply.calls) {
        f.frames.push_back(
            frame("content_block_start",
                  {{"type", "content_block_start"},
                   {"index", index},
                   {"content_block",
                    {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", json::object()}}}}));
        f.frames.push_back(
            frame("content_block_delta",
                  {{"type", "content_block_delta"},
                   {"index", index},
                   {"delta", {{"type", "input_json_delta"}, {"partial_json", input.dump()}}}}));
        f.frames.push_back(frame("content_block_stop", {{"type", "content_block_stop"}, {"index", index}}));
        ++index;
    }
    if (!reply.ends)
        return f;
    // The final output count is given here; the message start carried just a placeholder count of
    // 1. The stop reason depends on whether the reply has calls.
    f.frames.push_back(
        frame("message_delta", {{"type", "message_delta"},
                                {"delta", {{"stop_reason", reply.calls.empty() ? "end_turn" : "tool_use"}}},
                                {"usage", {{"output_tokens", reply.output_tokens}}}}));
    f.frames.push_back(frame("message_stop", {{"type", "message_stop"}}));
    return f;
}

// Drops gate_at, so the result suits replies that are sent without a pause. An unfinished reply
// simply gives a shorter string here.
std::string joined(const Frames& f) {
    std::string out;
    for (const auto& frame : f.frames)
        out += frame;
    return out;
}

// ---- the vendors' refusals ----

ScriptedResponse openai_error(int status, const std::string& message, json type, json param, json code) {
    return ScriptedResponse::json(
        status,
        json{{"error", {{"message", message}, {"type", std::move(type)}, {"param", param}, {"code", code}}}}
            .dump());
}

ScriptedResponse anthropic_error(int status, const std::string& type, const std::string& message) {
    return ScriptedResponse::json(
        status, json{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}}.dump());
}

// Tool messages must answer the tool calls of the assistant message right before them, every one of them,
// before anything else comes.
std::optional<ScriptedResponse> openai_tool_order(const json& messages) {
    // The ids called but not yet answered. An assistant message fills the set and tool messages
    // empty it.
    std::set<std::string> open;
    for (const auto& m : messages) {
        const std::string role = m.value("role", "");
        if (role == "tool") {
            const std::string id = m.value("tool_call_id", "");
            // erase() returns 0 both for an id that was never called and for one already answered,
            // so a second answer to the same call is refused as well.
            if (!open.erase(id))
                return openai_error(400,
                                    "Invalid parameter: messages with role 'tool' must be a response to a "
                                    "preceeding message with 'tool_calls'.",
                                    "invalid_request_error", "messages.[].role", nullptr);
            continue;
        }
        // A message of another role closes the answering phase. After calls "a" and "b", a tool
        // message for "a" and then a user message, "b" is still open and is the id listed. The set
        // gives the ids in sorted order, not call order.
        if (!open.empty()) {
            std::string ids;
            for (const auto& id : open)
                ids += (ids.empty() ? "" : ", ") + id;
            return openai_error(400,
                                "An assistant message with 'tool_calls' must be followed by tool messages "
                                "responding to each 'tool_call_id'. The following tool_call_ids did not have "
                                "response messages: " +
                                    ids,
                                "invalid_request_error", "messages", nullptr);
        }
        if (role == "assistant" && m.contains("tool_calls") && m["tool_calls"].is_array())
            for (const auto& call : m["tool_calls"])
                open.insert(call.value("id", ""));
    }
    // Calls still open when the list ends are not refused, since no later message has come before
    // their answers.
    return std::nullopt;
}

// Each tool_use block must be answered by a tool_result block in the very next (user) message, and a
// tool_result must answer a tool_use of the message before it.
std::optional<ScriptedResponse> anthropic_tool_order(const json& messages) {
    std::set<std::string> open;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        // Picking between an element and json() yields a temporary, whose life the reference
        // extends to the end of this pass. Missing or plain string content is not an array, so it
        // has no blocks and answers nothing.
        const json& content = messages[i].contains("content") ? messages[i]["content"] : json();
        // Results and new calls are gathered apart from `open` during the scan, so a result can
        // match only a call of the previous message, never one in its own message.
        std::set<std::string> answered;
        std::set<std::string> uses;
        if (content.is_array())
            for (std::size_t j = 0; j < content.size(); ++j) {
                const std::string type = content[j].value("type", "");
                if (type == "tool_result") {
                    const std::string id = content[j].value("tool_use_id", "");
                    if (!open.count(id))
                        return anthropic_error(
                            400, "invalid_request_error",
                            "messages." + std::to_string(i) + ".content." + std::to_string(j) +
                                ": unexpected `tool_use_id` found in `tool_result` blocks: " + id +
                                ". Each `tool_result` block must have a corresponding "
                                "`tool_use` block in the previous message.");
                    answered.insert(id);
                } else if (type == "tool_use") {
                    uses.insert(content[j].value("id", ""));
                }
            }
        for (const auto& id : answered)
            open.erase(id);
        // `open` is empty on the first pass, so i is at least 1 here and i - 1 names the message
        // that made the call. The text reports one id, the first in sorted order.
        if (!open.empty())
            return anthropic_error(
                400, "invalid_request_error",
                "messages." + std::to_string(i - 1) +
                    ": `tool_use` ids were found without `tool_result` blocks immediately "
                    "after: " +
                    *open.begin() +
                    ". Each `tool_use` block must have a corresponding `tool_result` block "
                    "in the next message.");
        // The earlier calls are all answered by now, so the set is replaced and not merged. Calls
        // in the last message are left unchecked, as no message follows them.
        open = std::move(uses);
    }
    return std::nullopt;
}

// The tokens of a request as the scripted vendors count them: four bytes of its body a token.
std::uint64_t request_tokens(const RecordedRequest& r) {
    // The whole body counts, JSON syntax and tool definitions included, and the division rounds
    // down: 4003 bytes are 1000 tokens. A test that aims at a window's edge has to size the full
    // body.
    return r.body.size() / 4;
}

// OpenAI's reasoning models ("o1", "o3-mini", "o4-mini", "gpt-5") take the output limit only as
// "max_completion_tokens".
bool openai_reasoning_model(const std::string& model) {
    // The digit after the "o" keeps out names that merely begin with that letter. The size test
    // must stay first, as it guards both index reads.
    return (model.size() >= 2 && model[0] == 'o' && model[1] >= '0' && model[1] <= '9') ||
           model.starts_with("gpt-5");
}

// The checks run in a fixed order and the first failure is the answer: key, model, name of the
// limit field, size of the limit, order of tool messages. A request with several mistakes
// therefore reports the earliest. `body` must be an object, which vendor_refusal() ensures before
// calling.
std::optional<ScriptedResponse> chat_completions_refusal(const VendorRules& rules, const RecordedRequest& r,
                                                         const json& body) {
    const bool deepseek = rules.vendor == Vendor::deepseek;
    const auto auth = r.header("Authorization");
    // "Bearer " is 7 characters long, so a header of that size or less has no key after the
    // prefix. The key's value is not compared with anything.
    if (!auth || !auth->starts_with("Bearer ") || auth->size() <= 7)
        return deepseek
                   ? openai_error(401, "Authentication Fails, Your api key: ****  is invalid",
                                  "authentication_error", nullptr, "invalid_request_error")
                   : openai_error(401,
                                  "You didn't provide an API key. You need to provide your API key in an "
                                  "Authorization header using Bearer auth (i.e. Authorization: Bearer "
                                  "YOUR_KEY).",
                                  "invalid_request_error", nullptr, nullptr);
    const std::string model = body.value("model", "");
    const auto served = rules.models.find(model);
    if (served == rules.models.end())
        return deepseek
                   ? openai_error(400, "Model Not Exist", "invalid_request_error", nullptr,
                                  "invalid_request_error")
                   : openai_error(404,
                                  "The model `" + model + "` does not exist or you do not have access to it.",
                                  "invalid_request_error", nullptr, "model_not_found");
    if (!deepseek && openai_reasoning_model(model) && body.contains("max_tokens"))
        return openai_error(400,
                            "Unsupported parameter: 'max_tokens' is not supported with this model. Use "
                            "'max_completion_tokens' instead.",
                            "invalid_request_error", "max_tokens", "unsupported_parameter");
    // When both fields are present, "max_completion_tokens" is the one checked, and its name goes
    // into the error.
    const char* field = body.contains("max_completion_tokens") ? "max_completion_tokens" : "max_tokens";
    // A limit that is absent, negative or not an integer skips the size check. A limit equal to
    // the model's passes: with 8192 served, 8192 is taken and 8193 refused.
    if (body.contains(field) && body[field].is_number_unsigned()) {
        const auto asked = body[field].get<std::uint64_t>();
        if (asked > served->second) {
            const std::string n = std::to_string(asked);
            if (deepseek)
                return openai_error(400,
                                    "Invalid max_tokens value, the valid range of max_tokens is [1, " +
                                        std::to_string(served->second) + "]",
                                    "invalid_request_error", nullptr, "invalid_request_error");
            return openai_error(400,
                                std::string(field) + " is too large: " + n +
                                    ". This model supports at most " + std::to_string(served->second) +
                                    " completion tokens, whereas you provided " + n + ".",
                                "invalid_request_error", field, "invalid_value");
        }
    }
    if (body.contains("messages") && body["messages"].is_array())
        return openai_tool_order(body["messages"]);
    return std::nullopt;
}

// The Messages counterpart of chat_completions_refusal(), with the same first-failure rule and the
// same need for an object body. The output limit is settled before the thinking and window checks
// because both compare against it.
std::optional<ScriptedResponse> messages_refusal(const VendorRules& rules, const RecordedRequest& r,
                                                 const json& body) {
    const auto key = r.header("x-api-key");
    if (!key || key->empty())
        return anthropic_error(401, "authentication_error", "x-api-key header is required");
    if (!r.header("anthropic-version"))
        return anthropic_error(400, "invalid_request_error", "anthropic-version: header is required");
    const std::string model = body.value("model", "");
    const auto served = rules.models.find(model);
    if (served == rules.models.end())
        return anthropic_error(404, "not_found_error", "model: " + model);
    // Unlike in Chat Completions, the limit is required here, so a missing, negative or fractional
    // one is refused and `asked` below always has a value.
    if (!body.contains("max_tokens") || !body["max_tokens"].is_number_unsigned())
        return anthropic_error(400, "invalid_request_error", "max_tokens: Field required");
    const auto asked = body["max_tokens"].get<std::uint64_t>();
    if (asked > served->second)
        return anthropic_error(400, "invalid_request_error",
                               "max_tokens: " + std::to_string(asked) + " > " +
                                   std::to_string(served->second) +
                                   ", which is the maximum allowed number of output tokens for " + model);
    // The mere presence of the key is enough, whatever its value, so a client has to leave
    // "thinking" out for these models.
    if (body.contains("thinking") && rules.without_thinking.contains(model))
        return anthropic_error(400, "invalid_request_error", "'" + model + "' does not support thinking.");
    // A thinking budget counts within max_tokens.
    if (const json thinking = body.value("thinking", json());
        thinking.is_object() && thinking.value("type", "") == "enabled") {
        // A missing budget counts as 0 and so fails the minimum. The budget must also be strictly
        // below the limit: with a budget of 2048, a limit of 2048 is refused and 2049 passes.
        const auto budget = thinking.value("budget_tokens", std::uint64_t{0});
        if (budget < 1024)
            return anthropic_error(
                400, "invalid_request_error",
                "thinking.enabled.budget_tokens: Input should be greater than or equal to 1024");
        if (asked <= budget)
            return anthropic_error(400, "invalid_request_error",
                                   "`max_tokens` must be greater than `thinking.budget_tokens`");
    }
    // Models without an entry in `context` have no window check. With a window of 1000, a
    // 4400-byte body counts as 1100 tokens and is too long by itself. A 3200-byte body counts as
    // 800, so a limit of 200 just fits and 300 is refused with the second text, which a client can
    // cure by lowering its limit.
    if (const auto window = rules.context.find(model); window != rules.context.end()) {
        const auto input = request_tokens(r);
        if (input > window->second)
            return anthropic_error(400, "invalid_request_error",
                                   "prompt is too long: " + std::to_string(input) + " tokens > " +
                                       std::to_string(window->second) + " maximum");
        if (input + asked > window->second)
            return anthropic_error(
                400, "invalid_request_error",
                "input length and `max_tokens` exceed context limit: " + std::to_string(input) + " + " +
                    std::to_string(asked) + " > " + std::to_string(window->second) +
                    ", decrease input length or `max_tokens` and try again");
    }
    if (body.contains("messages") && body["messages"].is_array())
        return anthropic_tool_order(body["messages"]);
    return std::nullopt;
}

std::string endpoint_path(const VendorRules& rules) {
    if (!rules.path.empty())
        return rules.path;
    return rules.vendor == Vendor::anthropic ? "/v1/messages" : "/v1/chat/completions";
}

// One whole answer of "pong", as a request that asks for no stream gets it.
ScriptedResponse whole_answer(const VendorRules& rules, const json& body) {
    // Reading by key needs an object; the handler gets here only after vendor_refusal() has
    // accepted the body. The model name is echoed back from the request.
    const std::string model = body.value("model", "");
    if (rules.vendor == Vendor::anthropic)
        return ScriptedResponse::json(200,
                                      json{{"id", "msg_test"},
                                           {"type", "message"},
                                           {"role", "assistant"},
                                           {"model", model},
                                           {"content", json::array({{{"type", "text"}, {"text", "pong"}}})},
                                           {"stop_reason", "end_turn"},
                                           {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}}
                                          .dump());
    return ScriptedResponse::json(
        200, json{{"id", "chatcmpl-test"},
                  {"object", "chat.completion"},
                  {"model", model},
                  {"choices", json::array({{{"index", 0},
                                            {"message", {{"role", "assistant"}, {"content", "pong"}}},
                                            {"finish_reason", "stop"}}})},
                  {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}}}}
                 .dump());
}

bool asks_for_stream(const json& body) {
    // value() throws on anything but an object, so the test for one comes first. This lets callers
    // pass the discarded result of a failed parse.
    return body.is_object() && body.value("stream", false);
}

// The AI service test's request: one user message "ping", without tools or a system prompt.
bool is_service_test(const json& body) {
    // The comparison is of whole values: key order does not matter, but a second message, an extra
    // key or content given as blocks makes it an ordinary request.
    return body.is_object() && !body.contains("tools") && !body.contains("system") &&
           body.value("messages", json()) == json::array({{{"content", "ping"}, {"role", "user"}}});
}

}  // namespace

ScriptedResponse stream(const std::string& body) {
    // Cut positions lie strictly inside the body, which avoids an empty last piece: 58 bytes are
    // cut once, at 29, and a body of 29 bytes or fewer is not cut.
    std::vector<std::size_t> cuts;
    for (std::size_t at = 29; at < body.size(); at += 29)
        cuts.push_back(at);
    return ScriptedResponse::sse(body, cuts, std::chrono::milliseconds(0));
}

std::string openai_body(const Reply& reply) {
    return joined(openai_frames(reply));
}

std::string anthropic_body(const Reply& reply) {
    return joined(anthropic_frames(reply));
}

// Checks what both wire forms share, then hands over to the vendor's own checks. The path comes
// first, so a wrong path gets a 404 even with an unreadable body.
std::optional<ScriptedResponse> vendor_refusal(const VendorRules& rules, const RecordedRequest& request) {
    const bool anthropic = rules.vendor == Vendor::anthropic;
    if (request.path != endpoint_path(rules))
        return anthropic ? anthropic_error(404, "not_found_error", "Not Found")
                         : openai_error(404, "Invalid URL (POST " + request.path + ")",
                                        "invalid_request_error", nullptr, nullptr);
    // With exceptions turned off, a parse failure gives a discarded value, which is not an object.
    // The next test thus catches broken JSON as well as arrays and bare values, and the functions
    // called below can read by key.
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object())
        return anthropic
                   ? anthropic_error(400, "invalid_request_error", "There was an error parsing the body")
                   : openai_error(400, "We could not parse the JSON body of your request.",
                                  "invalid_request_error", nullptr, nullptr);
    return anthropic ? messages_refusal(rules, request, body)
                     : chat_completions_refusal(rules, request, body);
}

// Calls `make` once with an empty reply to learn the wire form, so it must cope with one. Requests
// are not inspected in this mode: any POST to the path takes a reply.
ModelServer::ModelServer(std::string path, std::function<std::string(const Reply&)> make)
    : body_(std::move(make)) {
    // The two wire forms tell themselves apart by their first frame.
    anthropic_ = body_(Reply{}).starts_with("event:");
    http.on("POST", std::move(path), [this](const RecordedRequest&) {
        // The atomic increment gives concurrent requests different numbers, and the minimum
        // repeats the last reply: two replies are used as 0, 1, 1, 1. `replies` must have an entry
        // by the first request, as size() - 1 wraps around on an empty list.
        const auto i = std::min(next++, replies.size() - 1);
        return answer(replies[i]);
    });
}

ModelServer::ModelServer(VendorRules rules)
    : anthropic_(rules.vendor == Vendor::anthropic), rules_(std::move(rules)) {
    body_ = anthropic_ ? anthropic_body : openai_body;
    // The handler takes any path so that a wrong one reaches vendor_refusal() and gets the
    // vendor's own 404. Its branches return before `next` is touched, so refused requests, whole
    // answers, service tests and summaries leave the script where it was.
    http.on("POST", "*", [this](const RecordedRequest& r) {
        VendorRules rules;
        {
            // The rules are copied under the lock and used after it is released. The whole request
            // is judged by one set of rules, and set_context() does not wait for it.
            std::lock_guard lock(rules_mu_);
            rules = rules_;
        }
        if (auto refused = vendor_refusal(rules, r))
            return *refused;
        const json body = json::parse(r.body, nullptr, false);
        if (!asks_for_stream(body))
            return whole_answer(rules, body);
        // The service test is answered as a chat request is, without using up a scripted reply.
        if (is_service_test(body))
            return answer(Reply{{"pong"}, {}, 1, 1});
        // This must come after the service test, which offers no tools either and would otherwise
        // get the summary. With no summary set, such a request takes the next scripted reply.
        if (summary && !body.contains("tools"))
            return answer(*summary);
        const auto i = std::min(next++, replies.size() - 1);
        return answer(replies[i]);
    });
}

ModelServer::~ModelServer() {
    // Members are destroyed in reverse order of declaration, so `http`, declared before the
    // replies and the rules, would go last and its handlers could still read members already gone.
    http.stop();
}

// Adds or replaces the window; a request whose handler has already copied the rules keeps the old
// one. The Messages checks are the ones that read it, so it changes nothing for a Chat Completions
// vendor.
void ModelServer::set_context(const std::string& model, std::uint64_t tokens) {
    std::lock_guard lock(rules_mu_);
    rules_.context[model] = tokens;
}

// Runs the same check as the handler without sending anything or advancing `next`, so a test can
// ask what would happen to a request without disturbing the script.
std::optional<ScriptedResponse> ModelServer::refusal(const RecordedRequest& request) const {
    std::lock_guard lock(rules_mu_);
    return vendor_refusal(rules_, request);
}

// A finished, ungated reply goes through `body_`, and so through the caller's `make`. A joined
// string cannot express a gate or a held-open end, so other replies use the built-in frames of the
// detected form, and `make` has no part in them.
ScriptedResponse ModelServer::answer(const Reply& reply) const {
    if (!reply.gate && reply.ends)
        return stream(body_(reply));
    return frames_response(anthropic_ ? anthropic_frames(reply) : openai_frames(reply), reply);
}

// Parses strictly, so a recorded body that is not JSON throws and fails the test at this point.
json ModelServer::request(std::size_t i) const {
    return json::parse(http.requests().at(i).body);
}

std::vector<json> ModelServer::streamed_requests() const {
    std::vector<json> out;
    for (const auto& r : http.requests()) {
        // Parses leniently: a body that is not JSON comes out as a non-object and is filtered out.
        // Since requests are skipped, positions here need not match those of request(i). Summary
        // requests are kept, as they are streamed too.
        json body = json::parse(r.body, nullptr, false);
        if (asks_for_stream(body) && !is_service_test(body))
            out.push_back(std::move(body));
    }
    return out;
}

std::vector<json> ModelServer::thinking_sent() const {
    std::vector<json> out;
    // Each recorded request adds an entry, null included, so positions match request(i). The parse
    // is strict, and a body that is not a JSON object throws.
    for (const auto& r : http.requests())
        out.push_back(json::parse(r.body).value("thinking", json()));
    return out;
}

// Builds its stream directly from the arguments, without a Reply, and sends no usage chunk. A
// non-null `call` must have "id", "name" and "input": it is const, and reading a missing key of a
// const json is undefined.
std::string model_answer(const std::vector<std::string>& text, const nlohmann::json& call, bool ends) {
    using nlohmann::json;
    const auto frame = [](json delta, json finish = nullptr) {
        json choice{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}};
        return "data: " + json{{"id", "c1"}, {"model", "m"}, {"choices", json::array({choice})}}.dump() +
               "\n\n";
    };
    std::string body = frame({{"role", "assistant"}, {"content", ""}});
    for (const auto& piece : text)
        body += frame({{"content", piece}});
    if (!call.is_null())
        body += frame(
            {{"tool_calls",
              json::array({{{"index", 0},
                            {"id", call["id"]},
                            {"type", "function"},
                            {"function", {{"name", call["name"]}, {"arguments", call["input"].dump()}}}}})}});
    // Stopping here leaves out both the finish reason and [DONE], which gives the body of an
    // answer that broke off midway.
    if (!ends)
        return body;
    return body + frame(json::object(), call.is_null() ? "stop" : "tool_calls") + "data: [DONE]\n\n";
}

}  // namespace tolm::testing
