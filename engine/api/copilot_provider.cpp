/*
 * Talks to GitHub Copilot over two routes and lists its models. The model name picks the route:
 * newer gpt- models try /responses first and fall back to /chat/completions when the refusal is of
 * a kind that the other route may not share; the rest go straight to chat. The Responses route is
 * called without streaming, so a streaming caller gets its finished answer replayed as events. A
 * real chat stream passes line by line through CopilotChatDecoder, which reads a chunk in one pass
 * where it can and as a JSON tree otherwise. Decoding state belongs to one stream; the request
 * methods are const.
 */
#include "engine/api/copilot_provider.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <set>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/api/accumulator.hpp"
#include "engine/api/compat_provider.hpp"
#include "engine/api/error_handling.hpp"
#include "engine/api/model_records.hpp"
#include "engine/api/openai_mapping.hpp"
#include "engine/api/responses_input.hpp"
#include "engine/api/retry.hpp"
#include "engine/schema_dialect/dialect.hpp"
#include "engine/schema_dialect/quirks.hpp"

namespace ostrel::api {

namespace {

constexpr std::string_view kCopilotProviderLog = "ostrel_api::providers::copilot";
constexpr std::string_view kDefaultBaseUrl = "https://api.githubcopilot.com";
constexpr std::string_view kUserAgent = "ostrel/0.2.1";

bool is_2xx(int status) {
    return status >= 200 && status <= 299;
}

// A non-negative integer value of `key` when the key exists; nullopt when it does not; `fallback` when it
// exists with another kind of value.
std::optional<std::uint32_t> limit_at(const nlohmann::json& object, std::string_view key,
                                      std::uint32_t fallback, bool& found) {
    if (found || !object.is_object())
        return std::nullopt;
    auto it = object.find(key);
    if (it == object.end())
        return std::nullopt;
    found = true;
    // Parsed JSON stores non-negative integers as unsigned, so -1, 8192.0 and "8192" all take the
    // fallback.
    if (it->is_number_unsigned())
        return saturate_u32(it->get<std::uint64_t>());
    return fallback;
}

// Tries the top-level keys in order, then those under capabilities.limits, then gives the
// fallback. The first key that exists settles it, usable or not: a null context_window yields
// 128000 for the context even when max_context_window_tokens says 200000. The nested key is
// consulted when the top one is absent.
std::uint32_t first_limit(const nlohmann::json& entry, std::initializer_list<std::string_view> top,
                          std::initializer_list<std::string_view> nested, std::uint32_t fallback) {
    bool found = false;
    for (auto key : top)
        if (auto v = limit_at(entry, key, fallback, found))
            return *v;
    // Stays null unless both capabilities and limits are objects, so an entry of another shape
    // ends at the fallback.
    const nlohmann::json* limits = nullptr;
    if (auto caps = entry.find("capabilities"); caps != entry.end() && caps->is_object())
        if (auto l = caps->find("limits"); l != caps->end() && l->is_object())
            limits = &*l;
    if (limits != nullptr)
        for (auto key : nested)
            if (auto v = limit_at(*limits, key, fallback, found))
                return *v;
    return fallback;
}

// What the Copilot stream uses of one Chat Completions chunk.
struct CopilotChunk {
    static constexpr std::size_t kReasoningKeys = 3;
    // Listed in order of preference: on_chunk emits the first one that is not empty and ignores
    // the others, so a piece repeated under two names is emitted once.
    static constexpr std::string_view kReasoning[kReasoningKeys] = {"reasoning_text", "reasoning_content",
                                                                    "reasoning"};

    std::optional<std::string> id;
    std::optional<std::string> model;
    bool choices_array = false;
    bool has_choice = false;
    bool has_delta = false;  // the first choice is an object with a "delta" member
    // String members of the delta when it is an object.
    std::optional<std::string> reasoning[kReasoningKeys];
    std::optional<std::string> content;
    std::optional<std::string> finish_reason;    // when it is a string
    // Both pointers point into the parsed tree, so they are valid just as long as that tree.
    // read_plain has no tree and leaves them null.
    const nlohmann::json* tool_calls = nullptr;  // when the delta has an array there
    const nlohmann::json* usage = nullptr;       // whatever the chunk's "usage" holds

    // find on a value that is not an object gives end(), so from_tree may pass in a chunk, choice
    // or delta of any JSON kind and gets nullopt.
    static std::optional<std::string> string_at(const nlohmann::json& object, std::string_view key) {
        auto it = object.find(key);
        if (it == object.end() || !it->is_string())
            return std::nullopt;
        return it->get<std::string>();
    }

    // From a parsed chunk (any JSON value), which must outlive the result.
    static CopilotChunk from_tree(const nlohmann::json& chunk) {
        CopilotChunk c;
        c.id = string_at(chunk, "id");
        c.model = string_at(chunk, "model");
        if (auto u = chunk.find("usage"); u != chunk.end())
            c.usage = &*u;
        auto choices = chunk.find("choices");
        c.choices_array = choices != chunk.end() && choices->is_array();
        if (!c.choices_array || choices->empty())
            return c;
        c.has_choice = true;
        const nlohmann::json& choice = choices->front();
        auto delta = choice.find("delta");
        // on_chunk emits nothing for a choice without a delta, so there is no need to read its
        // finish_reason.
        if (delta == choice.end())
            return c;
        c.has_delta = true;
        for (std::size_t i = 0; i < kReasoningKeys; ++i)
            c.reasoning[i] = string_at(*delta, kReasoning[i]);
        c.content = string_at(*delta, "content");
        if (auto calls = delta->find("tool_calls"); calls != delta->end() && calls->is_array())
            c.tool_calls = &*calls;
        c.finish_reason = string_at(choice, "finish_reason");
        return c;
    }

    // Nearly every chunk carries only a text or reasoning piece: those are read in one pass without a
    // tree. False (and the chunk must be read as a tree) for anything that pass cannot answer exactly as
    // the tree would: tool calls, usage, a choice or delta that is not an object, a repeated key, text that
    // is not JSON.
    struct Scratch {
        std::string key;
        std::vector<std::string> seen[3];  // the keys of the chunk, the choice and the delta
    };
    // `scratch` is reused from chunk to chunk, so that a plain chunk allocates only for its text.
    static bool read_plain(std::string_view text, CopilotChunk& c, Scratch& scratch) {
        // Cleared by anything this pass must leave to the tree. Several helpers write `return
        // usable = false`, which both records that and tells their caller to stop.
        bool usable = true;
        std::string& key = scratch.key;
        // The key as a view: compared by length first, without a call into the string library.
        auto is = [&key](std::string_view name) { return std::string_view(key) == name; };
        auto& seen = scratch.seen;
        // Emptying the lists keeps their capacity for the next chunk. Without it, the second
        // chunk's "choices" would look like a repeated key.
        for (auto& keys : seen)
            keys.clear();
        // A repeated key fails the tree's parse: the tree tells that error.
        auto first_time = [&](std::vector<std::string>& keys) {
            if (std::find(keys.begin(), keys.end(), key) != keys.end())
                return usable = false;
            keys.push_back(key);
            return true;
        };
        auto read_text = [](tolm::base::JsonReader& reader, std::optional<std::string>& slot) {
            // The slot is filled before reading so that the reader writes straight into it. A
            // value that is not a string, such as a null content, empties it again, matching what
            // string_at gives.
            if (!reader.read_string(slot.emplace()))
                slot.reset();
        };
        auto read_delta = [&](tolm::base::JsonReader& reader) {
            if (!reader.begin_object())
                return usable = false;
            c.has_delta = true;
            while (reader.next_member(key)) {
                // A tool call is handed on as a pointer into a tree, which this pass does not
                // build, so its presence alone sends the chunk to the slow path.
                if (!first_time(seen[2]) || is("tool_calls"))
                    return usable = false;
                if (is("content")) {
                    read_text(reader, c.content);
                    continue;
                }
                for (std::size_t i = 0; i < kReasoningKeys; ++i)
                    if (is(kReasoning[i]))
                        read_text(reader, c.reasoning[i]);
            }
            return true;
        };
        auto read_choices = [&](tolm::base::JsonReader& reader) {
            if (!reader.begin_array())
                return usable = false;
            c.choices_array = true;
            // An empty array is a valid answer: choices_array is set, has_choice is not, and
            // on_chunk then emits no content.
            if (!reader.next_element())
                return true;
            c.has_choice = true;
            if (!reader.begin_object())
                return usable = false;
            while (reader.next_member(key)) {
                if (!first_time(seen[1]))
                    return false;
                if (is("delta") && !read_delta(reader))
                    return false;
                if (is("finish_reason"))
                    read_text(reader, c.finish_reason);
            }
            // The loop has to run to the end of the array all the same: members after it, such as
            // usage, still decide whether the chunk can be used.
            while (reader.next_element()) {  // the other choices are not used
            }
            return true;
        };
        auto body = [&](tolm::base::JsonReader& reader) {
            if (!reader.begin_object()) {
                usable = false;
                return;
            }
            while (reader.next_member(key)) {
                // The key is enough to refuse the chunk, whatever its value: even "usage": null
                // goes through the tree. This keeps the two paths equal, since from_tree records a
                // pointer to whatever usage holds.
                if (!first_time(seen[0]) || is("usage"))
                    return void(usable = false);
                if (is("id"))
                    read_text(reader, c.id);
                else if (is("model"))
                    read_text(reader, c.model);
                else if (is("choices") && !read_choices(reader))
                    return void(usable = false);
            }
            // An object without a choices array, for example one that reports an error, is left to
            // the tree path too.
            usable = usable && c.choices_array;
        };
        // Handed over by reference, so that the function object holds one pointer and allocates nothing.
        auto read = tolm::base::read_json(text, std::ref(body));
        // On false `c` may be half filled and must be thrown away, as on_line does by building a
        // fresh chunk from the tree.
        return read && usable;
    }
};

// The Copilot Chat Completions stream: text and reasoning on block 0, tool call n on block n + 1.
struct CopilotChatDecoder {
    ProviderId provider;
    // Reported as the id when the first chunk carries none.
    std::string message_id = "unknown";
    std::string model;
    bool started = false;
    // Tells on_end whether the turn was complete if the connection closes without [DONE].
    bool finish_seen = false;
    bool done = false;
    // Holds block indexes, already shifted by one. Being a set, it closes the blocks in ascending
    // order, and an index announced twice is closed once.
    std::set<std::size_t> open_tool_blocks;
    CopilotChunk::Scratch scratch;

    void on_line(std::string_view raw, std::vector<StreamItem>& out) {
        // Lines that arrive after [DONE] are dropped, so nothing can follow MessageStop.
        if (done)
            return;
        while (!raw.empty() && raw.back() == '\r')
            raw.remove_suffix(1);
        std::string_view line = tolm::base::utf8::trim(raw);
        // Blank lines, comments and fields such as "event:" carry nothing used here. Every data
        // line is taken as a complete payload; lines are not joined into one event.
        if (!line.starts_with("data:"))
            return;
        std::string_view payload = tolm::base::utf8::trim(line.substr(5));
        if (payload == "[DONE]") {
            // Set together with MessageStop, so that on_end does not send a second one.
            done = true;
            out.emplace_back(StreamEvent(StreamEvent::MessageStop{}));
            return;
        }
        CopilotChunk plain;
        if (CopilotChunk::read_plain(payload, plain, scratch))
            return on_chunk(plain, out);
        // Reached for chunks with tool calls or usage as well as for broken text; the parse tells
        // them apart. A broken payload is logged and skipped, and the stream goes on with the next
        // line.
        auto parsed = tolm::base::parse_json(payload);
        if (!parsed) {
            tolm::base::log::debug(kCopilotProviderLog, "Failed to parse Copilot SSE chunk: {}: {}",
                                   parsed.error().to_string(), payload);
            return;
        }
        // The chunk points into `parsed`, which therefore has to stay alive until on_chunk
        // returns.
        CopilotChunk chunk = CopilotChunk::from_tree(*parsed);
        on_chunk(chunk, out);
    }

    void on_chunk(CopilotChunk& chunk, std::vector<StreamItem>& out) {
        // The opening events come with the first readable chunk, whatever it holds. Block 0 is
        // opened even for a turn made of tool calls alone, which is why the finish can close it
        // without a check. The id and model of later chunks are ignored.
        if (!started) {
            if (chunk.id)
                message_id = std::move(*chunk.id);
            if (chunk.model)
                model = std::move(*chunk.model);
            out.emplace_back(StreamEvent(StreamEvent::MessageStart{message_id, model, {}}));
            out.emplace_back(StreamEvent(StreamEvent::ContentBlockStart{0, ContentBlock::text("")}));
            started = true;
        }
        // A chunk without a choices array can still bring usage, which goes out as a MessageDelta
        // without a stop reason, so the consumer must accept more than one MessageDelta.
        if (!chunk.choices_array) {
            if (chunk.usage != nullptr)
                out.emplace_back(
                    StreamEvent(StreamEvent::MessageDelta{std::nullopt, parse_usage(chunk.usage)}));
            return;
        }
        if (!chunk.has_choice || !chunk.has_delta)
            return;
        for (auto& reasoning : chunk.reasoning) {
            if (reasoning && !reasoning->empty()) {
                out.emplace_back(StreamEvent(StreamEvent::ReasoningDelta{0, std::move(*reasoning)}));
                break;
            }
        }
        if (chunk.content && !chunk.content->empty())
            out.emplace_back(StreamEvent(StreamEvent::TextDelta{0, std::move(*chunk.content)}));
        if (chunk.tool_calls != nullptr) {
            for (const auto& call : *chunk.tool_calls) {
                // A call without a usable index counts as number 0 and lands on block 1. With
                // index 1 the block is 2.
                std::size_t n = 0;
                if (auto i = call.find("index"); i != call.end() && i->is_number_unsigned())
                    n = static_cast<std::size_t>(i->get<std::uint64_t>());
                const nlohmann::json* function = nullptr;
                if (auto f = call.find("function"); f != call.end() && f->is_object())
                    function = &*f;
                // An id marks the first piece of a call and opens its block. Later pieces carry
                // argument text and are matched by index alone.
                if (auto id = call.find("id"); id != call.end() && id->is_string()) {
                    std::string name;
                    if (function != nullptr)
                        if (auto nm = function->find("name"); nm != function->end() && nm->is_string())
                            name = nm->get<std::string>();
                    open_tool_blocks.insert(n + 1);
                    out.emplace_back(StreamEvent(StreamEvent::ContentBlockStart{
                        n + 1, ContentBlock(ContentBlock::ToolUse{id->get<std::string>(), std::move(name),
                                                                  nlohmann::json::object(), std::nullopt})}));
                }
                // Tested separately from the id because one piece may hold both: the block start
                // is then emitted first and its arguments after it. Empty argument text gives no
                // event.
                if (function != nullptr)
                    if (auto a = function->find("arguments");
                        a != function->end() && a->is_string() && !a->get_ref<const std::string&>().empty())
                        out.emplace_back(
                            StreamEvent(StreamEvent::InputJsonDelta{n + 1, a->get<std::string>()}));
            }
        }
        if (chunk.finish_reason) {
            const std::string& reason = *chunk.finish_reason;
            // A JSON null was already dropped when the chunk was read; this also ignores the word
            // "null" sent as a string, so neither ends the turn early.
            if (reason.empty() || reason == "null")
                return;
            finish_seen = true;
            // Blocks close before the MessageDelta with the stop reason. MessageStop is held back
            // here: it waits for [DONE] or for the end of the connection.
            out.emplace_back(StreamEvent(StreamEvent::ContentBlockStop{0}));
            for (std::size_t index : open_tool_blocks)
                out.emplace_back(StreamEvent(StreamEvent::ContentBlockStop{index}));
            // Stays nullopt, not zero, when the finishing chunk has no usage.
            std::optional<UsageInfo> usage;
            if (chunk.usage != nullptr)
                usage = parse_usage(chunk.usage);
            out.emplace_back(StreamEvent(StreamEvent::MessageDelta{map_finish_reason(reason), usage}));
        }
    }

    // A connection that closes after a finish reason counts as a complete turn. One that closes
    // earlier ends in an error item, so a cut-off answer is not mistaken for a whole one.
    void on_end(std::vector<StreamItem>& out) {
        if (done)
            return;
        if (finish_seen)
            out.emplace_back(StreamEvent(StreamEvent::MessageStop{}));
        else
            out.emplace_back(tolm::base::err(
                ProviderError::stream_error(provider, "stream ended before a finish_reason or [DONE]")));
    }
};

}  // namespace

// Accepts gpt- names with a major version of 5 or more, ignoring case and outer spaces: "GPT-5.4"
// gives 5 and passes, "gpt-4.1" gives 4 and does not. A name with no digit after "gpt-" is
// refused, as is any that begins with gpt-5-mini.
bool use_responses_api(std::string_view model) {
    std::string id = tolm::base::utf8::to_ascii_lower(tolm::base::utf8::trim(model));
    if (id.empty() || id.starts_with("gpt-5-mini") || !id.starts_with("gpt-"))
        return false;
    std::uint64_t major = 0;
    std::size_t digits = 0;
    for (std::size_t i = 4; i < id.size() && id[i] >= '0' && id[i] <= '9'; ++i, ++digits) {
        major = major * 10 + static_cast<std::uint64_t>(id[i] - '0');
        // Leaving as soon as the value passes 32 bits keeps the 64-bit product from wrapping,
        // however many digits the name has.
        if (major > std::numeric_limits<std::uint32_t>::max())
            return false;
    }
    return digits > 0 && major >= 5;
}

// Decides whether a failed /responses call is worth repeating over chat. Rate limits are not among
// the accepted kinds, so a 429 reported as RateLimited goes back to the caller instead of causing
// a second request.
bool is_responses_api_fallback_candidate(const ProviderError& error) {
    // Has to come first: a schema error may arrive as one of the kinds accepted below, and would
    // then be hidden by the fallback.
    if (schema_dialect::rejection::is_schema_error(error.display()))
        return false;
    if (error.is<ProviderError::ModelNotFound>() || error.is<ProviderError::InvalidRequest>())
        return true;
    if (const auto* other = error.get_if<ProviderError::Other>())
        return other->status && *other->status >= 400 && *other->status <= 499;
    return false;
}

// Looks inside tool results too, through recursion, because a tool can return an image within its
// blocks. A result that is plain text has none.
bool block_has_image(const ContentBlock& block) {
    if (block.get_if<ContentBlock::Image>() != nullptr)
        return true;
    if (const auto* result = block.get_if<ContentBlock::ToolResult>();
        result != nullptr && !result->content.is_text())
        return std::any_of(result->content.blocks().begin(), result->content.blocks().end(), block_has_image);
    return false;
}

// Used by discover_models when /models cannot be opened, answers with an error status, holds no
// list, or leaves no entry after filtering. The rows are fixed and need no request.
std::vector<ModelInfo> hardcoded_models(const ProviderId& provider) {
    struct Row {
        const char* id;
        const char* name;
        std::uint32_t context;
        std::uint32_t output;
    };
    static constexpr Row kRows[] = {
        {"claude-sonnet-4.6", "Claude Sonnet 4.6 (Copilot)", 128000, 32000},
        {"claude-sonnet-4.5", "Claude Sonnet 4.5 (Copilot)", 128000, 32000},
        {"claude-haiku-4.5", "Claude Haiku 4.5 (Copilot)", 128000, 32000},
        {"gpt-4.1", "GPT-4.1 (Copilot)", 64000, 16384},
        {"gpt-4o", "GPT-4o (Copilot)", 128000, 16384},
        {"gpt-4o-mini", "GPT-4o Mini (Copilot)", 128000, 16384},
        {"gpt-5.4", "GPT-5.4 (Copilot)", 128000, 128000},
        {"gpt-5-mini", "GPT-5 Mini (Copilot)", 128000, 128000},
        {"o3-mini", "o3-mini (Copilot)", 200000, 100000},
        {"o4-mini", "o4-mini (Copilot)", 200000, 100000},
        {"gemini-3-flash-preview", "Gemini 3 Flash (Copilot)", 128000, 64000},
    };
    std::vector<ModelInfo> out;
    for (const auto& row : kRows)
        out.push_back(
            ModelInfo{row.id, provider, row.name, row.context, row.output, std::nullopt, std::nullopt});
    return out;
}

// Copies the options over the body, renaming two of them: {"textVerbosity": "low"} becomes
// "verbosity": "low". An unknown key is passed through and replaces a field of the same name, so
// an option can override even "stream" or "max_tokens". Options that are not an object leave the
// body as it is.
void apply_chat_provider_options(nlohmann::json& body, const nlohmann::json& options) {
    if (!options.is_object())
        return;
    for (const auto& [key, value] : options.items()) {
        // These two belong to the Responses API and have no counterpart in a chat body.
        if (key == "include" || key == "reasoningSummary")
            continue;
        if (key == "reasoningEffort")
            body["reasoning_effort"] = value;
        else if (key == "textVerbosity")
            body["verbosity"] = value;
        else
            body[key] = value;
    }
}

// The provider id given here also labels the errors and selects the tool mapping in both request
// bodies.
CopilotProvider::CopilotProvider(std::string token)
    : HttpProviderBuilders(
          HttpProviderSettings({"github-copilot"}, std::string(kDefaultBaseUrl), std::move(token))) {}

// Adds the headers shared by both chat routes. Two of them depend on the conversation, so they are
// worked out anew for every request.
void CopilotProvider::copilot_request_headers(tolm::base::HttpRequest& http,
                                              const ProviderRequest& request) const {
    http.headers.emplace_back("Authorization", "Bearer " + http_.key_or_empty());
    http.headers.emplace_back("User-Agent", std::string(kUserAgent));
    http.headers.emplace_back("Openai-Intent", "conversation-edits");
    // The role of the last message alone decides, not its content; an empty history counts as
    // "agent".
    const bool user_last = !request.messages.empty() && request.messages.back().role == core::Role::User;
    http.headers.emplace_back("x-initiator", user_last ? "user" : "agent");
    for (const auto& message : request.messages) {
        const auto* blocks = std::get_if<std::vector<ContentBlock>>(&message.content);
        // The whole history is searched, since earlier images are sent again with each request.
        // The loop stops at the first hit, which also keeps the header from being added twice.
        if (blocks != nullptr && std::any_of(blocks->begin(), blocks->end(), block_has_image)) {
            http.headers.emplace_back("Copilot-Vision-Request", "true");
            break;
        }
    }
}

// Optional settings are left out when unset, so the server's own defaults apply.
nlohmann::json CopilotProvider::chat_body(const ProviderRequest& request, bool stream) const {
    nlohmann::json body = {{"model", request.model},
                           {"max_tokens", request.max_tokens},
                           {"messages", to_openai_messages(request.messages, request.system_prompt)},
                           {"stream", stream},
                           {"store", false}};
    auto tools = to_openai_tools(http_.id.id, request.tools);
    if (!tools.empty())
        body["tools"] = std::move(tools);
    if (request.temperature)
        body["temperature"] = *request.temperature;
    if (request.top_p)
        body["top_p"] = *request.top_p;
    if (!request.stop_sequences.empty())
        body["stop"] = request.stop_sequences;
    // Must stay last: the options are meant to win over the fields set above.
    apply_chat_provider_options(body, request.provider_options);
    return body;
}

// Differs from chat_body in more than names: tools are flat, with no nested "function" object, the
// limit is max_output_tokens, and the request's temperature, top_p and stop sequences are not
// written here. There is no "stream" field either, so the answer comes back in one piece.
nlohmann::json CopilotProvider::responses_body(const ProviderRequest& request) const {
    nlohmann::json body = {
        {"model", request.model},
        {"input", to_responses_input_with(request, core::ResponsesReasoningProvider::Copilot)},
        {"max_output_tokens", request.max_tokens},
        {"store", false}};
    nlohmann::json tools = nlohmann::json::array();
    for (auto& tool : schema_dialect::schema_dialect_map::filter_tools(http_.id.id, request.tools))
        tools.push_back({{"type", "function"},
                         {"name", std::move(tool.name)},
                         {"description", std::move(tool.description)},
                         {"parameters", std::move(tool.input_schema)},
                         {"strict", false}});
    if (!tools.empty())
        body["tools"] = std::move(tools);
    apply_responses_provider_options(body, request.provider_options);
    return body;
}

// Serves both the plain and the streaming entry point. The kind of error returned matters, because
// is_responses_api_fallback_candidate reads it to choose between giving up and trying chat.
Result<ProviderResponse, ProviderError> CopilotProvider::send_responses_non_streaming(
    const ProviderRequest& request, const CancellationToken& cancel) const {
    tolm::base::HttpRequest http;
    http.method = "POST";
    http.url = http_.base_url + "/responses";
    http.headers.emplace_back("Content-Type", "application/json");
    http.headers.emplace_back("Accept", "application/json");
    copilot_request_headers(http, request);
    http.body = responses_body(request).dump();
    auto response = http_.client.send(http, cancel);
    if (!response)
        return tolm::base::err(http_request_failed(http_.id, response.error()));
    const auto status = static_cast<std::uint16_t>(response->status);
    if (!is_2xx(response->status))
        return tolm::base::err(parse_error_response(status, response->body, http_.id));
    // An unreadable body on a success status is reported with that status, for example 200. That
    // lies outside 400 to 499, so it does not lead to the chat fallback.
    auto parsed = tolm::base::parse_json(response->body);
    if (!parsed)
        return tolm::base::err(ProviderError{
            http_.id,
            ProviderError::Other{status, "Failed to parse response JSON: " + parsed.error().to_string(),
                                 std::move(response->body)}});
    return parse_responses_response(*parsed);
}

Result<ProviderResponse, ProviderError> CopilotProvider::parse_responses_response(
    const nlohmann::json& answer) const {
    return parse_responses_answer(answer, http_.id,
                                  {core::ResponsesReasoningProvider::Copilot, "",
                                   "No output in Copilot Responses API response", false, true});
}

// Replays a finished answer as the events a live stream would give, so callers handle one form.
// Block i of the answer keeps index i and gets a start, at most one delta and a stop. A single
// text "Hi" gives six events: MessageStart, ContentBlockStart, TextDelta, ContentBlockStop,
// MessageDelta and MessageStop.
EventStreamPtr CopilotProvider::stream_synthetic_response(ProviderResponse response) {
    std::vector<StreamItem> items;
    items.emplace_back(StreamEvent(StreamEvent::MessageStart{response.id, response.model, {}}));
    for (std::size_t i = 0; i < response.content.size(); ++i) {
        ContentBlock& block = response.content[i];
        if (const auto* text = block.get_if<ContentBlock::Text>()) {
            items.emplace_back(StreamEvent(StreamEvent::ContentBlockStart{i, ContentBlock::text("")}));
            if (!text->text.empty())
                items.emplace_back(StreamEvent(StreamEvent::TextDelta{i, text->text}));
        } else if (const auto* use = block.get_if<ContentBlock::ToolUse>()) {
            items.emplace_back(StreamEvent(StreamEvent::ContentBlockStart{
                i, ContentBlock(ContentBlock::ToolUse{use->id, use->name, nlohmann::json::object(),
                                                      use->thought_signature})}));
            std::string input;
            // dump throws on a string that is not valid UTF-8. The call is then replayed with no
            // arguments instead of the exception escaping from the stream's construction.
            try {
                input = use->input.dump();
            } catch (const nlohmann::json::exception&) {
                input = "{}";
            }
            // The start event already carries an empty object, so "{}" would add nothing.
            if (input != "{}")
                items.emplace_back(StreamEvent(StreamEvent::InputJsonDelta{i, std::move(input)}));
        } else if (const auto* thinking = block.get_if<ContentBlock::Thinking>()) {
            // Thinking gets a block of its own here, whereas the chat decoder sends reasoning on
            // block 0 next to the text.
            items.emplace_back(
                StreamEvent(StreamEvent::ContentBlockStart{i, ContentBlock(ContentBlock::Thinking{"", ""})}));
            if (!thinking->thinking.empty())
                items.emplace_back(StreamEvent(StreamEvent::ThinkingDelta{i, thinking->thinking}));
        } else {
            // Any other kind of block travels whole in its start event, with no delta.
            items.emplace_back(StreamEvent(StreamEvent::ContentBlockStart{i, block}));
        }
        items.emplace_back(StreamEvent(StreamEvent::ContentBlockStop{i}));
    }
    items.emplace_back(StreamEvent(StreamEvent::MessageDelta{response.stop_reason, response.usage}));
    items.emplace_back(StreamEvent(StreamEvent::MessageStop{}));
    return make_event_stream(std::move(items));
}

// Fails when the request cannot be carried out, but returns the open response whatever its status.
// Each caller has to check the status before using the body as an answer.
Result<tolm::base::HttpStream, ProviderError> CopilotProvider::open_chat(
    const ProviderRequest& request, bool stream, const CancellationToken& cancel) const {
    tolm::base::HttpRequest http;
    http.method = "POST";
    http.url = http_.base_url + "/chat/completions";
    http.headers.emplace_back("Content-Type", "application/json");
    if (stream)
        http.headers.emplace_back("Accept", "text/event-stream");
    copilot_request_headers(http, request);
    http.body = chat_body(request, stream).dump();
    auto opened = http_.client.open_stream(http, cancel);
    if (!opened)
        return tolm::base::err(http_request_failed(http_.id, opened.error()));
    return std::move(*opened);
}

Result<ProviderResponse, ProviderError> CopilotProvider::chat_message(const ProviderRequest& request,
                                                                      const CancellationToken& cancel) const {
    auto opened = open_chat(request, false, cancel);
    if (!opened)
        return tolm::base::err(std::move(opened).error());
    // The status is checked in there, so an error answer is turned into the vendor's error and not
    // parsed as a message.
    return read_chat_completion(*opened, http_.id);
}

Result<EventStreamPtr, ProviderError> CopilotProvider::chat_stream(const ProviderRequest& request,
                                                                   const CancellationToken& cancel) const {
    auto opened = open_chat(request, true, cancel);
    if (!opened)
        return tolm::base::err(std::move(opened).error());
    // Checked before a stream is made, so a refused request fails the call itself and does not
    // show up as an item in the middle of a stream.
    if (!is_2xx(opened->status()))
        return tolm::base::err(stream_open_error(*opened, http_.id));
    return make_sse_line_stream(std::move(*opened), http_.id, chat_stream_handler(http_.id));
}

// Creates a new decoder per call, because its started, finish and block state belongs to one
// stream.
SseLineHandler CopilotProvider::chat_stream_handler(ProviderId provider) {
    auto decoder = std::make_shared<CopilotChatDecoder>();
    decoder->provider = std::move(provider);
    SseLineHandler handler;
    // Both callbacks own the same decoder through the shared pointer. That lets on_end see what
    // on_line recorded, and keeps the decoder alive as long as either callback exists.
    handler.on_line = [decoder](std::string_view line, std::vector<StreamItem>& out) {
        decoder->on_line(line, out);
    };
    handler.on_end = [decoder](std::vector<StreamItem>& out) { decoder->on_end(out); };
    return handler;
}

Result<ProviderResponse, ProviderError> CopilotProvider::create_message(
    ProviderRequest request, const CancellationToken& cancel) const {
    if (!use_responses_api(request.model))
        return chat_message(request, cancel);
    auto answer = send_responses_non_streaming(request, cancel);
    // Success and errors that chat would not cure leave here. Otherwise the chat result is what
    // the caller gets, even if it fails too; the first error survives just in the debug log.
    if (answer || !is_responses_api_fallback_candidate(answer.error()))
        return answer;
    tolm::base::log::debug(kCopilotProviderLog,
                           "Responses API rejected, falling back to Chat Completions model={} error={}",
                           request.model, answer.error().display());
    return chat_message(request, cancel);
}

Result<EventStreamPtr, ProviderError> CopilotProvider::create_message_stream(
    ProviderRequest request, const CancellationToken& cancel) const {
    if (!use_responses_api(request.model))
        return chat_stream(request, cancel);
    // Waits for the complete answer before the first event exists, so on this route the caller
    // sees no partial text while the model is working.
    auto answer = send_responses_non_streaming(request, cancel);
    if (answer)
        return stream_synthetic_response(std::move(*answer));
    if (!is_responses_api_fallback_candidate(answer.error()))
        return tolm::base::err(std::move(answer).error());
    tolm::base::log::debug(kCopilotProviderLog,
                           "Responses API rejected, falling back to Chat Completions model={} error={}",
                           request.model, answer.error().display());
    // The fallback is a live chat stream, not a replay, so its events arrive as the server sends
    // them.
    return chat_stream(request, cancel);
}

// Shared by discover_models and health_check. It does not use copilot_request_headers, since those
// depend on a conversation and there is none here.
tolm::base::HttpRequest CopilotProvider::models_request() const {
    tolm::base::HttpRequest http;
    http.url = http_.base_url + "/models";
    http.headers.emplace_back("Authorization", "Bearer " + http_.key_or_empty());
    http.headers.emplace_back("User-Agent", std::string(kUserAgent));
    return http;
}

Result<std::vector<ModelInfo>, ProviderError> CopilotProvider::discover_models(
    const CancellationToken& cancel) const {
    tolm::base::HttpRequest http = models_request();
    http.headers.emplace_back("Accept", "application/json");
    auto opened = http_.client.open_stream(http, cancel);
    // A failed connection or a refusal gives the built-in list instead of an error, so a caller
    // cannot tell from the result that the server was not heard.
    if (!opened || !is_2xx(opened->status()))
        return hardcoded_models(http_.id);
    // From here on the server has answered with success, and a body that breaks off or is not JSON
    // is reported as an error; the built-in list does not cover that.
    auto body = read_whole_body(*opened);
    if (!body)
        return tolm::base::err(ProviderError::other(http_.id, body.error()));
    auto parsed = tolm::base::parse_json(*body);
    if (!parsed)
        return tolm::base::err(ProviderError{
            http_.id,
            ProviderError::Other{std::nullopt, "Failed to parse models JSON: " + parsed.error().to_string(),
                                 std::move(*body)}});
    // Accepts both {"data": [...]} and a bare array. JSON of another shape leads to the built-in
    // list.
    const nlohmann::json* entries = nullptr;
    if (parsed->is_object())
        if (auto data = parsed->find("data"); data != parsed->end() && data->is_array())
            entries = &*data;
    if (entries == nullptr && parsed->is_array())
        entries = &*parsed;
    if (entries == nullptr)
        return hardcoded_models(http_.id);
    std::vector<ModelInfo> models;
    for (const auto& entry : *entries) {
        if (!entry.is_object())
            continue;
        // An entry is hidden by an explicit false alone; when the flag is missing or is not a
        // boolean, the model stays.
        if (auto picker = entry.find("model_picker_enabled");
            picker != entry.end() && picker->is_boolean() && !picker->get<bool>())
            continue;
        // Keeps models reachable over one of the two routes used here. An entry without the list
        // is kept, but an empty list matches nothing and drops it.
        if (auto endpoints = entry.find("supported_endpoints");
            endpoints != entry.end() && endpoints->is_array()) {
            bool usable = std::any_of(endpoints->begin(), endpoints->end(), [](const nlohmann::json& e) {
                if (!e.is_string())
                    return false;
                const std::string& path = e.get_ref<const std::string&>();
                // Matches part of the path, so a version prefix such as "/v1/responses" is
                // accepted as well.
                return path.find("chat/completions") != std::string::npos ||
                       path.find("/responses") != std::string::npos;
            });
            if (!usable)
                continue;
        }
        auto id = entry.find("id");
        if (id == entry.end() || !id->is_string())
            continue;
        auto name = entry.find("name");
        // The id doubles as the name when there is no usable one. If neither nested context key
        // exists, the context is 128000; max_context_window_tokens is preferred to
        // max_prompt_tokens.
        models.push_back(ModelInfo{
            id->get<std::string>(), http_.id,
            name != entry.end() && name->is_string() ? name->get<std::string>() : id->get<std::string>(),
            first_limit(entry, {"context_window"}, {"max_context_window_tokens", "max_prompt_tokens"},
                        128000),
            first_limit(entry, {"max_output_tokens"}, {"max_output_tokens"}, 16384), std::nullopt,
            std::nullopt});
    }
    // Filtering may remove every entry, and the caller then gets the built-in list, not an empty
    // one.
    if (models.empty())
        return hardcoded_models(http_.id);
    return models;
}

// Sends the same request as discover_models but without its fallback list, which makes this the
// call to use for learning whether the token is accepted.
Result<ProviderStatus, ProviderError> CopilotProvider::health_check(const CancellationToken& cancel) const {
    return listing_status(http_.client, models_request(), cancel, "models endpoint",
                          "authentication failed — check GITHUB_TOKEN");
}

}  // namespace ostrel::api
