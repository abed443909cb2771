/*
 * Runs whole chat turns through send_message_for_state with a scripted loop in the engine's place,
 * then compares the events collected in `rec`, the rows in the global store and the sessions held
 * in `state` with what each script should give. A turn runs on its own thread, so the tests wait
 * for the request's end, and where needed for the layout event after it, before they judge the
 * outcome. The store is shared by the tests of the process: they measure against what is already
 * there or put back what they remove. The last test needs no turn and calls the kickoff, turn
 * prompt and usage functions directly.
 */
#include "src/ai_session/chat.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "base/log.hpp"
#include "base/time.hpp"
#include "src/ai_session/chat_test_support.hpp"
#include "src/ai_session/prompts.hpp"
#include "src/ai_session/recorder_test_support.hpp"
#include "src/ai_session/scripted_loop_test_support.hpp"
#include "src/store/chat.hpp"
#include "src/store/configs.hpp"
#include "src/store/db.hpp"
#include "src/store/layout.hpp"
#include "testing/temp_home.hpp"

namespace tolm::ai_session::chat {
namespace {

using nlohmann::json;
using test::ScriptedCall;
using test::ScriptedLoop;
using test::ScriptedReply;

// Both helpers give a ChatEnv that differs in its loop alone. A copied ChatEnv shares its state
// pointer with the original, so a request started through one occupies its session's slot for the
// other too.
class ChatPath : public test::ChatFixture {
  protected:
    // The lambda owns a share of `loop`, because the turn's thread may still be playing the script
    // after send_message_for_state has returned.
    ChatEnv env(std::shared_ptr<ScriptedLoop> loop) {
        return env_on([loop](const auto&, auto& messages, const auto& tools, const auto& ctx, const auto&,
                             auto, auto events, auto cancel) {
            return loop->play(messages, tools, ctx, std::move(events), cancel);
        });
    }
    // `e` on a loop that tells `entered`, waits for its request's cancel, then plays `loop`'s reply and
    // ends as cancelled.
    static ChatEnv waiting_for_cancel(const ChatEnv& e, std::promise<void>& entered,
                                      std::shared_ptr<ScriptedLoop> loop) {
        auto waiting = e;
        // `inner` is a copy of the original factory, so everything but the loop comes from `e`.
        // `entered` is held by reference: the caller's promise has to outlive the turn.
        waiting.session_env = [&entered, loop, inner = e.session_env] {
            auto s = inner();
            s.loop = [&entered, loop](const auto&, auto& messages, const auto& tools, const auto& ctx,
                                      const auto&, auto, auto events, auto cancel) {
                // A promise can be set once, and a second set_value throws, so an env made here
                // carries one turn to its loop; a message refused before its loop starts does no
                // harm.
                entered.set_value();
                while (!cancel.is_cancelled())
                    cancel.wait_for(std::chrono::milliseconds(50));
                // The request's own token has fired by now, so the script gets a fresh one and its
                // reply is still played after the cancel. That lets a test see what becomes of
                // text that arrives too late.
                loop->play(messages, tools, ctx, std::move(events), base::CancellationToken());
                return ostrel::query::QueryOutcome{ostrel::query::QueryOutcome::Cancelled{}};
            };
            return s;
        };
        return waiting;
    }
};

TEST_F(ChatPath, ATurnSendsItsEventsInOrderAndCommitsItsLayout) {
    auto loop = std::make_shared<ScriptedLoop>();
    // The numbers are input, output, cache write and cache read tokens, in that order, so the
    // request end should tell 120 as input and 7 as cache read.
    loop->usage = ostrel::core::UsageInfo{120, 30, 5, 7};
    // The opening fence is split between two pieces, "```lay" and "out", so the block has to be
    // recognised although no single piece holds its whole first line. The first reply also asks
    // for two tools, which makes the loop go round once more for the closing answer.
    loop->replies = {
        {{},
         {"先看", "一下。\n```lay", "out\n{\"version\": 1, \"blocks\": [{\"type\": \"proxy_card\"}]}\n```\n"},
         {{"Read", "toolu_r1", json{{"file_path", "/etc/passwd"}}},
          {"RouteGet", "toolu_r2", json::object()}}},
        {{}, {"好了。"}, {}},
    };
    // Earlier tests of the process may have committed layouts for the same profile, so the new
    // revision is checked relative to this one. It stays 0 when nothing is stored, and the first
    // commit is then expected as revision 1.
    int revision_before = 0;
    {
        auto guard = store::GLOBAL.get()->conn();
        if (auto saved = store::layout::get(*guard, "cfg_chat").value())
            revision_before = static_cast<int>(saved->revision);
    }
    const auto answer =
        send_message_for_state(env(loop), "s_turn", std::string("  帮我看看  "), false, std::nullopt);
    ASSERT_TRUE(answer) << answer.error().dump();
    const auto request_id = (*answer)["request_id"].get<std::string>();
    EXPECT_TRUE(request_id.starts_with("req_"));
    const auto end = rec.wait_end(request_id);
    ASSERT_FALSE(end.is_null());
    ASSERT_TRUE(rec.wait_event("layout-updated"));  // committed after the request's end

    std::vector<std::string> names;
    for (const auto& [name, payload] : rec.of(request_id))
        names.push_back(name == "ai-status" ? "status:" + payload["phase"].get<std::string>() : name);
    // Each piece of text gives a streaming_answer status, preceded by a message-chunk if it has
    // something to show. The first reply has three pieces but only two chunks, as the third lies
    // in the layout block. Both tools start before either ends, and the layout event follows the
    // request end.
    const std::vector<std::string> expected = {
        "status:thinking",     "message-chunk",           "status:streaming_answer",
        "message-chunk",       "status:streaming_answer", "status:streaming_answer",
        "tool-call-start",     "status:running_tool",     "tool-call-start",
        "status:running_tool", "tool-call-end",           "tool-call-end",
        "message-chunk",       "status:streaming_answer", "ai-request-end",
        "layout-updated",
    };
    EXPECT_EQ(names, expected);
    EXPECT_EQ(end["result"], "success");
    EXPECT_EQ(end["usage"]["input_tokens"], 120);
    EXPECT_EQ(end["usage"]["cache_read_tokens"], 7);
    EXPECT_EQ(end["final_text"].get<std::string>().find("layout"), std::string::npos);
    EXPECT_EQ(end["assistant_message_id"], "asst_" + request_id);

    // The file tool never saw /etc/passwd: the gate refused it.
    EXPECT_TRUE(reads->empty());
    for (const auto& [name, payload] : rec.of(request_id))
        if (name == "tool-call-end" && payload["tool_call_id"] == "toolu_r1") {
            // A refusal is an ordinary tool result with success false, not a failure of the turn:
            // the loop goes on to its second reply and the request still ends as a success.
            EXPECT_FALSE(payload["success"].get<bool>());
            EXPECT_NE(payload["result"].get<std::string>().find("path_not_allowed"), std::string::npos);
        }

    // The layout went to the active profile with the next revision.
    const auto updated = rec.of(request_id).back().second;
    EXPECT_EQ(updated["config_id"], "cfg_chat");
    EXPECT_EQ(updated["revision"], revision_before + 1);

    // The user's message (trimmed) and the assistant's messages are stored; audit rows carry the request.
    auto guard = store::GLOBAL.get()->conn();
    const auto messages = store::chat::messages(*guard, "s_turn").value();
    // One row for the user and one for each of the two scripted replies; index 1 is the reply that
    // asked for the tools, index 2 the closing answer.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].role, "user");
    EXPECT_EQ(messages[0].content, "帮我看看");
    EXPECT_EQ(messages[2].content, "好了。");
    // A connection of its own sees only what has been committed, so the count below also shows
    // that the audit rows are not waiting in an open transaction.
    SQLite::Database db(store::GLOBAL.get()->path(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT COUNT(*) FROM tool_calls WHERE session_id = 's_turn' AND request_id = ?");
    q.bind(1, request_id);
    ASSERT_TRUE(q.executeStep());
    // The refused Read is audited as well as RouteGet, hence two.
    EXPECT_EQ(q.getColumn(0).getInt(), 2);
}

TEST_F(ChatPath, BusyCancelAndNewCredentials) {
    // A loop that waits for the cancel.
    auto loop = std::make_shared<ScriptedLoop>();
    loop->replies = {{{}, {"第一段"}, {}}};
    auto e = env(loop);
    std::promise<void> entered;
    const auto blocking = waiting_for_cancel(e, entered, loop);
    const auto first = send_message_for_state(blocking, "s_busy", std::string("一"), false, std::nullopt);
    ASSERT_TRUE(first);
    const auto first_id = (*first)["request_id"].get<std::string>();
    // Once the loop has been entered the slot is surely taken, so the BUSY answer below does not
    // depend on how fast the turn's thread starts.
    entered.get_future().wait();

    // The refusal comes before a second loop is started, and its details name the request that
    // holds the slot.
    const auto busy = send_message_for_state(blocking, "s_busy", std::string("二"), false, std::nullopt);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error()["code"], "BUSY");
    EXPECT_EQ(busy.error()["retryable"], true);
    EXPECT_EQ(busy.error()["details"]["active_request_id"], first_id);
    // Slots are per session: this one runs to its end on the plain loop while "s_busy" is still
    // waiting for its cancel.
    const auto other = send_message_for_state(e, "s_other", std::string("别的会话"), true, std::nullopt);
    ASSERT_TRUE(other);
    EXPECT_EQ(rec.wait_end((*other)["request_id"].get<std::string>())["result"], "success");

    EXPECT_EQ(cancel(*state, first_id), json({{"cancelled", true}}));
    const auto end = rec.wait_end(first_id);
    EXPECT_EQ(end["result"], "cancelled");
    // The loop did play its text after the cancel, yet a cancelled request tells no final text. A
    // failed one keeps what was streamed.
    EXPECT_TRUE(end["final_text"].is_null());
    EXPECT_EQ(cancel(*state, first_id), json({{"cancelled", false}}));  // the slot is free again

    // The same session's next message runs on the same engine session, with the history kept.
    auto before = session_for(e, "s_busy");
    ASSERT_TRUE(before);
    EXPECT_FALSE((*before)->history().empty());
    // From here on session_for must give a session that knows nothing of the earlier talk,
    // although the chat session's id is the same.
    state->set_credentials(ai_services::LlmCredentials{"p_x", "openai", "sk-2", "http://127.0.0.1:9", "m"});
    auto after = session_for(e, "s_busy");
    ASSERT_TRUE(after);
    // `before` still owns the old session, so the new one cannot have been placed at the same
    // address and comparing the pointers is meaningful.
    EXPECT_NE(before->get(), after->get());
    EXPECT_TRUE((*after)->history().empty());
}

// A conversation kept for its next message holds no thread of its own.
TEST_F(ChatPath, ConversationsWaitingForTheirNextMessageHoldNoThreads) {
    auto loop = std::make_shared<ScriptedLoop>();
    loop->replies = {{{}, {"好的。"}, {}}};
    auto e = env(loop);
    // Each call waits for its request's end, so the conversations run one after another. A failed
    // ASSERT leaves only this lambda, not the test.
    const auto talk = [&](const std::string& session_id) {
        const auto sent = send_message_for_state(e, session_id, std::string("你好"), true, std::nullopt);
        ASSERT_TRUE(sent);
        EXPECT_EQ(rec.wait_end((*sent)["request_id"].get<std::string>())["result"], "success");
    };
    const auto threads = [] {
        std::error_code ec;
        // Linux keeps one directory per thread of the process here, so the number of entries is
        // the number of threads.
        return static_cast<std::size_t>(
            std::distance(std::filesystem::directory_iterator("/proc/self/task", ec),
                          std::filesystem::directory_iterator()));
    };
    // One conversation is held before the base count is taken, so threads that start once, with
    // the first use, are already in `before`.
    talk("s_first");
    const std::size_t before = threads();
    constexpr std::size_t kConversations = 20;
    for (std::size_t i = 0; i < kConversations; ++i)
        talk(fmt::format("s_waiting_{}", i));
    // The threads that carried the messages end once their requests have; a thread kept per conversation
    // would never.
    bool settled = false;
    // Polled because a request's end can be seen before its thread has gone. With 20 conversations
    // the count has to fall below `before` + 10.
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !settled && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(50)))
        settled = threads() < before + kConversations / 2;
    EXPECT_TRUE(settled) << threads() << " threads after " << kConversations << " conversations, " << before
                         << " before";
}

// The window never says that a conversation is closed: the engine sessions kept are bounded, those that went
// longest without a message go first (and are freed), and one whose request runs stays.
TEST_F(ChatPath, TheSessionsKeptAreTheRecentlyUsedOnesAndOneWhoseRequestRuns) {
    auto loop = std::make_shared<ScriptedLoop>();
    loop->replies = {{{}, {"好的。"}, {}}};
    auto e = env(loop);
    std::promise<void> entered;
    const auto waiting = waiting_for_cancel(e, entered, loop);
    // Started before all the others, this session has gone longest without a message; if age alone
    // decided, it would be the first to be forgotten.
    const auto running =
        send_message_for_state(waiting, "s_running", std::string("等着"), true, std::nullopt);
    ASSERT_TRUE(running);
    entered.get_future().wait();

    // Weak pointers, since a shared one held here would itself keep the forgotten sessions alive
    // and the check for freed ones could never pass.
    std::map<std::string, std::weak_ptr<OrvenSession>> built;
    const auto talk = [&](const std::string& session_id) {
        const auto sent = send_message_for_state(e, session_id, std::string("你好"), true, std::nullopt);
        ASSERT_TRUE(sent);
        EXPECT_EQ(rec.wait_end((*sent)["request_id"].get<std::string>())["result"], "success");
        // The map is shared with the code that adds and forgets sessions, so it is read under its
        // mutex. For "s_again", which talks twice, emplace keeps the entry of the first time.
        std::lock_guard lock(state->sessions_mu);
        if (const auto it = state->sessions.find(session_id); it != state->sessions.end())
            built.emplace(session_id, it->second.session);
    };
    talk("s_again");
    for (int i = 0; i < 10; ++i) {
        talk(fmt::format("s_{}", i));
        // After s_5 exactly eight sessions are kept: s_running, s_again and s_0 to s_5. The second
        // message makes s_again the most recent, so s_6 pushes out s_0, s_7 pushes out s_1, s_8
        // pushes out s_2 and s_9 pushes out s_3. Without it, s_6 would have pushed out s_again.
        if (i == 5)
            talk("s_again");
    }
    std::set<std::string> kept;
    {
        std::lock_guard lock(state->sessions_mu);
        for (const auto& [id, entry] : state->sessions)
            kept.insert(id);
    }
    EXPECT_EQ(kept,
              (std::set<std::string>{"s_running", "s_again", "s_4", "s_5", "s_6", "s_7", "s_8", "s_9"}));
    // Ties the names written out above to the constant: whoever changes kSessionsKept has to work
    // out the expected set anew.
    ASSERT_EQ(kSessionsKept, kept.size());
    // What the forgotten ones held goes with them, once their turns' threads have let go.
    for (const auto* id : {"s_0", "s_1", "s_2", "s_3"}) {
        bool freed = false;
        for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             !freed && std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(std::chrono::milliseconds(20)))
            freed = built.at(id).expired();
        EXPECT_TRUE(freed) << id;
    }
    // The session was kept for the sake of this request, which can still be reached by its id.
    // Without the cancel its loop would go on waiting.
    EXPECT_EQ(cancel(*state, (*running)["request_id"].get<std::string>()), json({{"cancelled", true}}));
    EXPECT_EQ(rec.wait_end((*running)["request_id"].get<std::string>())["result"], "cancelled");
}

// The four endings run one after another in the same chat session, so every turn but the first
// also starts from the history that a differently ended turn left behind.
TEST_F(ChatPath, EachEndingOfTheLoopGivesItsRequestEndAndOnlySuccessesCommitTheLayout) {
    using Outcome = ostrel::query::QueryOutcome;
    struct Case {
        const char* name;
        std::function<Outcome()> ending;  // throws for a failure inside the loop
        const char* result;
        std::optional<std::string> error_code;
        std::optional<std::string> reason;  // of the error's details
        bool truncated;                     // the "completed" status before the request end
        bool usage;
        bool commits;
        const char* blocks;  // of the answer's layout, unlike every other case's
    };
    // The order matters: the wait after the loop looks for the layout of the last case, so that
    // case has to be one that commits. A new failing case belongs before it.
    const Case cases[] = {
        // Cut at the output limit: what came of the answer and its usage stay, and the turn is no success.
        {"output limit",
         [] {
             return Outcome{Outcome::MaxTokens{{3, 4, 0, 0}, {}}};
         },
         "error", "UPSTREAM_ERROR", "output_truncated", true, true, false, R"({"type":"proxy_card"})"},
        {"budget",
         [] {
             return Outcome{Outcome::BudgetExceeded{1.5, 1.0}};
         },
         "error", "PRECONDITION_FAILED", "budget_exceeded", false, false, false, R"({"type":"empty_hint"})"},
        {"failure inside", []() -> Outcome { throw std::runtime_error("boom"); }, "error", "INTERNAL",
         std::nullopt, false, false, false, R"({"type":"proxy_card"},{"type":"empty_hint"})"},
        {"finished",
         [] {
             return Outcome{Outcome::EndTurn{{1, 2, 0, 0}, {}}};
         },
         "success", std::nullopt, std::nullopt, false, true, true,
         R"({"type":"empty_hint"},{"type":"proxy_card"})"},
    };
    {
        // A stored layout unlike every case's, whatever an earlier test of this process left.
        auto guard = store::GLOBAL.get()->conn();
        ASSERT_TRUE(store::layout::set(*guard, "cfg_chat", json::parse(R"({"version":1,"blocks":[]})")));
    }
    auto loop = std::make_shared<ScriptedLoop>();
    // Read by the loop on the turn's thread. It is set before the message is sent and moved on
    // only after that request's end, so a turn meets its own case.
    const Case* current = nullptr;
    std::vector<std::uint32_t> turn_limits;
    std::vector<std::vector<ostrel::core::Message>> histories;
    auto e = env_on([&](const auto&, auto& messages, const auto& tools, const auto& ctx, const auto& config,
                        auto, auto events, auto cancel) {
        turn_limits.push_back(config.max_turns);
        // Memory consolidation would hand a sub-agent shell and write tools over the chat's history.
        EXPECT_TRUE(config.memory_consolidation_disabled);
        // Copied before the script adds its reply, so this is the history exactly as the turn
        // received it.
        histories.push_back(messages);
        (void)loop->play(messages, tools, ctx, std::move(events), cancel);
        // A call left without its result, which the next turn must drop from the history.
        messages.push_back(ostrel::core::Message::assistant({ostrel::core::ContentBlock{
            ostrel::core::ContentBlock::ToolUse{"toolu_x", "RouteGet", json::object(), std::nullopt}}}));
        // Called after the reply has been streamed, so even the case that throws here has already
        // shown its text.
        return current->ending();
    });

    int commits = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        current = &c;
        // The doubled braces are fmt's escapes for single ones. For "budget" the block reads
        // {"version": 1, "blocks": [{"type":"empty_hint"}]}.
        loop->replies = {
            {{},
             {"答：\n", fmt::format("```layout\n{{\"version\": 1, \"blocks\": [{}]}}\n```\n", c.blocks)},
             {}}};
        auto answer = send_message_for_state(e, "s_end", std::string("问"), false, std::nullopt);
        ASSERT_TRUE(answer) << answer.error().dump();
        const auto request_id = (*answer)["request_id"].get<std::string>();
        const auto end = rec.wait_end(request_id);
        EXPECT_EQ(end["result"], c.result);
        // The same text for every ending: the layout block is taken out, and what was streamed
        // before an error is kept.
        EXPECT_EQ(end["final_text"], "答：\n");
        if (c.error_code) {
            EXPECT_EQ(end["error"]["code"], *c.error_code);
            if (c.reason)
                EXPECT_EQ(end["error"]["details"]["reason"], *c.reason);
        } else {
            EXPECT_TRUE(end["error"].is_null());
        }
        // Usage comes with the outcomes that carry token counts, MaxTokens and EndTurn; after the
        // exceeded budget or the exception it has to be null.
        EXPECT_EQ(end["usage"].is_null(), !c.usage);
        std::vector<std::string> tail;
        for (const auto& [name, payload] : rec.of(request_id))
            if (name == "ai-status" || name == "ai-request-end")
                tail.push_back(name == "ai-status" ? payload["phase"].get<std::string>() : name);
        ASSERT_GE(tail.size(), 2u);
        // Only statuses and the request end are collected, as a layout event may follow the end.
        // The last entry is therefore the end and the one before it the final status, which is
        // "completed" for the cut answer alone.
        EXPECT_EQ(tail[tail.size() - 2] == "completed", c.truncated);
        // The history read after a reload tells the cut reply, and only that one, as cut.
        const auto history = store::chat::chat_history_reply(store::GLOBAL.get().get(), "s_end").value();
        ASSERT_FALSE(history["messages"].empty());
        const auto& last = history["messages"].back();
        EXPECT_EQ(last["content"], "答：\n");
        // A message without the "cut" key counts as whole, so the other three cases pass whether
        // the key is absent or false.
        EXPECT_EQ(last.value("cut", false), c.truncated) << last.dump();
        commits += c.commits ? 1 : 0;
    }
    // Only the successes committed their layouts: the last case's commit, which comes after its request end,
    // is waited for before counting.
    const auto last_layout =
        json::parse(fmt::format(R"({{"version":1,"blocks":[{}]}})", std::rbegin(cases)->blocks));
    {
        // The predicate looks through all events recorded so far under `rec.mu`, and is tried
        // before the first wait, so a commit that came before this point is found too.
        std::unique_lock lock(rec.mu);
        ASSERT_TRUE(rec.cv.wait_for(lock, std::chrono::seconds(60), [&] {
            return std::any_of(rec.events.begin(), rec.events.end(), [&](const auto& ev) {
                return ev.first == "layout-updated" && ev.second["layout"] == last_layout;
            });
        }));
    }
    const auto names = rec.names();
    // One commit is expected, that of "finished"; a further layout event would mean that an
    // unsuccessful turn had changed the profile's layout.
    EXPECT_EQ(std::count(names.begin(), names.end(), "layout-updated"), commits);

    // Every turn ran with 12 loop turns (the store lists a profile), and no turn saw the call left over by
    // the turn before: the history ends with that turn's answer, then the new question.
    EXPECT_EQ(turn_limits, std::vector<std::uint32_t>(std::size(cases), 12));
    // Starts at 1 because the first turn has no predecessor. Had the leftover RouteGet call been
    // kept, it would stand right before the new question.
    for (std::size_t i = 1; i < histories.size(); ++i) {
        const auto& h = histories[i];
        ASSERT_GE(h.size(), 2u);
        EXPECT_EQ(h.back().get_all_text(), "问");
        EXPECT_TRUE(h[h.size() - 2].get_tool_use_blocks().empty()) << "turn " << i;
    }
}

// The store stays empty for both messages and the limits still differ, 30 and then 12: the larger
// one needs a store without profiles and the conversation's first turn together.
TEST_F(ChatPath, AStoreWithoutProfilesGivesOnlyTheFirstTurnThirtyLoopTurns) {
    {
        auto guard = store::GLOBAL.get()->conn();
        const auto configs = store::configs::list(*guard).value();
        for (const auto& config : configs)
            ASSERT_TRUE(store::configs::remove(*guard, config.id).value());
    }
    auto loop = std::make_shared<ScriptedLoop>();
    loop->replies = {{{}, {"你好。"}, {}}};
    std::vector<std::uint32_t> turn_limits;
    auto e = env_on([&](const auto&, auto& messages, const auto& tools, const auto& ctx, const auto& config,
                        auto, auto events, auto cancel) {
        turn_limits.push_back(config.max_turns);
        return loop->play(messages, tools, ctx, std::move(events), cancel);
    });
    for (const char* text : {"第一条", "第二条"}) {
        auto answer = send_message_for_state(e, "s_new_user", std::string(text), false, std::nullopt);
        ASSERT_TRUE(answer) << answer.error().dump();
        EXPECT_EQ(rec.wait_end((*answer)["request_id"].get<std::string>())["result"], "success");
    }
    EXPECT_EQ(turn_limits, (std::vector<std::uint32_t>{30, 12}));
    test::open_store_with_active_profile();  // back for the suite's other tests
}

TEST_F(ChatPath, TheModelGetsTheContextBlockAndOnlyAVisibleMessageIsStoredAndTitles) {
    auto loop = std::make_shared<ScriptedLoop>();
    loop->replies = {{{}, {"好的。"}, {}}};
    auto seen = std::make_shared<std::vector<std::string>>();
    auto e = env_on([loop, seen](const auto&, auto& messages, const auto& tools, const auto& ctx, const auto&,
                                 auto, auto events, auto cancel) {
        seen->push_back(messages.back().get_all_text());
        return loop->play(messages, tools, ctx, std::move(events), cancel);
    });
    // The id in last_action is that of the listed control, whose label 连接 appears in the event
    // text made for the model: a click on "client.primary" becomes 在「客户端」点了「连接」.
    const json context{
        {"screen", "client"},
        {"controls", json::array({json{{"id", "client.primary"}, {"label", "连接"}, {"kind", "button"}}})},
        {"last_action", {{"id", "client.primary"}}}};
    const std::string block_head = "<ui-context>\n";
    const std::string status = "当前接管方式：Proxy 模式\n当前流量范围：智能\n";  // the active "cfg_chat"

    // A hidden click without text: the model reads the text made from the click; nothing of the user's is
    // kept.
    auto hidden = send_message_for_state(e, "s_ctx", std::nullopt, true, context);
    ASSERT_TRUE(hidden) << hidden.error().dump();
    EXPECT_EQ(rec.wait_end((*hidden)["request_id"].get<std::string>())["result"], "success");
    // A visible message with the same context: the block goes to the model, the trimmed text to the store.
    auto shown = send_message_for_state(e, "s_ctx", std::string("  看看  "), false, context);
    ASSERT_TRUE(shown) << shown.error().dump();
    EXPECT_EQ(rec.wait_end((*shown)["request_id"].get<std::string>())["result"], "success");

    ASSERT_EQ(seen->size(), 2u);
    for (const auto& text : *seen) {
        // With position 0, rfind tries only the start of the text, so this is a prefix check: the
        // context block must come first.
        EXPECT_EQ(text.rfind(block_head, 0), 0u) << text;
        EXPECT_NE(text.find(status), std::string::npos) << text;
    }
    EXPECT_TRUE((*seen)[0].ends_with("</ui-context>\n\n界面事件：在「客户端」点了「连接」。")) << (*seen)[0];
    EXPECT_TRUE((*seen)[1].ends_with("</ui-context>\n\n看看")) << (*seen)[1];

    auto guard = store::GLOBAL.get()->conn();
    // The hidden prompt's answer left the conversation untitled; the visible message named it.
    const auto sessions = store::chat::list_sessions(*guard);
    ASSERT_TRUE(sessions);
    std::vector<std::string> titles;
    for (const auto& session : *sessions)
        if (session.id == "s_ctx")
            titles.push_back(session.title);
    EXPECT_EQ(titles, std::vector<std::string>{"看看"});
    std::vector<std::pair<std::string, std::string>> stored;
    for (const auto& m : store::chat::messages(*guard, "s_ctx").value())
        stored.emplace_back(m.role, m.content);
    // The hidden turn left its answer but no user row, so the conversation begins with an
    // assistant message. The visible text is stored without its context block.
    EXPECT_EQ(stored, (std::vector<std::pair<std::string, std::string>>{
                          {"assistant", "好的。"}, {"user", "看看"}, {"assistant", "好的。"}}));
}

TEST_F(ChatPath, AFailedLoopEndsWithUpstreamErrorAndLogsNoKey) {
    // The service's key ("sk-test", too short to look like a key) and another key-like text in the
    // engine's error never reach the log.
    auto loop = std::make_shared<ScriptedLoop>();
    loop->replies = {{{}, {"部分回答"}, {}}};
    loop->fail = true;
    loop->fail_text = "HTTP 401: key sk-test refused; try sk-abcdefgh1234";
    // Opened before the message is sent, so that it covers what the turn's thread logs up to the
    // request's end.
    base::log::ScopedCapture capture;
    const auto answer = send_message_for_state(env(loop), "s_fail", std::string("hi"), false, std::nullopt);
    ASSERT_TRUE(answer) << answer.error().dump();
    const auto end = rec.wait_end((*answer)["request_id"].get<std::string>());
    EXPECT_EQ(end["result"], "error");
    EXPECT_EQ(end["error"]["code"], "UPSTREAM_ERROR");
    EXPECT_EQ(end["final_text"], "部分回答");
    // Shows that the error was logged at all; without this the two checks below would also pass on
    // an empty log.
    EXPECT_TRUE(capture.contains("key sk-*** refused; try sk-***"));
    EXPECT_FALSE(capture.contains("sk-test"));
    // Looks for the middle of the second key without its prefix, so a mask that hid only the
    // beginning would be noticed.
    EXPECT_FALSE(capture.contains("abcdefgh"));
}

// Each message fails a different check: a text that is blank once trimmed, a context that is a
// JSON string, and missing credentials.
TEST_F(ChatPath, RefusalsComeInTheirOrder) {
    auto e = env(std::make_shared<ScriptedLoop>());
    auto empty = send_message_for_state(e, "s_r", std::string("   "), false, std::nullopt);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error()["details"]["reason"], "empty_text");
    auto bad = send_message_for_state(e, "s_r", std::string("x"), false, json("not a context"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error()["code"], "INVALID_ARGUMENT");
    state->set_credentials(std::nullopt);
    auto unconfigured = send_message_for_state(e, "s_r", std::string("x"), false, std::nullopt);
    ASSERT_FALSE(unconfigured);
    EXPECT_EQ(unconfigured.error()["code"], "AI_NOT_CONFIGURED");
    // A refused message must not leave the slot taken, or the session would answer BUSY with no
    // request to wait for.
    EXPECT_FALSE(state->request_in_flight("s_r"));
}

TEST(Kickoff, LanguagesAndTheTurnPrompt) {
    // Spaces around the language are dropped but its case counts: " en " is accepted, while "EN"
    // is refused below like an unknown language.
    EXPECT_EQ(ai_session_kickoff(json{{"lang", " en "}}).value()["text"], prompts::kickoff_text("en"));
    EXPECT_EQ(ai_session_kickoff(json{{"lang", "zh"}}).value()["text"], prompts::kickoff_text("zh"));
    for (const char* lang : {"EN", "fr"})
        EXPECT_EQ(ai_session_kickoff(json{{"lang", lang}}).error()["details"]["reason"], "unsupported_lang");

    ostrel::query::QueryConfig config;
    const LogDirs same{"/d/logs", "/d/logs"};
    apply_turn_prompt(config, "en", rules::Region::code("jp"), true, rules::Region::unknown(), same);
    // The second, identical call shows that the environment block is replaced and not added again:
    // the heading stands at position 0 and is not found from position 1 on.
    apply_turn_prompt(config, "en", rules::Region::code("jp"), true, rules::Region::unknown(), same);
    // A reference into `config`, good for the checks up to the next apply_turn_prompt, which
    // rewrites the prompt; the later checks go through `config` again.
    const auto& text = *config.append_system_prompt;
    EXPECT_EQ(text.find("# Environment"), 0u);
    EXPECT_EQ(text.find("# Environment", 1), std::string::npos);
    EXPECT_NE(text.find("(source: written by the AI earlier)"), std::string::npos);
    EXPECT_NE(text.find("Logs: app and proxy watchdog /d/logs."), std::string::npos);
    EXPECT_TRUE(text.ends_with("\n\nAlways answer in English, and think in English too."));
    // The flag after the region picks the source named in the prompt: true gave "written by the AI
    // earlier", false gives the system's inference. Two different directories are listed
    // separately, where equal ones shared a single entry.
    apply_turn_prompt(config, "zh", rules::Region::cn(), false, rules::Region::cn(), LogDirs{"/a", "/b"});
    EXPECT_NE(config.append_system_prompt->find("（来源：系统推断）"), std::string::npos);
    EXPECT_NE(config.append_system_prompt->find("日志：应用 /a；代理看门狗 /b。"), std::string::npos);
    // The four different numbers would expose a swapped field. The keys come out in alphabetical
    // order because nlohmann's default object type is sorted, so the whole text can be compared.
    EXPECT_EQ(
        usage_json(ostrel::core::UsageInfo{1, 2, 3, 4}).dump(),
        R"({"cache_read_tokens":4,"cache_write_tokens":3,"contract_version":"2.32.0","input_tokens":1,"output_tokens":2})");
}

}  // namespace
}  // namespace tolm::ai_session::chat
