/*
 * Rebuilds a message history in one front-to-back pass so that its tool calls and results pair up.
 * An assistant message with calls is handled together with the user message after it, which
 * answer_user_message rewrites, or with an inserted user message when none follows. Results in a
 * user message met on its own are strays and are stripped. The history is taken by value and its
 * messages are moved into the output, so ids are collected before a message is moved.
 */
#include "engine/query/sanitize.hpp"

#include <algorithm>
#include <iterator>
#include <set>

namespace ostrel::query::sanitize {

using core::ContentBlock;
using core::Message;
using core::Role;

core::ContentBlock synth_tool_result(std::string tool_use_id) {
    return ContentBlock(ContentBlock::ToolResult{std::move(tool_use_id),
                                                 core::ToolResultContent("[tool result unavailable]"), true});
}

namespace {

bool is_tool_result(const ContentBlock& b) {
    return b.get_if<ContentBlock::ToolResult>() != nullptr;
}

// The ids in call order, repeats included; empty for plain text content, which cannot hold a call.
std::vector<std::string> collect_tool_use_ids(const Message& m) {
    std::vector<std::string> ids;
    if (const auto* blocks = std::get_if<std::vector<ContentBlock>>(&m.content))
        for (const auto& b : *blocks)
            if (const auto* use = b.get_if<ContentBlock::ToolUse>())
                ids.push_back(use->id);
    return ids;
}

// The next user message with its results kept only for `ids`, a synthetic result for every id it leaves
// unanswered, and then its other blocks (plain text turned into one). The Messages API refuses a user
// message whose tool results do not come first, as after a reply cut inside a tool call.
Message answer_user_message(Message user, const std::vector<std::string>& ids) {
    // With ids {a, b} and a message holding a text, a result for b and a result for x, the output
    // is b's result, a synthetic one for a, then the text; x is dropped.
    std::vector<ContentBlock> results;
    std::vector<ContentBlock> others;
    if (auto* list = std::get_if<std::vector<ContentBlock>>(&user.content)) {
        for (auto& b : *list) {
            const auto* r = b.get_if<ContentBlock::ToolResult>();
            if (!r)
                others.push_back(std::move(b));
            else if (std::find(ids.begin(), ids.end(), r->tool_use_id) != ids.end())
                results.push_back(std::move(b));
        }
    } else if (auto& text = std::get<std::string>(user.content); !text.empty()) {
        others.push_back(ContentBlock::text(std::move(text)));
    }
    std::set<std::string> answered;
    for (const auto& b : results)
        answered.insert(b.get_if<ContentBlock::ToolResult>()->tool_use_id);
    for (const auto& id : ids)
        if (!answered.count(id))
            results.push_back(synth_tool_result(id));
    std::move(others.begin(), others.end(), std::back_inserter(results));
    user.content = std::move(results);
    return user;
}

}  // namespace

std::vector<Message> sanitize_history(std::vector<Message> history) {
    std::vector<Message> out;
    out.reserve(history.size() + 1);
    for (std::size_t i = 0; i < history.size(); ++i) {
        Message& m = history[i];
        if (m.role == Role::User) {
            auto* blocks = std::get_if<std::vector<ContentBlock>>(&m.content);
            if (blocks && std::any_of(blocks->begin(), blocks->end(), is_tool_result)) {
                // No tool-calling message stands right before this one, so every result in it is
                // an orphan.
                std::erase_if(*blocks, is_tool_result);
                // A message that held nothing but orphans is dropped whole rather than sent with
                // empty content.
                if (blocks->empty())
                    continue;
            }
            out.push_back(std::move(m));
            continue;
        }
        auto ids = collect_tool_use_ids(m);
        out.push_back(std::move(m));
        if (ids.empty())
            continue;
        if (i + 1 < history.size() && history[i + 1].role == Role::User) {
            out.push_back(answer_user_message(std::move(history[i + 1]), ids));
            // The next message has been moved from and its rewritten form is already in the
            // output, so the loop must skip it.
            ++i;
        } else {
            std::vector<ContentBlock> results;
            for (auto& id : ids)
                results.push_back(synth_tool_result(std::move(id)));
            out.push_back(Message{Role::User, std::move(results), {}, {}, {}});
        }
    }
    return out;
}

}  // namespace ostrel::query::sanitize
