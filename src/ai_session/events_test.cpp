/*
 * Checks the payloads that the emitter and the free functions produce, using a sink that stores
 * events in a vector and a manual clock, so that stamps can be compared as fixed strings. A test
 * emits one event and then reads the newest record through last().
 */
#include "src/ai_session/events.hpp"

#include <gtest/gtest.h>

#include "base/time.hpp"

namespace tolm::ai_session::events {
namespace {

using Json = nlohmann::json;

// The sink captures `this`, so a Recorder must stay in place and outlive every copy of its sink.
struct Recorder {
    std::vector<std::pair<std::string, Json>> events;
    Sink sink() {
        return [this](const std::string& e, Json p) { events.emplace_back(e, std::move(p)); };
    }
};

// Member order matters: the emitter is built from the clock and the recorder's sink, so both are
// declared before it and destroyed after it.
class EventsTest : public ::testing::Test {
  protected:
    // Milliseconds since the Unix epoch; as whole seconds this is 2025-12-06T05:46:40Z, the stamp
    // expected in the dumps below.
    base::ManualClock clock{1'765'000'000'000};
    Recorder rec;
    SessionEmitter emitter{"req_1", "asst_req_1", rec.sink(), clock};
    // Needs at least one recorded event, and the reference may dangle after the next one, since
    // the vector can reallocate. The tests therefore call it anew for each check.
    const Json& last() { return rec.events.back().second; }
};

TEST_F(EventsTest, TurnEventsCarryTheBaseKeysAndAStamp) {
    emitter.status("thinking", "ai.status.thinking");
    EXPECT_EQ(rec.events.back().first, "ai-status");
    // Comparing the whole dump also pins the sorted key order and shows that no "session_id"
    // appears when none was given.
    EXPECT_EQ(
        last().dump(),
        R"({"assistant_message_id":"asst_req_1","contract_version":"2.32.0","emitted_at":"2025-12-06T05:46:40Z",)"
        R"("phase":"thinking","request_id":"req_1","text_key":"ai.status.thinking"})");
    // 1999 ms is rounded down to one second, not up to two.
    emitter.status("retrying", "ai.status.retrying", retry_params(2, 5, 1999, "overloaded"));
    EXPECT_EQ(last()["params"],
              Json::parse(R"({"attempt":2,"delay_seconds":1,"max_attempts":5,"reason":"overloaded"})"));
    emitter.message_chunk("你好");
    EXPECT_EQ(last()["chunk"], "你好");
    emitter.compact("completed", 181'000, 12'500);
    EXPECT_EQ(last()["tokens_before"], 181'000);
    EXPECT_EQ(last()["tokens_after"], 12'500);
    EXPECT_EQ(last()["text_key"], "ai.compact.done");
    emitter.compact("completed", std::nullopt, std::nullopt);
    EXPECT_EQ(last()["tokens_before"], nullptr);
    emitter.tool_start("call_1", "NodeList", "列出节点", "none", std::nullopt);
    // An absent key is tested with contains() because last() is const, and operator[] on a const
    // nlohmann object needs an existing key.
    EXPECT_FALSE(last().contains("args_preview"));
    EXPECT_EQ(last()["source"], "agent");
}

TEST_F(EventsTest, ToolEndCutsLongResultsOnACharacterBoundary) {
    // Exactly 8192 bytes is still whole; one byte more, as in the next case, brings the cut and
    // the marker.
    auto [exact, cut_exact] = cut_result(std::string(kMaxResultBytes, 'a'));
    EXPECT_FALSE(cut_exact);
    EXPECT_EQ(exact.size(), kMaxResultBytes);
    auto [over, cut_over] = cut_result(std::string(kMaxResultBytes + 1, 'a'));
    EXPECT_TRUE(cut_over);
    EXPECT_EQ(over, std::string(kMaxResultBytes, 'a') + "…(truncated)");
    // Byte 8192 falls inside a three-byte character: the cut moves before it.
    std::string text = std::string(kMaxResultBytes - 1, 'a') + "中" + "tail";
    // The text has 8191 + 3 + 4 = 8198 bytes, so it is over the limit, and 8191 of them remain.
    auto [cut, truncated] = cut_result(text);
    EXPECT_TRUE(truncated);
    EXPECT_EQ(cut, std::string(kMaxResultBytes - 1, 'a') + "…(truncated)");

    app_tools::display::Display display;
    emitter.tool_end("call_1", "NodeList", false, "失败", "NOT_FOUND", 12,
                     {app_tools::envelope::NextAction{"重试", "NodeList", Json::object()}}, display);
    EXPECT_EQ(last()["error_code"], "NOT_FOUND");
    // A default Display still yields an object, while the call without one further down yields
    // null.
    EXPECT_EQ(last()["display"], Json::parse(R"({"changed":"unknown"})"));
    EXPECT_EQ(last()["next_actions"].size(), 1u);
    emitter.tool_end("call_2", "NodeList", true, "ok", std::nullopt, 1, {}, std::nullopt);
    EXPECT_EQ(last()["display"], nullptr);
    EXPECT_EQ(last()["next_actions"], Json::array());
}

TEST_F(EventsTest, RequestEndForms) {
    // The absent values must arrive as nulls.
    emitter.request_end("cancelled", std::nullopt, std::nullopt, std::nullopt, 5);
    EXPECT_EQ(last()["final_text"], nullptr);
    EXPECT_EQ(last()["error"], nullptr);
    EXPECT_EQ(last()["usage"], nullptr);
    emitter.request_end("error", "部分回答", app_tools::envelope::OrvenError::make("INTERNAL", ""),
                        std::nullopt, 5);
    // The version is expected twice, inside the error object and on the payload around it.
    EXPECT_EQ(last()["error"]["contract_version"], "2.32.0");
    EXPECT_EQ(last()["contract_version"], "2.32.0");
    EXPECT_EQ(last()["final_text"], "部分回答");
}

TEST_F(EventsTest, OtherEventsAndRetryDelays) {
    layout_updated(rec.sink(), clock, "cfg", 3, Json::parse(R"({"version":1,"blocks":[]})"));
    EXPECT_EQ(rec.events.back().first, "layout-updated");
    EXPECT_EQ(last()["revision"], 3);
    EXPECT_EQ(
        helper_guide_requested_payload(clock, "req_1", "connect").dump(),
        R"({"contract_version":"2.32.0","emitted_at":"2025-12-06T05:46:40Z","request_id":"req_1","source":"connect"})");
    EXPECT_EQ(helper_guide_settled_payload(clock, "req_1", "timeout")["outcome"], "timeout");
    // Waits of 0 and 999 ms both come out as the minimum of one second; 2000 ms is the first value
    // here to give two.
    EXPECT_EQ(retry_params(1, 3, 0, "")["delay_seconds"], 1);
    EXPECT_EQ(retry_params(1, 3, 999, "")["delay_seconds"], 1);
    EXPECT_EQ(retry_params(1, 3, 2000, "")["delay_seconds"], 2);
    // Without a sink nothing happens and nothing fails.
    SessionEmitter(std::string("r"), std::string("a"), Sink(), clock).message_chunk("x");
}

}  // namespace
}  // namespace tolm::ai_session::events
