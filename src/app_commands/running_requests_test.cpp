// What a running request's replay holds: its events in order with their sequence numbers, text chunks joined
// and only the latest plain status kept (in its place), the user's answers, and the stored messages.
#include "src/app_commands/running_requests.hpp"

#include <gtest/gtest.h>

namespace tolm::app_commands::running {
namespace {

using nlohmann::json;

json chunk(const std::string& text) {
    return json{{"chunk", text}, {"request_id", "r1"}};
}
json status(const std::string& phase) {
    return json{{"phase", phase}, {"request_id", "r1"}};
}

TEST(RunningRequests, ARequestsReplayHoldsWhatItShowedOnceInOrder) {
    Registry registry;
    std::vector<json> sent;
    const auto send = [&](json p) { sent.push_back(std::move(p)); };
    registry.begin("s1", "r1", "asst_r1");
    registry.emit("r1", "ai-status", status("thinking"), send);
    registry.emit("r1", "message-chunk", chunk("Hel"), send);
    registry.emit("r1", "ai-status", status("streaming_answer"), send);
    registry.emit("r1", "message-chunk", chunk("lo. "), send);
    registry.emit("r1", "tool-call-start", json{{"request_id", "r1"}, {"tool_call_id", "c1"}}, send);
    registry.emit("r1", "ai-status", status("running_tool"), send);
    EXPECT_TRUE(registry.store_message("r1", "m_assistant", [] { return true; }));
    EXPECT_TRUE(registry.store_answer("r1", "q_1", "m_answer", "东京", [] { return true; }));
    EXPECT_FALSE(registry.store_message("r1", "m_failed", [] { return false; }));
    // A retry's status takes text back: it keeps its place between the chunks.
    registry.emit("r1", "ai-status", json{{"discarded", {{"text", "x"}}}, {"request_id", "r1"}}, send);
    registry.emit("r1", "message-chunk", chunk("Again"), send);
    // Another request's events, and one of no running request, are sent but not in r1's replay.
    registry.begin("s2", "r2", "asst_r2");
    registry.emit("r2", "message-chunk", json{{"chunk", "other"}, {"request_id", "r2"}}, send);
    registry.emit("r9", "message-chunk", json{{"chunk", "stray"}}, send);

    // What was sent carries its number; the stray event none.
    ASSERT_EQ(sent.size(), 10u);
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_EQ(sent[i]["seq"], i + 1 + (i >= 6 ? 1 : 0)) << i;  // the answer took number 7
    EXPECT_EQ(sent[8]["seq"], 1);
    EXPECT_FALSE(sent[9].contains("seq"));

    bool read = false;
    const json running = registry.snapshot_while([&] { read = true; });
    EXPECT_TRUE(read);
    ASSERT_EQ(running.size(), 2u);
    const json& r1 = running[0];
    EXPECT_EQ(r1["request_id"], "r1");
    EXPECT_EQ(r1["session_id"], "s1");
    EXPECT_EQ(r1["assistant_message_id"], "asst_r1");
    EXPECT_EQ(r1["stored_message_ids"], json::array({"m_assistant", "m_answer"}));
    std::vector<std::string> outline;
    for (const auto& e : r1["events"]) {
        const auto& p = e["payload"];
        std::string line = e["event"].get<std::string>() + "#" + std::to_string(p["seq"].get<int>());
        if (p.contains("chunk"))
            line += " " + p["chunk"].get<std::string>();
        if (p.contains("phase"))
            line += " " + p["phase"].get<std::string>();
        if (p.contains("text"))
            line += " " + p["text"].get<std::string>();
        outline.push_back(line);
    }
    EXPECT_EQ(outline, (std::vector<std::string>{"message-chunk#4 Hello. ", "tool-call-start#5",
                                                 "ai-status#6 running_tool", "user-answer#7 东京",
                                                 "ai-status#8", "message-chunk#9 Again"}));
    EXPECT_EQ(running[1]["request_id"], "r2");

    registry.end("r1");
    EXPECT_EQ(registry.snapshot_while([] {}).size(), 1u);
}

}  // namespace
}  // namespace tolm::app_commands::running
