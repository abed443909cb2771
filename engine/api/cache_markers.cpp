/*
 * Spends a budget of four cache markers in a fixed order of candidates. apply_cache_breakpoints
 * counts the markers already in the request, then offers what is left to the system prompt, the
 * last tool, the last user message and the user message before that, so an earlier candidate can
 * use up the share of a later one. System blocks and tools are typed and marked directly, while
 * message contents are raw JSON and go through mark_last_cacheable_block.
 */
#include "engine/api/cache_markers.hpp"

#include <variant>

namespace ostrel::api::anthropic {

using nlohmann::json;

json cache_marker_value() {
    return json{{"type", "ephemeral"}};
}

// Members are looked up with find because operator[] on a const json with a missing key is
// undefined behaviour.
bool is_cacheable_block(const json& block) {
    if (!block.is_object())
        return false;
    auto type = block.find("type");
    if (type == block.end() || !type->is_string())
        return false;
    const auto& kind = type->get_ref<const std::string&>();
    if (kind == "text") {
        auto text = block.find("text");
        return text != block.end() && text->is_string() && !text->get_ref<const std::string&>().empty();
    }
    // Thinking blocks are replayed verbatim and the API refuses a marker on them.
    return kind != "thinking" && kind != "redacted_thinking";
}

bool mark_last_cacheable_block(json& content) {
    if (content.is_string()) {
        if (content.get_ref<const std::string&>().empty())
            return false;
        // The new block copies the text before content is overwritten, since content still owns
        // the string until then.
        json block = json::object();
        block["type"] = "text";
        block["text"] = content.get<std::string>();
        block["cache_control"] = cache_marker_value();
        content = json::array({std::move(block)});
        return true;
    }
    if (content.is_array()) {
        // Walks from the back, so a trailing thinking block or empty text is passed over and the
        // nearest earlier block takes the marker.
        for (auto it = content.rbegin(); it != content.rend(); ++it) {
            if (is_cacheable_block(*it)) {
                (*it)["cache_control"] = cache_marker_value();
                return true;
            }
        }
    }
    return false;
}

namespace {

std::size_t count_markers(const CreateMessageRequest& request) {
    std::size_t n = 0;
    if (request.system) {
        if (const auto* blocks = std::get_if<SystemPrompt::Blocks>(&request.system->value)) {
            for (const auto& b : *blocks)
                n += b.cache_control ? 1 : 0;
        }
    }
    if (request.tools) {
        for (const auto& t : *request.tools)
            n += t.cache_control ? 1 : 0;
    }
    for (const auto& m : request.messages) {
        if (!m.content.is_array())
            continue;
        // The presence of the key counts, whatever its value, and messages of all roles are
        // counted.
        for (const auto& block : m.content)
            n += block.is_object() && block.contains("cache_control") ? 1 : 0;
    }
    return n;
}

// Index of the last message before `end` whose role is "user", or `end` itself when there is none.
std::size_t previous_user(const std::vector<ApiMessage>& messages, std::size_t end) {
    // i stays one above the index it looks at, so the unsigned counter stops at 0 without
    // wrapping.
    for (std::size_t i = end; i > 0; --i) {
        if (messages[i - 1].role == "user")
            return i - 1;
    }
    return end;
}

}  // namespace

void CreateMessageRequest::apply_cache_breakpoints() {
    const std::size_t present = count_markers(*this);
    // With five markers present a plain subtraction would wrap to a huge budget, hence the test
    // first.
    std::size_t remaining = present >= kMaxCacheMarkers ? 0 : kMaxCacheMarkers - present;

    if (system && remaining > 0) {
        if (auto* blocks = std::get_if<SystemPrompt::Blocks>(&system->value)) {
            bool already = false;
            for (const auto& b : *blocks)
                already = already || b.cache_control.has_value();
            if (!already) {
                for (auto& b : *blocks) {
                    if (!b.text.empty()) {
                        b.cache_control = CacheControl::ephemeral();
                        --remaining;
                        break;
                    }
                }
            }
        } else {
            auto& text = std::get<SystemPrompt::Text>(system->value);
            if (!text.empty()) {
                // The text is moved into the new block before system is assigned, because that
                // assignment destroys the variant text refers to.
                SystemBlock block{"text", std::move(text), CacheControl::ephemeral()};
                system = SystemPrompt::blocks({std::move(block)});
                --remaining;
            }
        }
    }

    if (tools && !tools->empty() && remaining > 0 && !tools->back().cache_control) {
        tools->back().cache_control = CacheControl::ephemeral();
        --remaining;
    }

    const std::size_t last = previous_user(messages, messages.size());
    if (last == messages.size() || remaining == 0)
        return;
    const std::size_t marked = mark_last_cacheable_block(messages[last].content) ? 1 : 0;

    // With one marker left and the last message marked, remaining equals marked and the search
    // ends; had the last message been unmarkable, marked would be 0 and this earlier message could
    // still take it.
    const std::size_t before = previous_user(messages, last);
    if (before == last || remaining == marked)
        return;
    mark_last_cacheable_block(messages[before].content);
}

}  // namespace ostrel::api::anthropic
