/*
 * Drives the event pump with scripted engine events and checks the three places its work ends up:
 * the UI events taken by a recorder, the rows of a real SQLite store, and the answer and layout
 * filter it hands back. Events reach it either over a channel, read by run_pump until the sender
 * is gone, or one by one through EventPump::handle, where a test needs to act between two events.
 * Tests that look at stored rows call test_store first, because the pump writes through the
 * process-wide store. That store is shared by the whole program, so those tests keep their rows
 * apart by session id.
 */
#include "src/ai_session/pump.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "base/log.hpp"
#include "base/time.hpp"
#include "engine/core/history.hpp"
#include "src/ai_session/recorder_test_support.hpp"
#include "src/ai_session/scripted_loop_test_support.hpp"
#include "src/app_commands/running_requests.hpp"
#include "src/app_tools/tool_result.hpp"
#include "src/app_tools/tool_set.hpp"
#include "src/store/chat.hpp"
#include "src/store/db.hpp"
#include "testing/temp_home.hpp"

namespace tolm::ai_session::pump {
namespace {

using nlohmann::json;

using Recorder = test::EventRecorder;

// The process's store: a real tolm.db, set once for this test program.
std::shared_ptr<store::Store> test_store() {
    // Static, so the directory outlives the first call: the store opened in it stays in use by the
    // later tests.
    static testing::TempDir dir;
    // Only the first caller opens the database. Later callers get the same store with the rows of
    // earlier tests still in it, so a count must be limited to one session id.
    if (!store::GLOBAL.get()) {
        auto opened = store::Store::open_file(dir.path());
        EXPECT_TRUE(opened);
        store::GLOBAL.set(std::make_shared<store::Store>(std::move(*opened)));
    }
    return store::GLOBAL.get();
}

// A tool that answers with a display fact and a suggested next call.
class FactTool final : public ostrel::tools::Tool {
  public:
    std::string name() const override { return "NodeFacts"; }
    std::string description() const override { return "facts"; }
    // This level is what the tool table turns into the "write" that the tool-call-start event is
    // expected to carry.
    ostrel::tools::PermissionLevel permission_level() const override {
        return ostrel::tools::PermissionLevel::Write;
    }
    // The password member is declared so that a call can carry a secret through the schema-aware
    // path; the turn test then looks for it in the card's preview and in the audit row.
    json input_schema() const override {
        return {{"type", "object"},
                {"properties", {{"node_id", {{"type", "string"}}}, {"password", {{"type", "string"}}}}}};
    }
    ostrel::tools::ToolResult execute(json, const ostrel::tools::ToolContext& ctx) const override {
        // The display fact and the next action are there to be found again in the tool-call-end
        // event, as a non-null "display" and one entry in "next_actions".
        auto outcome =
            app_tools::envelope::ToolOutcome::success("节点可用")
                .with_display({app_tools::display::Fact{json{{"count", 2}}, app_tools::display::FactKey{}}},
                              app_tools::display::Changed::None)
                .with_next(app_tools::envelope::NextAction{"测速", "NodeProbe", json{{"node_id", "alpha"}}});
        return app_tools::finish(ctx, name(), std::move(outcome));
    }
};

TEST(Pump, PhasesAndDescriptions) {
    // Several texts contain words of more than one phase, so they pin the order of the rows:
    // "Waiting for permission to run tool" also names a tool, and "tool complete" must give
    // running_tool, not completed. "COMPACTING" checks the lower-casing, and "hmm" matches nothing
    // and falls to thinking.
    const std::pair<const char*, const char*> phases[] = {
        {"Waiting for permission to run tool", "waiting_permission"},
        {"COMPACTING context", "compacting"},
        {"tool complete", "running_tool"},
        {"正在准备工具", "preparing_tool"},
        {"Streaming the answer", "streaming_answer"},
        {"all done", "completed"},
        {"hmm", "thinking"},
    };
    for (const auto& [text, phase] : phases)
        EXPECT_EQ(phase_for_status(text), phase) << text;
    EXPECT_EQ(phase_text_key("preparing_tool"), "ai.status.preparing");
    // "force" is given but is not worth showing, so it is dropped without a trace while the other
    // two members remain.
    EXPECT_EQ(describe_tool_call("NodeSwitch", json{{"region", "jp"}, {"force", true}, {"node_id", "alpha"}}),
              "node_id=alpha region=jp");
    EXPECT_EQ(describe_tool_call("RouteGet", json{{"lines", 20}}), "lines=20");
    // Three ways to the fallback: an object with no member worth showing, input that is not an
    // object, and no input at all.
    EXPECT_EQ(describe_tool_call("NodeSwitch", json{{"force", true}}), "调用 NodeSwitch");
    EXPECT_EQ(describe_tool_call("NodeSwitch", json::array({1})), "调用 NodeSwitch");
    EXPECT_EQ(describe_tool_call("NodeSwitch", std::nullopt), "调用 NodeSwitch");
}

// The order proof on the scripted loop: text, a layout fence split over chunks, two tool calls, text again.
TEST(Pump, TurnEventsInOrderWithAuditRowsAndTheCommittedMessage) {
    // The store must be open before the first event, since recording does nothing without one and
    // the row checks below would find no rows.
    const auto store = test_store();
    auto tools = app_tools::vpn_tools(nullptr);
    tools.push_back(std::make_unique<FactTool>());
    const auto table = tool_table(tools);
    Recorder rec;
    base::ManualClock clock{1'765'000'000'000};
    events::SessionEmitter emitter("req_pump", "asst_req_pump", rec.sink(), clock);

    test::ScriptedLoop loop;
    loop.statuses = {"Preparing tools"};
    // Each reply lists its thinking, its text chunks and its tool calls. Both fence marks are cut
    // after two backticks, so no single chunk shows the filter a whole mark. The second reply has
    // no tool calls, which ends the turn.
    loop.replies = {
        {{"想一想"},
         {"好的，先看", "看状态。\n``", "`layout\n{\"version\": 1, \"blo",
          "cks\": [{\"type\": \"empty_hint\"}]}\n``", "`\n"},
         {{"NodeFacts", "toolu_a", json{{"node_id", "alpha"}, {"region", "jp"}, {"password", "secret"}}},
          {"RuntimeStatus", "toolu_b", json::object()}}},
        {{}, {"连上了。"}, {}},
    };
    ostrel::tools::ToolContext ctx;
    ctx.session_id = "s_pump";
    auto [tx, rx] = ostrel::query::query_event_channel();
    PumpResult result;
    // The pump reads on its own thread while the loop plays on this one. It stops when the channel
    // closes, which is why the sender is moved into play rather than kept here.
    std::jthread pump_thread(
        [&, rx = std::move(rx)]() mutable { result = run_pump(emitter, table, "s_pump", std::move(rx)); });
    std::vector<ostrel::core::Message> history;
    const auto outcome = loop.play(history, tools, ctx, std::move(tx), base::CancellationToken());
    // The pump thread writes `result` and the recorder, so neither may be read before this join.
    pump_thread.join();
    EXPECT_TRUE(outcome.is<ostrel::query::QueryOutcome::EndTurn>());

    // Every text chunk gives a streaming_answer status, but a message-chunk comes only when the
    // filter lets text out: the first reply's five chunks make five statuses and two
    // message-chunks.
    const std::vector<std::string> expected = {
        "ai-status:preparing_tool",
        "thinking-chunk",
        "ai-status:thinking",
        "message-chunk",
        "ai-status:streaming_answer",  // 好的，先看
        "message-chunk",
        "ai-status:streaming_answer",  // 看状态。
        "ai-status:streaming_answer",  // the fence is held back
        "ai-status:streaming_answer",
        "ai-status:streaming_answer",
        "tool-call-start",
        "ai-status:running_tool",
        "tool-call-start",
        "ai-status:running_tool",
        "tool-call-end",
        "tool-call-end",
        "message-chunk",
        "ai-status:streaming_answer",  // 连上了。 (after the held line feed)
    };
    EXPECT_EQ(rec.names(), expected);

    std::string shown;
    for (const auto& [name, payload] : rec.events)
        if (name == "message-chunk")
            shown += payload["chunk"].get<std::string>();
    EXPECT_EQ(shown.find("layout"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("version"), std::string::npos) << shown;
    // The collected answer keeps the fence as the model wrote it; only the text sent to the window
    // is filtered.
    EXPECT_EQ(result.answer,
              "好的，先看看状态。\n```layout\n{\"version\": 1, \"blocks\": [{\"type\": "
              "\"empty_hint\"}]}\n```\n连上了。");
    // The filter may still hold text when the events end, and finish() gives it up. With that
    // added, filtering chunk by chunk must equal stripping the whole answer at once.
    auto rest = result.filter.finish();
    EXPECT_EQ(shown + rest, layout::strip(result.answer).text);
    ASSERT_TRUE(result.filter.recorded() || layout::strip(result.answer).layout);

    // The tool cards: both starts before the ends, each end with its own id.
    std::vector<json> starts, ends;
    for (const auto& [name, payload] : rec.events) {
        if (name == "tool-call-start")
            starts.push_back(payload);
        if (name == "tool-call-end")
            ends.push_back(payload);
    }
    ASSERT_EQ(starts.size(), 2u);
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(starts[0]["tool_call_id"], "toolu_a");
    // Built from the call's input by describe_tool_call, so the password member does not show in
    // it.
    EXPECT_EQ(starts[0]["action"], "node_id=alpha region=jp");
    EXPECT_EQ(starts[0]["permission_level"], "write");
    EXPECT_EQ(starts[0]["args_preview"].dump().find("secret"), std::string::npos);
    EXPECT_EQ(starts[1]["permission_level"], "read_only");
    EXPECT_EQ(ends[0]["tool_call_id"], "toolu_a");
    EXPECT_TRUE(ends[0]["success"].get<bool>());
    EXPECT_EQ(ends[0]["next_actions"].size(), 1u);
    EXPECT_FALSE(ends[0]["display"].is_null());
    EXPECT_EQ(ends[1]["tool_call_id"], "toolu_b");
    EXPECT_FALSE(ends[1]["success"].get<bool>());
    EXPECT_EQ(ends[1]["error_code"], "INTERNAL");

    // Audit rows (arguments masked) and the assistant's messages, stripped of the layout.
    SQLite::Database db(store->path(), SQLite::OPEN_READONLY);
    SQLite::Statement q(
        db,
        "SELECT id, tool_name, args_json, is_error, result_json FROM tool_calls WHERE session_id = 's_pump' "
        "ORDER BY id");
    std::vector<std::tuple<std::string, std::string, std::string, int>> rows;
    // The ids are the call ids, so ordering by id puts toolu_a, the NodeFacts call, in the first
    // row and the failed toolu_b in the second.
    while (q.executeStep())
        rows.emplace_back(q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString(),
                          q.getColumn(3).getInt());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(std::get<1>(rows[0]), "NodeFacts");
    EXPECT_EQ(std::get<2>(rows[0]).find("secret"), std::string::npos) << std::get<2>(rows[0]);
    EXPECT_EQ(std::get<3>(rows[0]), 0);
    EXPECT_EQ(std::get<3>(rows[1]), 1);
    auto guard = store->conn();
    const auto messages = store::chat::messages(*guard, "s_pump");
    ASSERT_TRUE(messages);
    // One message per reply: the text that came before the tool calls is committed on its own,
    // apart from the closing text.
    ASSERT_EQ(messages->size(), 2u);
    EXPECT_EQ((*messages)[0].role, "assistant");
    EXPECT_EQ((*messages)[0].content.find("layout"), std::string::npos);
    EXPECT_EQ((*messages)[1].content, "连上了。");
    // Stored under the store's message ids: the time and a counter, never the time alone.
    for (const auto& m : *messages)
        EXPECT_TRUE(std::regex_match(m.id, std::regex("msg_[0-9a-f]+_[0-9]+"))) << m.id;
}

// The compaction notice carries the context size the loop measured, before and after.
TEST(Pump, CompactionNoticeCarriesTheTokenCounts) {
    Recorder rec;
    base::ManualClock clock{1'765'000'000'000};
    events::SessionEmitter emitter("req_compact", "asst_req_compact", rec.sink(), clock);
    auto [tx, rx] = ostrel::query::query_event_channel();
    auto record = std::make_shared<ostrel::core::CompactionRecord>();
    record->tokens_before = 181'000;
    record->tokens_after = 12'500;
    ASSERT_TRUE(tx.send(ostrel::query::QueryEvent{ostrel::query::QueryEvent::Compacted{record}}));
    // A compaction without a record still gives a notice, with null in place of the counts.
    ASSERT_TRUE(tx.send(ostrel::query::QueryEvent{ostrel::query::QueryEvent::Compacted{nullptr}}));
    { auto closing = std::move(tx); }
    // Both events are already queued and the sender was destroyed in the block above, so the pump
    // drains them on this thread and returns. The empty table is a temporary that lives until the
    // call ends, long enough for the pump's reference.
    run_pump(emitter, {}, "s_compact", std::move(rx));

    ASSERT_EQ(rec.names(), (std::vector<std::string>{"ai-compact", "ai-compact"}));
    EXPECT_EQ(rec.events[0].second["tokens_before"], 181'000);
    EXPECT_EQ(rec.events[0].second["tokens_after"], 12'500);
    EXPECT_EQ(rec.events[0].second["phase"], "completed");
    EXPECT_EQ(rec.events[1].second["tokens_before"], nullptr);
}

// A retried request takes back what its failed attempt added: the answer and the layout filter as they
// stood before it (here the attempt ended inside a layout fence the filter was holding back, after a line
// the window had been shown), and in the window exactly what it had been shown of it.
TEST(Pump, ARetryTakesBackWhatTheFailedAttemptAdded) {
    namespace anth = ostrel::api::anthropic;
    using QE = ostrel::query::QueryEvent;
    Recorder rec;
    base::ManualClock clock{1'765'000'000'000};
    events::SessionEmitter emitter("req_retry", "asst_req_retry", rec.sink(), clock);
    // Named because the pump keeps a reference to it; the constructors that would take a temporary
    // table are deleted.
    const ToolTable no_tools;
    EventPump pump(emitter, no_tools, "s_retry");
    const auto stream = [&](anth::AnthropicStreamEvent e) { pump.handle(QE{QE::Stream{std::move(e)}}); };
    const auto text = [&](std::string t) {
        stream(anth::ContentBlockDelta{0, anth::TextDelta{std::move(t)}});
    };
    const auto think = [&](std::string t) {
        stream(anth::ContentBlockDelta{0, anth::ThinkingDelta{std::move(t)}});
    };

    // An earlier reply of the turn, then the tool's result: the answer so far is "先看。".
    stream(anth::MessageStart{"m1", "m", {}});
    text("先看。");
    // An event that is not a stream event closes the first request's attempt, so the later retry
    // goes back to "先看。" and not to an empty answer.
    pump.handle(QE{QE::ToolEnd{false, "RouteGet", "toolu_1", "{}"}});
    // The failed attempt: its message start adds a line feed, it thinks, says a line and opens a fence.
    stream(anth::MessageStart{"m2", "m", {}});
    think("再想想");
    // The line before the fence can go to the window at once, but the fence mark is cut in the
    // middle of its word and has to be held.
    text("路由好了。\n```lay");
    text("out\n{\"version\": 1,");
    // The loop's own account of the lost text differs from what the window saw: it has the held
    // fence and lacks the line feed added at the message start. The event must carry the window's
    // version.
    ostrel::query::StreamedText declared{"路由好了。\n```layout\n{\"version\": 1,", "再想想"};
    pump.handle(QE{QE::RetryScheduled{1, 5, 800, "stream ended before completion", declared}});
    // The retried attempt, whole.
    stream(anth::MessageStart{"m3", "m", {}});
    text("路由好了。\n```layout\n{\"version\": 1, \"blocks\": [{\"type\": \"empty_hint\"}]}\n```\n完成。");

    // Replays the events as the window would: append each chunk, and on a retry cut the discarded
    // text off the end. The sizes are bytes; "\n路由好了。\n" is 17 of them, and the ends_with check
    // makes sure the cut falls on exactly that text.
    std::string shown;
    json retrying;
    for (const auto& [name, payload] : rec.events) {
        if (name == "message-chunk")
            shown += payload["chunk"].get<std::string>();
        if (name == "ai-status" && payload["phase"] == "retrying") {
            retrying = payload;
            const auto gone = payload["discarded"]["text"].get<std::string>();
            ASSERT_TRUE(shown.ends_with(gone)) << shown;
            shown.resize(shown.size() - gone.size());
        }
    }
    // The window had been shown the line feed and the line, not the held fence.
    EXPECT_EQ(retrying["discarded"], json({{"text", "\n路由好了。\n"}, {"thinking", "再想想"}}))
        << retrying.dump();
    EXPECT_EQ(retrying["params"]["attempt"], 1);
    // finish() can be called only on an rvalue and hands over the pump's state, so the pump is not
    // used after this.
    auto result = std::move(pump).finish();
    shown += result.filter.finish();
    EXPECT_EQ(result.answer,
              "先看。\n路由好了。\n```layout\n{\"version\": 1, \"blocks\": [{\"type\": "
              "\"empty_hint\"}]}\n```\n完成。");
    // After the cut and the second attempt, the window's text must equal the stripped answer, with
    // no line shown twice.
    EXPECT_EQ(shown, layout::strip(result.answer).text);
    EXPECT_EQ(shown, "先看。\n路由好了。\n完成。");
    EXPECT_TRUE(result.filter.recorded());

    // A retry before anything was streamed takes nothing back and says so by leaving "discarded" out.
    Recorder quiet;
    events::SessionEmitter quiet_emitter("req_quiet", "asst_req_quiet", quiet.sink(), clock);
    EventPump early(quiet_emitter, no_tools, "s_quiet_retry");
    // No stream event came before, so no attempt is open and there is nothing to put back.
    early.handle(QE{QE::RetryScheduled{1, 5, 800, "HTTP 503", {}}});
    ASSERT_EQ(quiet.events.size(), 1u);
    EXPECT_FALSE(quiet.events[0].second.contains("discarded"));
    EXPECT_EQ(quiet.events[0].second["phase"], "retrying");
}

// A call that fails after the user's stop says it was stopped; the events of a running request name their
// conversation and their place, and a message stored meanwhile is noted with the request.
TEST(Pump, AStoppedCallSaysSoAndARunningRequestKeepsItsPlaceAndItsStoredMessages) {
    const auto store = test_store();
    using QE = ostrel::query::QueryEvent;
    base::ManualClock clock{1'765'000'000'000};
    auto& running = app_commands::running::Registry::global();
    // The request has to be registered before its events flow, so that they can be numbered and
    // the stored message noted under it.
    running.begin("s_stop", "req_stop", "asst_req_stop");
    Recorder rec;
    events::SessionEmitter emitter("req_stop", "asst_req_stop", rec.sink(), clock, "s_stop", &running);
    base::CancellationToken stop;
    const ToolTable no_tools;
    // The pump holds its own copy of the token; cancelling `stop` below must still reach it, as
    // the copies share one state.
    EventPump pump(emitter, no_tools, "s_stop", stop);
    pump.handle(QE{QE::ToolStart{"DiagRun", "call_fail", "{}"}});
    pump.handle(QE{QE::ToolEnd{true, "DiagRun", "call_fail", "failed on its own"}});
    // Committed while the request is still registered, which is what gets its id into the
    // stored_message_ids checked at the end.
    pump.handle(QE{QE::MessageCommitted{
        ostrel::core::Message::assistant({ostrel::core::ContentBlock::text("先查一下。")})}});
    // Splits the calls into cases: call_fail failed before the stop and call_done succeeded after
    // it, so neither counts as stopped. Only call_stopped has both the error and the stop.
    stop.cancel();
    pump.handle(QE{QE::ToolStart{"DiagRun", "call_stopped", "{}"}});
    pump.handle(QE{QE::ToolEnd{true, "DiagRun", "call_stopped", "cancelled"}});
    pump.handle(QE{QE::ToolStart{"DiagRun", "call_done", "{}"}});
    pump.handle(QE{QE::ToolEnd{false, "DiagRun", "call_done", "ok"}});

    std::map<std::string, bool> stopped;
    std::int64_t last_seq = 0;
    for (const auto& [name, payload] : rec.events) {
        EXPECT_EQ(payload["session_id"], "s_stop") << name;
        // Starting from 0, the numbers must grow strictly across all kinds of events, so the first
        // one is at least 1.
        EXPECT_GT(payload["seq"].get<std::int64_t>(), last_seq) << name;
        last_seq = payload["seq"].get<std::int64_t>();
        if (name == "tool-call-end")
            stopped[payload["tool_call_id"]] = payload.value("stopped", false);
    }
    EXPECT_EQ(stopped, (std::map<std::string, bool>{
                           {"call_fail", false}, {"call_stopped", true}, {"call_done", false}}));

    std::vector<store::chat::ChatMessage> stored;
    // The rows are read inside the callback, so the chat and the list of running requests are
    // taken together, as a loading page needs them.
    const json now = running.snapshot_while([&] {
        auto guard = store->conn();
        stored = *store::chat::messages(*guard, "s_stop");
    });
    // Ended ahead of the ASSERT lines, which return early on failure and would leave the request
    // in the process-wide registry for other tests.
    running.end("req_stop");
    ASSERT_EQ(stored.size(), 1u);
    const auto it =
        std::find_if(now.begin(), now.end(), [](const json& r) { return r["request_id"] == "req_stop"; });
    ASSERT_NE(it, now.end());
    EXPECT_EQ((*it)["stored_message_ids"], json::array({stored[0].id}));
}

TEST(Pump, CommittedMessagesWithoutTextAreNotStored) {
    // Without an open store nothing would be saved anyway, and the empty result below would prove
    // nothing.
    const auto store = test_store();
    // A user message has text but is not the assistant's, so it is left out.
    persist_committed_message("s_quiet", ostrel::core::Message::user("hi"));
    // Holds a tool call and no text block, so there is nothing to show in the chat.
    persist_committed_message("s_quiet", ostrel::core::Message::assistant(
                                             {ostrel::core::ContentBlock{ostrel::core::ContentBlock::ToolUse{
                                                 "toolu_x", "RouteGet", json::object(), std::nullopt}}}));
    // Has text, but it is all layout: stripping leaves it empty, so the test for text must come
    // after the stripping.
    persist_committed_message(
        "s_quiet",
        ostrel::core::Message::assistant({ostrel::core::ContentBlock{
            ostrel::core::ContentBlock::Text{"```layout\n{\"version\": 1, \"blocks\": []}\n```"}}}));
    auto guard = store->conn();
    EXPECT_TRUE(store::chat::messages(*guard, "s_quiet")->empty());
}

}  // namespace
}  // namespace tolm::ai_session::pump
