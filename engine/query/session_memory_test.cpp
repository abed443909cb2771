// Session-memory extraction's pure parts: cursor, window and trigger, transcript, prompt and reply reading.
#include "engine/query/session_memory.hpp"

#include <gtest/gtest.h>

#include "base/utf8.hpp"

namespace ostrel::query::session_memory {
namespace {

using core::ContentBlock;
using core::Message;

// n messages with uuids "m1".."mn", alternating user and assistant.
std::vector<Message> numbered(std::size_t n) {
    std::vector<Message> out;
    for (std::size_t i = 1; i <= n; ++i) {
        Message m = i % 2 ? Message::user("u" + std::to_string(i))
                          : Message::assistant({ContentBlock::text("a" + std::to_string(i))});
        m.uuid = "m" + std::to_string(i);
        out.push_back(std::move(m));
    }
    return out;
}

ExtractionCursor at(const char* uuid, std::uint64_t count) {
    return ExtractionCursor{std::string(uuid), count, "epoch", 1};
}

TEST(SessionMemoryTest, WindowAndTriggerFollowTheCursor) {
    const ExtractionCursor none;
    EXPECT_FALSE(should_extract(none, numbered(19)));
    EXPECT_TRUE(should_extract(none, numbered(20)));
    EXPECT_EQ(none.window(numbered(20)).size(), 20u);
    EXPECT_EQ(none.window(numbered(45)).front().uuid, "m26");

    const auto h = numbered(45);
    EXPECT_TRUE(should_extract(at("m30", 30), h));  // 15 new
    EXPECT_EQ(at("m30", 30).window(h).front().uuid, "m31");
    EXPECT_FALSE(should_extract(at("m40", 40), h));  // 5 new
    // A cursor message no longer in the list (after a compaction): as without a cursor.
    EXPECT_TRUE(should_extract(at("gone", 50), h));
    EXPECT_EQ(at("gone", 50).window(h).front().uuid, "m26");
    // A count larger than the list: the trigger keeps the found index, the window is the last 20.
    EXPECT_TRUE(should_extract(at("m30", 60), h));
    EXPECT_EQ(at("m30", 60).window(h).front().uuid, "m26");

    ExtractionCursor c;
    c.advance(h, h.size());
    EXPECT_EQ(c.last_uuid, "m45");
    EXPECT_EQ(c.message_count, 45u);
    c.advance(h, 0);
    EXPECT_FALSE(c.last_uuid);
}

TEST(SessionMemoryTest, CursorFileForms) {
    const ExtractionCursor c{std::string("m3"), 3, "e-1", 7};
    EXPECT_EQ(cursor_text(c),
              R"({"last_uuid":"m3","message_count":3,"process_epoch":"e-1","snapshot_sequence":7})");
    EXPECT_EQ(parse_cursor(cursor_text(c)), c);
    EXPECT_EQ(parse_cursor(R"({"message_count":2,"other":true})"),
              (ExtractionCursor{std::nullopt, 2, "", 0}));
    EXPECT_EQ(parse_cursor(R"([null, 4])"), (ExtractionCursor{std::nullopt, 4, "", 0}));
    EXPECT_EQ(parse_cursor(R"(["m1", 4, "e", 2])"), (ExtractionCursor{std::string("m1"), 4, "e", 2}));
    for (const char* bad : {R"({"last_uuid":"m1"})", R"({"message_count":1,"message_count":2})", "[1]",
                            R"({"message_count":-1})", "", "not json"})
        EXPECT_FALSE(parse_cursor(bad)) << bad;
}

TEST(SessionMemoryTest, TranscriptLeavesOutRemindersAndBoundsResultsAndSize) {
    auto tool_turn = [](std::string result) {
        return Message{core::Role::User,
                       std::vector<ContentBlock>{ContentBlock(ContentBlock::ToolResult{
                           "t1", core::ToolResultContent(std::move(result)), std::nullopt})},
                       {},
                       {},
                       {}};
    };
    const std::vector<Message> h = {
        Message::user("  <system-reminder>hidden</system-reminder>"),
        Message::user("keep <system-reminder> inside"),
        Message::assistant(
            {ContentBlock::text("calling"),
             ContentBlock(ContentBlock::ToolUse{"t1", "Bash", nlohmann::json::object(), std::nullopt})}),
        tool_turn(std::string(200, 'x')),
        tool_turn(std::string(201, 'y')),
    };
    EXPECT_EQ(build_transcript(h),
              "User: keep <system-reminder> inside\n\nAssistant: calling[used tool: Bash]\n\n"
              "User: [result: " +
                  std::string(200, 'x') + "]\n\nUser: [result: " + std::string(200, 'y') + "...]\n\n");

    // Two messages of 3004 bytes each in the transcript, then one that crosses 8000 with a two-byte character
    // at bytes 7999-8000: the cut falls before it.
    std::vector<Message> big(2, Message::user(std::string(2994, 'a') + "é"));
    big.push_back(Message::user(std::string(1985, 'a') + "é" + std::string(2000, 'b')));
    const std::string t = build_transcript(big);
    EXPECT_TRUE(t.ends_with("a\n[...]"));
    EXPECT_EQ(t.size(), 7999u + 6u);
    EXPECT_TRUE(tolm::base::utf8::is_valid(t));
}

TEST(SessionMemoryTest, RepliesBecomeEntries) {
    const std::string reply =
        "MEMORY: decision | 9 | Use sqlite for the cache\r\n"
        "memory: decision | 9 | lower case is ignored\n"
        "MEMORY: project_fact | 5\n"
        "  MEMORY: Preference | 7 | a | b\n"
        "MEMORY: code_pattern | 3 |   \n"
        "MEMORY: constraint | 4 | " +
        std::string(40, 'w').append(" ").append(std::string(200, 'z')) + "\n";
    const auto entries = parse_extraction_response(reply);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0], (AutoMemoryEntry{"decision: Use sqlite for the cache", "Use sqlite for the cache",
                                           "Use sqlite for the cache", MemoryType::Project}));
    EXPECT_EQ(entries[1].type, MemoryType::User);
    EXPECT_EQ(entries[1].content, "a | b");
    EXPECT_EQ(entries[2].type, MemoryType::Feedback);
    EXPECT_EQ(entries[2].description, entries[2].content);  // two words: the first 20 words are all of it
    EXPECT_EQ(first_words("  one\ntwo   three four ", 3), "one two three");
    EXPECT_EQ(one_line("a\r\nb"), "a  b");
    EXPECT_NE(build_extraction_prompt("/w", "T").find("in directory `/w` and extract"), std::string::npos);
    EXPECT_TRUE(build_extraction_prompt("/w", "T").ends_with("<conversation>\nT\n</conversation>"));
}

}  // namespace
}  // namespace ostrel::query::session_memory
