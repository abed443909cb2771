// A conversation loop for tests with the engine loop's signature: it plays scripted model replies (text and
// thinking deltas, tool calls), runs the called tools from the given list with a per-call context, and
// reports events the way the engine loop does: a message start and its deltas, the starts of all tool calls
// of a reply, then their ends in call order, then the committed assistant message.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/query/query.hpp"

namespace tolm::ai_session::test {

// One scripted tool call. The id ties its parts together: the ToolUse block, the start and end
// events and the context the tool runs with all carry it, so two calls of the same tool in a reply
// need different ids to be told apart.
struct ScriptedCall {
    std::string tool;
    std::string id;
    nlohmann::json input;
};

// One model reply, delivered in field order. The text pieces stream one by one but are committed
// joined, so {"Hel", "lo"} gives two deltas and one "Hello" block; thinking is streamed and does
// not enter the committed message.
struct ScriptedReply {
    std::vector<std::string> thinking;
    std::vector<std::string> text;
    std::vector<ScriptedCall> calls;
};

// The operators are const and keep no position in the script, so each call plays all replies again
// from the first.
struct ScriptedLoop {
    std::vector<ScriptedReply> replies;
    ostrel::core::UsageInfo usage{};
    std::vector<std::string> statuses;  // sent before the first reply
    bool fail = false;                  // end with an engine error after the replies
    std::string fail_text = "upstream said no";

    // Client, query config and cost tracker are ignored: a turn limit set in the config does not
    // shorten the script, and usage comes from the field above.
    ostrel::query::QueryOutcome operator()(
        const ostrel::api::AnthropicClient&, std::vector<ostrel::core::Message>& messages,
        const ostrel::tools::ToolList& tools, const ostrel::tools::ToolContext& ctx,
        const ostrel::query::QueryConfig&, std::shared_ptr<ostrel::core::CostTracker>,
        std::optional<ostrel::query::QueryEventSender> events, tolm::base::CancellationToken cancel) const {
        return play(messages, tools, ctx, std::move(events), std::move(cancel));
    }

    ostrel::query::QueryOutcome play(std::vector<ostrel::core::Message>& messages,
                                     const ostrel::tools::ToolList& tools,
                                     const ostrel::tools::ToolContext& ctx,
                                     std::optional<ostrel::query::QueryEventSender> events,
                                     tolm::base::CancellationToken cancel) const {
        using ostrel::query::QueryEvent;
        namespace anth = ostrel::api::anthropic;
        // Without a sender the script still runs and fills the history. The result of try_send is
        // dropped, so a failed send does not stop the replies.
        auto send = [&](QueryEvent::Variant v) {
            if (events)
                (void)events->try_send(QueryEvent{std::move(v)});
        };
        for (const auto& text : statuses)
            send(QueryEvent::Status{text});
        // With no replies at all, EndTurn carries this empty assistant message and the history
        // stays as it was.
        ostrel::core::Message last = ostrel::core::Message::assistant({});
        for (const auto& reply : replies) {
            // Checked once before each reply. A cancel raised while a tool runs lets that reply
            // finish and commit; if it was the last reply, the outcome is EndTurn or Error, not
            // Cancelled.
            if (cancel.is_cancelled())
                return ostrel::query::QueryOutcome{ostrel::query::QueryOutcome::Cancelled{}};
            // The counter is shared through the context and dereferenced unchecked, so the caller
            // must have set it.
            ctx.turn_counter->fetch_add(1);
            send(QueryEvent::Stream{anth::MessageStart{"msg", "model", {}}});
            for (const auto& t : reply.thinking)
                send(QueryEvent::Stream{anth::ContentBlockDelta{0, anth::ThinkingDelta{t}}});
            std::string all;
            for (const auto& t : reply.text) {
                all += t;
                send(QueryEvent::Stream{anth::ContentBlockDelta{0, anth::TextDelta{t}}});
            }
            std::vector<ostrel::core::ContentBlock> blocks;
            if (!all.empty())
                blocks.push_back(ostrel::core::ContentBlock{ostrel::core::ContentBlock::Text{all}});
            for (const auto& call : reply.calls) {
                blocks.push_back(ostrel::core::ContentBlock{
                    ostrel::core::ContentBlock::ToolUse{call.id, call.tool, call.input, std::nullopt}});
                send(QueryEvent::ToolStart{call.tool, call.id, call.input.dump()});
            }
            // Filled in call order, so results[i] belongs to reply.calls[i] when the end events
            // are sent below.
            std::vector<ostrel::tools::ToolResult> results;
            for (const auto& call : reply.calls) {
                const ostrel::tools::Tool* tool = nullptr;
                // The search runs through the whole list, so of two tools with the same name the
                // later one is used.
                for (const auto& t : tools)
                    if (t->name() == call.tool)
                        tool = t.get();
                results.push_back(tool ? tool->execute(call.input, ctx.for_call(call.id))
                                       : ostrel::tools::ToolResult::error("unknown tool " + call.tool));
            }
            for (std::size_t i = 0; i < reply.calls.size(); ++i)
                send(QueryEvent::ToolEnd{results[i].is_error, reply.calls[i].tool, reply.calls[i].id,
                                         results[i].content});
            last = ostrel::core::Message::assistant(blocks);
            messages.push_back(last);
            send(QueryEvent::MessageCommitted{last});
        }
        // Reached after all replies were committed, so a failing script still leaves its messages
        // in the history.
        if (fail)
            return ostrel::query::QueryOutcome{
                ostrel::query::QueryOutcome::Error{ostrel::core::EngineError::other(fail_text)}};
        return ostrel::query::QueryOutcome{ostrel::query::QueryOutcome::EndTurn{usage, last}};
    }
};

}  // namespace tolm::ai_session::test
