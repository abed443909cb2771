// Session-memory extraction: cursor, window and trigger, transcript, prompt and reply reading, and the
// extraction task against a real memory directory with a scripted provider or a local server.
#include "engine/query/session_memory.hpp"

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "engine/query/query_test_support.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_home.hpp"

namespace ostrel::query::session_memory {
namespace {

using core::ContentBlock;
using core::Message;

using test::numbered_messages;
ExtractionCursor at(const char* uuid, std::uint64_t count) {
    return ExtractionCursor{std::string(uuid), count, "epoch", 1};
}

TEST(SessionMemoryTest, WindowAndTriggerFollowTheCursor) {
    const ExtractionCursor none;
    EXPECT_FALSE(should_extract(none, numbered_messages(19)));
    EXPECT_TRUE(should_extract(none, numbered_messages(20)));
    EXPECT_EQ(none.window(numbered_messages(20)).size(), 20u);
    EXPECT_EQ(none.window(numbered_messages(45)).front().uuid, "m26");

    const auto h = numbered_messages(45);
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

// ---- the extraction task ----

struct Extraction {
    tolm::testing::TempDir dir;
    std::shared_ptr<test::ScriptedProvider> provider = std::make_shared<test::ScriptedProvider>();

    ExtractionRoute route(std::uint64_t sequence) const {
        return ExtractionRoute{"scripted", "memory-model", nullptr, memory_dir(), "s1", provider, sequence};
    }
    std::filesystem::path memory_dir() const { return dir.path() / "memory"; }
    std::filesystem::path cursor_file() const {
        return core::memdir::extraction_cursor_path(memory_dir(), "s1");
    }
    std::size_t requests() const { return provider->message_requests().size(); }
};

TEST(ExtractionTest, StoresTheEntriesMovesTheCursorAndWaitsForTenNewMessages) {
    Extraction x;
    const auto earlier = next_extraction_sequence();
    const auto later = next_extraction_sequence();
    EXPECT_LT(earlier, later);
    x.provider->push_reply(
        "MEMORY: decision | 9 | Use sqlite for the cache\r\nnoise\n"
        "MEMORY: code_pattern | 5 | Errors are Result values\n");
    const auto messages = numbered_messages(20);
    EXPECT_EQ(extract_and_store(x.route(later), messages, "/work/project"), 2u);

    const auto request = x.provider->message_requests().at(0);
    EXPECT_EQ(request.model, "memory-model");
    EXPECT_EQ(request.system_prompt, api::SystemPrompt(std::string(kExtractionSystemPrompt)));
    EXPECT_EQ(request.max_tokens, 1024u);
    EXPECT_EQ(request.temperature, 0.0);
    EXPECT_TRUE(request.tools.empty());
    ASSERT_EQ(request.messages.size(), 1u);
    EXPECT_EQ(request.messages[0].get_all_text(),
              build_extraction_prompt("/work/project", build_transcript(messages)));

    const auto topic = x.memory_dir() / "auto" / "0-decision--use-sqlite-for-the-cache.md";
    EXPECT_EQ(tolm::base::read_file(topic).value_or(""),
              "---\nname: decision: Use sqlite for the cache\ndescription: Use sqlite for the cache\ntype: "
              "project\n---\n\nUse sqlite for the cache\n");
    EXPECT_TRUE(
        std::filesystem::exists(x.memory_dir() / "auto" / "0-code-pattern--errors-are-result-values.md"));
    EXPECT_EQ(read_cursor(x.memory_dir(), "s1"),
              (ExtractionCursor{std::string("m20"), 20, process_epoch(), later}));

    // An extraction started before the one that wrote the cursor stops, whatever it was given.
    EXPECT_EQ(extract_and_store(x.route(earlier), numbered_messages(45), "/work/project"), 0u);
    // A later one with only 9 new messages waits.
    EXPECT_EQ(extract_and_store(x.route(next_extraction_sequence()), numbered_messages(29), "/work/project"),
              0u);
    EXPECT_EQ(x.requests(), 1u);

    // With 10 new ones it asks; a reply without a usable line still moves the cursor.
    x.provider->push_reply("memory: decision | 1 | lower case is not a memory line\nMEMORY: only | 3\n");
    const auto third = next_extraction_sequence();
    EXPECT_EQ(extract_and_store(x.route(third), numbered_messages(30), "/work/project"), 0u);
    EXPECT_EQ(x.requests(), 2u);
    EXPECT_EQ(read_cursor(x.memory_dir(), "s1"),
              (ExtractionCursor{std::string("m30"), 30, process_epoch(), third}));
    EXPECT_EQ(x.provider->message_requests().at(1).messages[0].get_all_text().find("u19"), std::string::npos);
}

TEST(ExtractionTest, FailuresLeaveTheCursorAsItWas) {
    {  // the request fails
        Extraction x;
        x.provider->push_reply(
            tolm::base::err(api::ProviderError::other(core::ProviderId{"scripted"}, "down")));
        EXPECT_EQ(extract_and_store(x.route(next_extraction_sequence()), numbered_messages(20), "/p"), 0u);
        EXPECT_EQ(x.requests(), 1u);
        EXPECT_FALSE(std::filesystem::exists(x.cursor_file()));
    }
    {  // another process extracts from the same directory: no request at all
        Extraction x;
        std::filesystem::create_directories(x.memory_dir());
        auto held = tolm::base::FileLock::acquire(x.memory_dir() / ".extraction.lock",
                                                  tolm::base::FileLock::Wait::NoWait);
        ASSERT_TRUE(held.ok());
        EXPECT_EQ(extract_and_store(x.route(next_extraction_sequence()), numbered_messages(20), "/p"), 0u);
        EXPECT_EQ(x.requests(), 0u);
        EXPECT_FALSE(std::filesystem::exists(x.cursor_file()));
    }
    {  // storing fails: the same messages are offered again next time
        Extraction x;
        std::filesystem::create_directories(x.memory_dir());
        auto held = tolm::base::FileLock::acquire(x.memory_dir() / ".memdir.lock",
                                                  tolm::base::FileLock::Wait::NoWait);
        ASSERT_TRUE(held.ok());
        x.provider->push_reply("MEMORY: decision | 9 | kept for later\n");
        EXPECT_EQ(extract_and_store(x.route(next_extraction_sequence()), numbered_messages(20), "/p"), 0u);
        EXPECT_EQ(x.requests(), 1u);
        EXPECT_FALSE(std::filesystem::exists(x.cursor_file()));
        EXPECT_FALSE(std::filesystem::exists(x.memory_dir() / "auto"));
    }
}

TEST(ExtractionTest, WithoutAProviderTheClientSendsOneSmallRequest) {
    tolm::testing::ScriptedHttpServer server;
    server.on("POST", "/v1/messages",
              tolm::testing::ScriptedResponse::json(
                  200, R"({"id":"msg_1","type":"message","role":"assistant","model":"m","content":[)"
                       R"({"type":"text","text":"MEMORY: Preference | 8 | "},{"type":"thinking"},)"
                       R"({"type":"text","text":"tabs | not spaces"}],"stop_reason":"end_turn",)"
                       R"("usage":{"input_tokens":1,"output_tokens":1}})"));
    auto client = test::no_retry_client(server.base_url(), "k");
    Extraction x;
    auto route = x.route(next_extraction_sequence());
    route.provider = nullptr;
    route.client = std::make_shared<const api::AnthropicClient>(client);
    EXPECT_EQ(extract_and_store(route, numbered_messages(20), "/p"), 1u);

    ASSERT_EQ(server.request_count(), 1u);
    const auto body = nlohmann::json::parse(server.requests()[0].body);
    EXPECT_EQ(body["model"], "memory-model");
    EXPECT_EQ(body["max_tokens"], 1024);
    EXPECT_EQ(body["system"], kExtractionSystemPrompt);
    EXPECT_FALSE(body.contains("tools"));
    ASSERT_EQ(body["messages"].size(), 1u);
    const auto topic = x.memory_dir() / "auto" / "0-preference--tabs---not-spaces.md";
    EXPECT_NE(tolm::base::read_file(topic).value_or("").find("type: user\n---\n\ntabs | not spaces\n"),
              std::string::npos);
}

TEST(ExtractionTest, AllowedOnlyForAMainRunWithExtractionAndAutomaticMemoryOn) {
    struct Case {
        bool extraction;
        std::optional<bool> auto_memory;
        bool subagent;
        const char* disable_env;
        bool allowed;
    };
    const Case cases[] = {
        {true, std::nullopt, false, nullptr, true}, {false, std::nullopt, false, nullptr, false},
        {true, std::nullopt, true, nullptr, false}, {true, false, false, nullptr, false},
        {true, std::nullopt, false, "1", false},    {true, false, false, "off", true},
    };
    for (const auto& c : cases) {
        tolm::testing::ScopedEnv env("OSTREL_DISABLE_AUTO_MEMORY", c.disable_env);
        core::Config config;
        config.memory_extraction_enabled = c.extraction;
        config.auto_memory_enabled = c.auto_memory;
        EXPECT_EQ(extraction_allowed(config, c.subagent), c.allowed)
            << c.extraction << " " << c.subagent << " " << (c.disable_env ? c.disable_env : "-");
    }
}

}  // namespace
}  // namespace ostrel::query::session_memory
