// The Codex provider's pure wire work: the request body, the usage-window headers, a whole answer and the
// stream decoder. Nothing here sends anything.
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <map>
#include <set>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "engine/api/accumulator.hpp"
#include "engine/api/codex_provider.hpp"
#include "engine/api/http_provider.hpp"
#include "engine/api/responses_input.hpp"
#include "engine/api/stream_parser.hpp"

namespace ostrel::api {

namespace utf8 = tolm::base::utf8;

// Sent as the definition of the "apply_patch" tool's format when the model takes custom tools. A
// patch needs at least one hunk between its begin and end lines, and an added file at least one
// "+" line. An update may have a move, changes, both or neither after its file name.
const std::string_view kApplyPatchGrammar =
    "start: begin_patch hunk+ end_patch\n"
    "begin_patch: \"*** Begin Patch\" LF\n"
    "end_patch: \"*** End Patch\" LF?\n"
    "\n"
    "hunk: add_hunk | delete_hunk | update_hunk\n"
    "add_hunk: \"*** Add File: \" filename LF add_line+\n"
    "delete_hunk: \"*** Delete File: \" filename LF\n"
    "update_hunk: \"*** Update File: \" filename LF change_move? change?\n"
    "\n"
    "filename: /(.+)/\n"
    "add_line: \"+\" /(.*)/ LF -> line\n"
    "\n"
    "change_move: \"*** Move to: \" filename LF\n"
    "change: (change_context | change_line)+ eof_line?\n"
    "change_context: (\"@@\" | \"@@ \" /(.+)/) LF\n"
    "change_line: (\"+\" | \"-\" | \" \") /(.*)/ LF\n"
    "eof_line: \"*** End of File\" LF\n"
    "\n"
    "%import common.LF\n";

namespace {

constexpr std::string_view kApplyPatchDescription =
    "The `apply_patch` tool can be used to edit files. This is a FREEFORM tool, so do not wrap the patch in "
    "JSON.";

// "a/b/gpt-5" gives "gpt-5", a name without a slash comes back whole, and one that ends in a slash
// gives an empty part.
std::string_view last_path_part(std::string_view model) {
    const auto slash = model.rfind('/');
    return slash == std::string_view::npos ? model : model.substr(slash + 1);
}

// Reads one header as a finite number. A missing header and a malformed one look the same to the
// caller: both give nothing.
std::optional<float> percent(const tolm::base::HttpHeaders& headers, std::string_view name) {
    auto value = tolm::base::find_header(headers, name);
    if (!value)
        return std::nullopt;
    // One control character other than a tab, or one byte outside ASCII, rejects the whole value.
    // The loop variable is unsigned so that bytes from 0x80 up compare as large numbers and not as
    // negative ones.
    for (unsigned char c : *value)
        if (c != '\t' && (c < 0x20 || c > 0x7e))
            return std::nullopt;
    std::string_view text = utf8::trim(*value);
    // from_chars takes no leading plus, so one is removed: "+12.5" reads as 12.5. The plus of
    // "+-5" is left in place, which makes the parse fail where "-5" would have passed.
    if (text.size() > 1 && text.front() == '+' && text[1] != '-')
        text.remove_prefix(1);
    float out = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // The number must use up the whole text, so "42%" gives nothing. from_chars also accepts "inf"
    // and "nan", which the last test turns away.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(out))
        return std::nullopt;
    return out;
}

}  // namespace

// Undoes the renaming that build_responses_body does for the wire, so a streamed call carries the
// name the request's tools use. Other names pass unchanged.
std::string custom_tool_name(std::string_view name) {
    return name == "apply_patch" ? std::string("ApplyPatch") : std::string(name);
}

// Looks only at the part after the last slash: "x/gpt-5-mini" and "x/my-codex" pass, "codex/other"
// does not. The match is case-sensitive.
bool codex_takes_custom_tools(std::string_view model) {
    const std::string_view last = last_path_part(model);
    return (last.size() >= 5 && (last.starts_with("gpt-5") || last.starts_with("gpt-6"))) ||
           last.find("codex") != std::string_view::npos;
}

// One readable header is enough for a result, with the other field left empty. Nothing is returned
// only when neither can be read.
std::optional<CodexRateLimits> parse_codex_rate_limits(const tolm::base::HttpHeaders& headers) {
    CodexRateLimits limits{percent(headers, "x-codex-primary-used-percent"),
                           percent(headers, "x-codex-secondary-used-percent")};
    if (!limits.primary_used_percent && !limits.secondary_used_percent)
        return std::nullopt;
    return limits;
}

// Tries the three places in this order and takes the first that holds a string; a message of
// another type is passed over. If none fits, the whole payload as JSON becomes the message, so the
// caller still has something to show.
std::string extract_stream_error_message(const nlohmann::json& payload) {
    for (const char* pointer : {"/error/message", "/response/error/message", "/message"}) {
        const nlohmann::json::json_pointer at(pointer);
        try {
            if (payload.contains(at))
                if (const auto& value = payload.at(at); value.is_string())
                    return value.get<std::string>();
        } catch (const nlohmann::json::exception&) {
            // a step through an array with a non-numeric key: not there
        }
    }
    return payload.dump();
}

Result<ProviderResponse, ProviderError> parse_codex_response(const nlohmann::json& answer,
                                                             const ProviderId& provider) {
    return parse_responses_answer(answer, provider,
                                  {core::ResponsesReasoningProvider::Codex, "gpt-5.5",
                                   "No output in Codex Responses API response", true, false});
}

// Builds the body in steps whose order matters. The history is converted and adjusted before it is
// moved into the body, and the provider options are applied before "include" is looked at, since
// nothing earlier here sets that member.
nlohmann::json CodexProvider::build_responses_body(const ProviderRequest& request) {
    std::vector<nlohmann::json> input =
        to_responses_input_with(request, core::ResponsesReasoningProvider::Codex);
    // Only the first item is looked at; a system message further on keeps its role.
    if (!input.empty())
        if (const std::string* role = tolm::base::json_text_member(input.front(), "role");
            role != nullptr && *role == "system")
            input.front()["role"] = "developer";
    // The body asks for no storage, so a reasoning item is of use to the service only through its
    // encrypted content. Items where that is missing or empty are dropped.
    std::erase_if(input, [](const nlohmann::json& item) {
        const std::string* type = tolm::base::json_text_member(item, "type");
        const std::string* encrypted = tolm::base::json_text_member(item, "encrypted_content");
        return type != nullptr && *type == "reasoning" && (encrypted == nullptr || encrypted->empty());
    });

    // One answer governs both the tool list and the history below. The two must agree: if the tool
    // is declared as custom, its earlier calls are rewritten as custom calls too.
    const bool custom = codex_takes_custom_tools(request.model);
    nlohmann::json tools = nlohmann::json::array();
    for (const auto& tool : request.tools) {
        if (custom && tool.name == "ApplyPatch")
            tools.push_back(
                {{"type", "custom"},
                 {"name", "apply_patch"},
                 {"description", kApplyPatchDescription},
                 {"format", {{"type", "grammar"}, {"syntax", "lark"}, {"definition", kApplyPatchGrammar}}}});
        else
            tools.push_back({{"type", "function"},
                             {"name", tool.name},
                             {"description", tool.description},
                             {"parameters", tool.input_schema},
                             {"strict", false}});
    }

    if (custom) {
        // The ids of the calls that were really rewritten. The second loop needs them because an
        // output names its call only by id, and an output must change type exactly when its call
        // did.
        std::set<std::string> rewritten;
        for (auto& item : input) {
            const std::string* type = tolm::base::json_text_member(item, "type");
            const std::string* name = tolm::base::json_text_member(item, "name");
            if (type == nullptr || *type != "function_call" || name == nullptr || *name != "ApplyPatch")
                continue;
            const std::string* arguments = tolm::base::json_text_member(item, "arguments");
            const std::string* call_id = tolm::base::json_text_member(item, "call_id");
            // A call that lacks a member, has arguments that do not parse or has no "patch" text
            // stays an ordinary function call. Its id is not recorded, so its output stays as it
            // is too.
            if (arguments == nullptr || call_id == nullptr)
                continue;
            auto parsed = tolm::base::parse_json(*arguments);
            if (!parsed)
                continue;
            const std::string* patch = tolm::base::json_text_member(*parsed, "patch");
            if (patch == nullptr)
                continue;
            // `call_id` points into the item that the next statement replaces, so the id is copied
            // first. The new object is also complete before the assignment destroys the old one.
            // Arguments of {"patch":"P"} become the plain input P.
            rewritten.insert(*call_id);
            item = nlohmann::json{{"type", "custom_tool_call"},
                                  {"call_id", *call_id},
                                  {"name", "apply_patch"},
                                  {"input", *patch}};
        }
        // This runs as a second pass so that the set is complete before the first output is
        // checked, wherever the outputs stand in the list.
        for (auto& item : input) {
            const std::string* type = tolm::base::json_text_member(item, "type");
            const std::string* call_id = tolm::base::json_text_member(item, "call_id");
            if (type != nullptr && *type == "function_call_output" && call_id != nullptr &&
                rewritten.contains(*call_id))
                item["type"] = "custom_tool_call_output";
        }
    }

    nlohmann::json body = {{"model", request.model}, {"input", std::move(input)}, {"store", false}};
    // With no tools the member is left out of the body instead of being sent as an empty list.
    if (!tools.empty())
        body["tools"] = std::move(tools);
    apply_responses_provider_options(body, request.provider_options);

    auto include = body.find("include");
    if (include != body.end() && include->is_array()) {
        // Encrypted reasoning is taken out of the request only for a model the catalog knows and
        // lists without reasoning levels. For a model it does not know, "include" stays untouched.
        auto entry = codex_catalog_lookup(request.model);
        if (entry && entry->supported_reasoning_levels.empty()) {
            nlohmann::json kept = nlohmann::json::array();
            for (auto& element : *include)
                if (!(element.is_string() &&
                      element.get_ref<const std::string&>() == "reasoning.encrypted_content"))
                    kept.push_back(std::move(element));
            // A list that held only the removed entry disappears altogether. With one other entry
            // "x" beside it, ["x"] is left.
            if (kept.empty())
                body.erase(include);
            else
                *include = std::move(kept);
        }
    }
    return body;
}

// ---- the stream decoder ----

namespace {

enum class DeltaKind : std::uint8_t { None, Text, Arguments, Summary, CustomInput };

// utf8::trim, answered at once for the usual text that starts and ends with a visible ASCII character.
std::string_view trim_white_space(std::string_view text) {
    // A byte from 0x80 up fails this test whether char is signed or not, so text with such a byte
    // at either end goes through the full trim.
    auto visible = [](char c) { return c > ' ' && c < 0x7f; };
    if (text.empty() || (visible(text.front()) && visible(text.back())))
        return text;
    return utf8::trim(text);
}

// Used for the event name and for the "type" member, on the quick path and on the tree's path, so
// all of them agree on what counts as a delta.
DeltaKind delta_kind(std::string_view type) {
    if (type == "response.output_text.delta")
        return DeltaKind::Text;
    if (type == "response.function_call_arguments.delta")
        return DeltaKind::Arguments;
    if (type == "response.reasoning_summary_text.delta")
        return DeltaKind::Summary;
    if (type == "response.custom_tool_call_input.delta")
        return DeltaKind::CustomInput;
    return DeltaKind::None;
}

}  // namespace

// Holds two kinds of state. The event name, the data and its flag belong to the event being read
// and are reset when it ends. The rest lasts for the whole answer: its names, which blocks are
// open, and the text gathered for custom calls and reasoning summaries.
struct CodexStreamDecoder::State {
    ProviderId provider;
    std::string event_name;
    std::string data;  // the "data:" values of the current event joined with "\n"
    // Kept apart from data.empty(), because an empty "data:" line counts as data too and the next
    // one must still be joined to it with a line feed.
    bool has_data = false;
    // The id and model defaults are used when the message has to start before any event has named
    // it.
    std::string message_id = "unknown";
    std::string message_model = "gpt-5.5";
    bool message_started = false;
    // Set by both kinds of call and never reset, so one call anywhere in the answer is enough to
    // affect the stop reason.
    bool saw_tool_call = false;
    bool finished = false;
    // Output indexes of the text and tool blocks that have been started and not yet stopped.
    // Inserting an index decides whether a start is sent and erasing it whether a stop is, which
    // keeps the two in pairs.
    std::set<std::uint64_t> open_blocks;
    // An entry exists from the moment a custom call is added until its item is done. Its presence
    // is what marks an index as a custom call.
    std::map<std::uint64_t, std::string> custom_inputs;
    // Held apart from open_blocks because a thinking block is closed only by a finished reasoning
    // item or by the end of the answer.
    std::set<std::uint64_t> open_thinking;
    // A copy of the summary already sent as thinking, for a reasoning item that arrives without a
    // summary of its own.
    std::map<std::uint64_t, std::string> summary_text;

    // Sends the message start once, with the names known at that moment. Names that arrive later
    // are stored but no longer reach the consumer, so callers take names first and call this
    // second.
    void ensure_start(std::vector<StreamItem>& out) {
        if (message_started)
            return;
        message_started = true;
        out.emplace_back(StreamEvent(StreamEvent::MessageStart{message_id, message_model, {}}));
    }

    // Makes the error the last item: with `finished` set, on_line and on_end add nothing more.
    void fail(std::string message, std::optional<std::string> raw, std::vector<StreamItem>& out) {
        finished = true;
        out.emplace_back(tolm::base::err(
            ProviderError{provider, ProviderError::StreamError{std::move(message), std::move(raw)}}));
    }

    // A missing, negative or non-numeric index counts as 0, so such events all work on block 0.
    static std::uint64_t index_of(const nlohmann::json& payload) {
        auto it = payload.find("output_index");
        return it != payload.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
    }

    // May be called for every delta: insert reports true only when the index was not open, so the
    // start is sent once per open block.
    void start_thinking(std::uint64_t idx, std::vector<StreamItem>& out) {
        if (open_thinking.insert(idx).second)
            out.emplace_back(StreamEvent(
                StreamEvent::ContentBlockStart{idx, ContentBlock(ContentBlock::Thinking{"", ""})}));
    }

    void start_text(std::uint64_t idx, std::vector<StreamItem>& out) {
        if (open_blocks.insert(idx).second)
            out.emplace_back(StreamEvent(StreamEvent::ContentBlockStart{idx, ContentBlock::text("")}));
    }

    // Does not look at open_blocks itself; callers insert the index first and call this only if it
    // was new. The input starts as an empty object and is filled by later JSON deltas.
    void start_tool(std::uint64_t idx, std::string id, std::string name, std::vector<StreamItem>& out) {
        out.emplace_back(StreamEvent(StreamEvent::ContentBlockStart{
            idx, ContentBlock(ContentBlock::ToolUse{std::move(id), std::move(name), nlohmann::json::object(),
                                                    std::nullopt})}));
    }

    void take_response_names(const nlohmann::json& r) {
        if (const std::string* id = tolm::base::json_text_member(r, "id"))
            message_id = *id;
        if (const std::string* model = tolm::base::json_text_member(r, "model"))
            message_model = *model;
    }

    // Opens what the new item needs. Items of a type not named here, reasoning among them, open
    // nothing; a thinking block starts with its first summary event.
    void item_added(const nlohmann::json& payload, std::uint64_t idx, std::vector<StreamItem>& out) {
        auto item_it = payload.find("item");
        if (item_it == payload.end())
            return;
        const nlohmann::json& item = *item_it;
        const std::string* type = tolm::base::json_text_member(item, "type");
        if (type == nullptr)
            return;
        if (*type == "message") {
            if (const std::string* id = tolm::base::json_text_member(item, "id"))
                message_id = *id;
            ensure_start(out);
        } else if (*type == "function_call") {
            saw_tool_call = true;
            std::string id;
            auto call = item.find("call_id");
            // "call_id" is chosen whenever it is present, and "id" only when it is absent. If the
            // chosen member is not a string, the id stays empty.
            const auto chosen = call != item.end() ? call : item.find("id");
            if (chosen != item.end() && chosen->is_string())
                id = chosen->get<std::string>();
            const std::string* name = tolm::base::json_text_member(item, "name");
            if (open_blocks.insert(idx).second)
                start_tool(idx, std::move(id), name != nullptr ? *name : std::string(), out);
        } else if (*type == "custom_tool_call") {
            saw_tool_call = true;
            // Indexing creates the entry that later deltas and item_done look for, and clearing it
            // drops text gathered under the same index before.
            custom_inputs[idx].clear();
            if (open_blocks.insert(idx).second) {
                const std::string* id = tolm::base::json_text_member(item, "call_id");
                if (id == nullptr)
                    id = tolm::base::json_text_member(item, "id");
                const std::string* name = tolm::base::json_text_member(item, "name");
                start_tool(idx, id != nullptr ? *id : std::string(),
                           custom_tool_name(name != nullptr ? std::string_view(*name) : std::string_view()),
                           out);
            }
        }
    }

    // Closes what the item had open. The order matters for a custom call: its input has to go out
    // before the stop of its block.
    void item_done(const nlohmann::json& payload, std::uint64_t idx, std::vector<StreamItem>& out) {
        const nlohmann::json* item = nullptr;
        if (auto it = payload.find("item"); it != payload.end())
            item = &*it;
        if (auto custom = custom_inputs.find(idx); custom != custom_inputs.end()) {
            std::string input = std::move(custom->second);
            custom_inputs.erase(custom);
            // The finished item's own "input" wins over the gathered deltas, which serve only when
            // it is absent.
            if (item != nullptr)
                if (const std::string* given = tolm::base::json_text_member(*item, "input"))
                    input = *given;
            // The raw patch is wrapped so that the call looks like a function call with JSON
            // arguments: the input P is sent as {"patch":"P"}. The replace handler puts a
            // substitute character for invalid UTF-8 where dump would otherwise throw.
            if (open_blocks.contains(idx))
                out.emplace_back(StreamEvent(StreamEvent::InputJsonDelta{
                    idx, nlohmann::json{{"patch", std::move(input)}}.dump(
                             -1, ' ', false, nlohmann::json::error_handler_t::replace)}));
        }
        // erase gives 0 for an index that is not open, so a repeated event sends no second stop.
        if (open_blocks.erase(idx) > 0)
            out.emplace_back(StreamEvent(StreamEvent::ContentBlockStop{idx}));
        const std::string* type = item != nullptr ? tolm::base::json_text_member(*item, "type") : nullptr;
        const bool reasoning = type != nullptr && *type == "reasoning";
        if (reasoning && open_thinking.erase(idx) > 0)
            out.emplace_back(StreamEvent(StreamEvent::ContentBlockStop{idx}));
        if (reasoning) {
            // The thinking block showed the summary as it came; this block carries the finished
            // item under the same index. It can follow only because the thinking block, if there
            // was one, has just been stopped.
            ContentBlock block = responses_reasoning_block(*item, core::ResponsesReasoningProvider::Codex);
            auto& r = std::get<ContentBlock::ResponsesReasoning>(block.value);
            // A summary in the item itself is preferred. Otherwise the streamed one is moved in
            // and its entry removed.
            if (r.summary.empty()) {
                if (auto streamed = summary_text.find(idx); streamed != summary_text.end()) {
                    r.summary = std::move(streamed->second);
                    summary_text.erase(streamed);
                }
            }
            out.emplace_back(StreamEvent(StreamEvent::ContentBlockStart{idx, std::move(block)}));
            out.emplace_back(StreamEvent(StreamEvent::ContentBlockStop{idx}));
        }
    }

    // "response.completed", or "response.incomplete" (a stream cut by the output limit or a filter), which
    // ends the answer the same way with its reason as the stop reason, tool calls or not.
    void completed(const nlohmann::json& payload, bool incomplete, std::vector<StreamItem>& out) {
        // Without a "response" member the event is ignored and the decoder stays unfinished, so
        // on_end will report an error unless another event ends the stream.
        auto r_it = payload.find("response");
        if (r_it == payload.end())
            return;
        const nlohmann::json& r = *r_it;
        take_response_names(r);
        ensure_start(out);
        if (auto output = r.find("output"); output != r.end() && output->is_array()) {
            for (std::size_t i = 0; i < output->size(); ++i) {
                const nlohmann::json& item = (*output)[i];
                const std::string* type = tolm::base::json_text_member(item, "type");
                if (type == nullptr || *type != "reasoning")
                    continue;
                ContentBlock block = responses_reasoning_block(item, core::ResponsesReasoningProvider::Codex);
                auto& reasoning = std::get<ContentBlock::ResponsesReasoning>(block.value);
                if (reasoning.summary.empty())
                    if (auto streamed = summary_text.find(i); streamed != summary_text.end())
                        reasoning.summary = streamed->second;
                out.emplace_back(StreamEvent(StreamEvent::ContentBlockStart{i, std::move(block)}));
            }
        }
        // Every block still open is stopped before the message delta, thinking blocks first and
        // each set in rising index order. A text part that never got its own done event is closed
        // here.
        for (std::uint64_t idx : open_thinking)
            out.emplace_back(StreamEvent(StreamEvent::ContentBlockStop{idx}));
        open_thinking.clear();
        for (std::uint64_t idx : open_blocks)
            out.emplace_back(StreamEvent(StreamEvent::ContentBlockStop{idx}));
        open_blocks.clear();

        UsageInfo usage;
        if (auto u = r.find("usage"); u != r.end() && u->is_object()) {
            // A missing key, a negative or fractional number, or a parent that is not an object
            // counts as 0, so odd usage data cannot fail an answer that is otherwise complete.
            auto count = [](const nlohmann::json& object, const char* key) -> std::uint64_t {
                if (!object.is_object())
                    return 0;
                auto it = object.find(key);
                return it != object.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
            };
            usage.input_tokens = count(*u, "input_tokens");
            usage.output_tokens = count(*u, "output_tokens");
            if (auto details = u->find("input_tokens_details"); details != u->end())
                usage.cache_read_input_tokens = count(*details, "cached_tokens");
        }
        // Two reasons have stop reasons of their own; any other is kept under its own name. A
        // missing or empty reason leaves this unset.
        std::optional<StopReason> cut;
        if (auto details = r.find("incomplete_details"); details != r.end()) {
            if (const std::string* reason = tolm::base::json_text_member(*details, "reason");
                reason != nullptr && !reason->empty())
                cut = *reason == "max_output_tokens" ? StopReason::max_tokens()
                      : *reason == "content_filter"  ? StopReason::content_filtered()
                                                     : StopReason::make_other(*reason);
        }
        // The order of the tests sets the priority. With a tool call and the reason
        // "max_output_tokens", an incomplete answer stops with max_tokens but a completed one with
        // tool_use. Without a call the reason is used in both cases, and with neither the turn
        // simply ends.
        StopReason stop = StopReason::end_turn();
        if (incomplete && cut)
            stop = std::move(*cut);
        else if (saw_tool_call)
            stop = StopReason::tool_use();
        else if (cut)
            stop = std::move(*cut);
        // These two items close every answer that ends normally, and after them the decoder takes
        // no more lines.
        out.emplace_back(StreamEvent(StreamEvent::MessageDelta{stop, usage}));
        out.emplace_back(StreamEvent(StreamEvent::MessageStop{}));
        finished = true;
    }

    // One of the four delta events; `delta` is the "delta" member when it is a string (taken from).
    void handle_delta(DeltaKind kind, std::uint64_t idx, std::string* delta, std::vector<StreamItem>& out) {
        // An empty or missing delta still opens its text or thinking block, but no delta item is
        // sent for it.
        const bool has_text = delta != nullptr && !delta->empty();
        switch (kind) {
            case DeltaKind::Text:
                ensure_start(out);
                start_text(idx, out);
                if (has_text)
                    out.emplace_back(StreamEvent(StreamEvent::TextDelta{idx, std::move(*delta)}));
                break;
            // Opens no block, because the start with the call's id and name was sent when the item
            // was added.
            case DeltaKind::Arguments:
                if (has_text)
                    out.emplace_back(StreamEvent(StreamEvent::InputJsonDelta{idx, std::move(*delta)}));
                break;
            case DeltaKind::Summary:
                ensure_start(out);
                start_thinking(idx, out);
                if (has_text) {
                    // The copy must be made before the next line moves the text away.
                    summary_text[idx] += *delta;
                    out.emplace_back(StreamEvent(StreamEvent::ThinkingDelta{idx, std::move(*delta)}));
                }
                break;
            case DeltaKind::CustomInput:
                // Nothing is sent yet: the input becomes part of one JSON value, which item_done
                // writes once the text is complete. Deltas for an index that was never added as a
                // custom call are dropped.
                if (auto custom = custom_inputs.find(idx); custom != custom_inputs.end() && delta != nullptr)
                    custom->second += *delta;
                break;
            case DeltaKind::None:
                break;
        }
    }

    // Sends each event to its handler by type. A type that is not listed does nothing, so new
    // kinds of event do not break the stream. `data` is the event's text, kept to be attached to
    // an error.
    void handle(std::string_view type, const nlohmann::json& payload, const std::string& data,
                std::vector<StreamItem>& out) {
        const std::uint64_t idx = payload.is_object() ? index_of(payload) : 0;
        if (const DeltaKind kind = delta_kind(type); kind != DeltaKind::None) {
            const std::string* given = tolm::base::json_text_member(payload, "delta");
            std::optional<std::string> delta;
            // The payload is const and handle_delta moves from its text, so it is given a copy.
            if (given != nullptr)
                delta = *given;
            handle_delta(kind, idx, delta ? &*delta : nullptr, out);
        } else if (type == "response.created" || type == "response.in_progress") {
            auto r = payload.find("response");
            if (r == payload.end())
                return;
            take_response_names(*r);
            ensure_start(out);
        } else if (type == "response.output_item.added") {
            item_added(payload, idx, out);
        } else if (type == "response.content_part.added") {
            auto part = payload.find("part");
            if (part == payload.end())
                return;
            if (const std::string* kind = tolm::base::json_text_member(*part, "type");
                kind != nullptr && (*kind == "text" || *kind == "output_text")) {
                ensure_start(out);
                start_text(idx, out);
            }
        } else if (type == "response.reasoning_summary_part.added") {
            auto index = payload.find("summary_index");
            // Part 0 needs nothing before it. Each later part is set off by a blank line, so parts
            // "A" and "B" read "A\n\nB".
            if (index == payload.end() || !index->is_number_integer() || index->get<std::int64_t>() < 1)
                return;
            start_thinking(idx, out);
            // The separator goes into the stored summary as well as the stream, so both hold the
            // same text.
            summary_text[idx] += "\n\n";
            out.emplace_back(StreamEvent(StreamEvent::ThinkingDelta{idx, "\n\n"}));
        } else if (type == "response.output_item.done") {
            item_done(payload, idx, out);
        } else if (type == "response.completed" || type == "response.incomplete") {
            completed(payload, type == "response.incomplete", out);
        } else if (type == "error" || type == "response.error" || type == "response.failed") {
            fail(extract_stream_error_message(payload), data, out);
        }
    }

    // The deltas are nearly every event of a stream: their data is read in one pass, keeping only "type",
    // "output_index" and "delta", without building a tree. Whatever that pass cannot answer exactly as the
    // tree would (another event, data that is no plain object, text that is not JSON) returns false and
    // takes the tree's way.
    bool read_delta_event(std::vector<StreamItem>& out) {
        // A named event that is no delta goes to the tree without its data being read here. An
        // event without a name has to be read, since its type is in the data.
        const DeltaKind named = delta_kind(event_name);
        if (named == DeltaKind::None && !event_name.empty())
            return false;
        using Kind = PlainJsonField::Kind;
        PlainJsonField fields[] = {{"type"}, {"output_index"}, {"delta"}};
        // Every return of false comes before handle_delta is called. The caller then handles the
        // same data again, so an item sent earlier would be sent twice.
        if (!read_plain_json(data, fields))
            return false;
        // The name from the "event:" line wins over the "type" member, as it does on the tree's
        // path.
        DeltaKind kind = named;
        // A string with escapes has to be decoded before it can be compared; one without them is
        // compared as it stands, which saves a copy.
        if (kind == DeltaKind::None && fields[0].kind == Kind::String)
            kind = fields[0].escaped ? delta_kind(fields[0].text()) : delta_kind(fields[0].raw);
        if (kind == DeltaKind::None)
            return false;
        // The same rule as index_of: anything but an unsigned number means block 0.
        const std::uint64_t idx = fields[1].kind == Kind::Unsigned ? fields[1].number : 0;
        std::optional<std::string> delta;
        if (fields[2].kind == Kind::String)
            delta = fields[2].text();
        handle_delta(kind, idx, delta ? &*delta : nullptr, out);
        return true;
    }

    // Runs at each blank line and turns the gathered lines into items. Each way out that lets the
    // stream go on leaves the name and the data empty, so nothing of one event leaks into the
    // next.
    void end_event(std::vector<StreamItem>& out) {
        // An "event:" line with no data sends nothing, and its name must not stick to the event
        // that follows.
        if (!has_data) {
            event_name.clear();
            return;
        }
        has_data = false;
        const std::string_view trimmed = trim_white_space(data);
        // "[DONE]" is skipped and does not finish the decoder. Only a completed or incomplete
        // answer or an error does that.
        if (trimmed.empty() || trimmed == "[DONE]") {
            event_name.clear();
            data.clear();
            return;
        }
        // `trimmed` points into `data`, so the text is copied out before `data` is overwritten.
        if (trimmed.size() != data.size())
            data = std::string(trimmed);
        if (read_delta_event(out)) {
            event_name.clear();
            data.clear();
            return;
        }
        auto payload = tolm::base::parse_json(data);
        if (!payload) {
            fail("Failed to parse Codex stream JSON: " + payload.error().to_string(), std::move(data), out);
            data.clear();
            return;
        }
        // The view refers to event_name or to a string inside the payload. Both must stay
        // unchanged until handle returns, which is why the name is cleared only after the call.
        std::string_view type = event_name;
        if (type.empty())
            if (const std::string* t = tolm::base::json_text_member(*payload, "type"))
                type = *t;
        handle(type, *payload, data, out);
        event_name.clear();
        data.clear();
    }
};

CodexStreamDecoder::CodexStreamDecoder(ProviderId provider) : state_(std::make_unique<State>()) {
    state_->provider = std::move(provider);
}
// The destructor and the moves are defaulted here, below State's definition, because the
// unique_ptr needs the complete type to delete it.
CodexStreamDecoder::~CodexStreamDecoder() = default;
CodexStreamDecoder::CodexStreamDecoder(CodexStreamDecoder&&) noexcept = default;
CodexStreamDecoder& CodexStreamDecoder::operator=(CodexStreamDecoder&&) noexcept = default;

// Takes one line without its line feed. Items come out only at the blank line that ends an event;
// "event:" and "data:" lines are just stored. Lines with any other start, such as ": keep-alive",
// are ignored.
void CodexStreamDecoder::on_line(std::string_view line, std::vector<StreamItem>& out) {
    State& s = *state_;
    if (s.finished)
        return;
    // With CRLF endings the line between two events arrives as a lone "\r", which has to count as
    // empty.
    while (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    if (line.empty()) {
        s.end_event(out);
    } else if (line.starts_with("event:")) {
        std::string_view name = line.substr(6);
        if (!name.empty() && name.front() == ' ')  // the usual single space; trimming the rest is the same
            name.remove_prefix(1);
        s.event_name.assign(trim_white_space(name));
    } else if (line.starts_with("data:")) {
        std::string_view rest = line.substr(5);
        // Removing all leading blanks cannot change a JSON value, since a line break never falls
        // inside a JSON string.
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
            rest.remove_prefix(1);
        // The lines "data: {" and "data: }" give "{\n}".
        if (s.has_data)
            s.data += '\n';
        s.data.append(rest);
        s.has_data = true;
    }
}

// Adds an error unless the stream has already finished, so a body that breaks off is never taken
// for a whole answer. Data still waiting for its blank line is not decoded.
void CodexStreamDecoder::on_end(std::vector<StreamItem>& out) {
    if (!state_->finished)
        state_->fail("Codex stream ended before response.completed", std::nullopt, out);
}

bool CodexStreamDecoder::finished() const {
    return state_->finished;
}

EventStreamPtr codex_sse_events(tolm::base::HttpStream body, ProviderId provider,
                                std::optional<StreamEvent> first_event) {
    // The three handlers share this decoder, which lives as long as any of them does. It takes a
    // copy of the provider because the original is moved into the line stream below.
    auto decoder = std::make_shared<CodexStreamDecoder>(provider);
    SseLineHandler handler;
    handler.on_line = [decoder](std::string_view line, std::vector<StreamItem>& out) {
        decoder->on_line(line, out);
    };
    handler.on_end = [decoder](std::vector<StreamItem>& out) { decoder->on_end(out); };
    handler.finished = [decoder] { return decoder->finished(); };
    EventStreamPtr lines = make_sse_line_stream(std::move(body), std::move(provider), std::move(handler));
    // Without a first event the line stream is returned as it is, with no wrapper around it.
    if (!first_event)
        return lines;
    std::shared_ptr<EventStream> rest = std::move(lines);
    return make_event_stream([first = std::move(first_event), rest]() mutable -> std::optional<StreamItem> {
        // The first event is handed out once, ahead of anything from the body. The reset is needed
        // because an optional still counts as filled after its value has been moved out, and the
        // event would be given again on every call.
        if (first) {
            StreamItem item = std::move(*first);
            first.reset();
            return item;
        }
        return rest->next();
    });
}

}  // namespace ostrel::api
