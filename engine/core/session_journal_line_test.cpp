/*
 * Checks the line writer and reader against literal text and against each other. Entries are
 * encoded, stripped of their line feed, decoded and encoded again, and the two texts must agree.
 * Further tests cover the deepest nesting that passes both ways, the other member orders and array
 * forms the reader takes, and the texts of its errors.
 */
#include "engine/core/session_journal_line.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace ostrel::core {
namespace {

// Uses EXPECT because ASSERT cannot stand in a function that returns a value. If writing fails,
// the result is the empty string, since encode_line cuts back what it wrote.
std::string encoded(std::uint64_t seq, const Entry& e) {
    std::string out;
    EXPECT_TRUE(encode_line(seq, e, out));
    return out;
}

// Leaves working_dir and the branch and parent fields unset, so that the expected text shows them
// as null.
SessionMeta meta() {
    SessionMeta m;
    m.id = "sess";
    m.created_at = tolm::base::UtcNanos{1740823200, 0};  // 2025-03-01T10:00:00Z
    // Half a second, to show that a fraction is written as .500 while the whole second above gets
    // none.
    m.updated_at = tolm::base::UtcNanos{1740823200, 500'000'000};
    m.model = "model-x";
    // Both the quotes and the line feed must be escaped, or the entry would not stay on one line.
    m.title = "A \"title\"\nwith a line feed";
    m.tags = {"t1"};
    m.total_cost = 0.25;
    m.total_tokens = 7;
    return m;
}

TEST(JournalLine, EncodesOneCompactLineEach) {
    EXPECT_EQ(encoded(7, Entry{Entry::Truncate{12}}),
              "{\"seq\":7,\"entry\":{\"type\":\"truncate\",\"len\":12}}\n");
    // 46 bytes of JSON and the line feed.
    EXPECT_EQ(encoded(7, Entry{Entry::Truncate{12}}).size(), 47u);
    EXPECT_EQ(encoded(1, Entry{Entry::DropCompactions{2}}),
              "{\"seq\":1,\"entry\":{\"type\":\"drop_compactions\",\"keep\":2}}\n");
    EXPECT_EQ(
        encoded(2, Entry{Entry::Meta{meta()}}),
        R"({"seq":2,"entry":{"type":"meta","session":{"id":"sess","created_at":"2025-03-01T10:00:00Z",)"
        R"("updated_at":"2025-03-01T10:00:00.500Z","model":"model-x","title":"A \"title\"\nwith a line feed",)"
        R"("working_dir":null,"tags":["t1"],"branch_from":null,"branch_at_message":null,)"
        R"("remote_session_url":null,"total_cost":0.25,"total_tokens":7,"parent_session_id":null,)"
        R"("fork_point_message_index":null}}})"
        "\n");

    Message m = Message::user("two\nlines");
    CompactionRecord r;
    r.summary_uuid = "u";
    const std::string compaction = encoded(3, Entry{Entry::Compaction{r, MessageSlot::ref(m)}});
    // The record's text ends directly before the summary, so nothing can follow "summarised" in
    // it.
    EXPECT_NE(compaction.find(R"("summarised":false},"summary":{"role":"user","content":"two\nlines"}}})"),
              std::string::npos)
        << compaction;
    EXPECT_EQ(compaction.find("replaced"), std::string::npos);
    for (const auto& line : {compaction, encoded(4, Entry{Entry::MessageEntry{MessageSlot::ref(m)}})}) {
        // The message text holds a line feed of its own; a count of 1 shows that it was written as
        // an escape and that the only real one ends the line.
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
        EXPECT_EQ(line.back(), '\n');
    }
}

TEST(JournalLine, DecodesEveryKindAndRoundTrips) {
    Message m = Message::user("hello");
    m.uuid = "u-1";
    ConversationSession s = ConversationSession::create("m");
    s.messages.push_back(m);
    // Filled by push_back because an Entry can be moved but not copied: a Checkpoint holds a
    // unique_ptr, which rules out an initializer list.
    std::vector<Entry> entries;
    entries.push_back(Entry{Entry::Meta{meta()}});
    // The slot points at `m`, which therefore has to outlive the list.
    entries.push_back(Entry{Entry::MessageEntry{MessageSlot::ref(m)}});
    entries.push_back(Entry{Entry::Truncate{3}});
    entries.push_back(Entry{Entry::Compaction{CompactionRecord{}, MessageSlot::ref(m)}});
    entries.push_back(Entry{Entry::DropCompactions{1}});
    entries.push_back(Entry{Entry::Checkpoint{std::make_unique<ConversationSession>(s)}});
    for (const auto& e : entries) {
        std::string line = encoded(9, e);
        // decode_line expects the line without its line feed.
        line.pop_back();
        auto back = decode_line(line);
        ASSERT_TRUE(back) << line << ": " << back.error().to_string();
        EXPECT_EQ(back->seq, 9u);
        EXPECT_EQ(back->entry.tag(), e.tag());
        // Entry has no equality operator, so a second encoding stands in for it: any written field
        // lost in reading changes the text.
        EXPECT_EQ(encoded(9, back->entry), line + "\n");
    }
}

// brackets(2) is [[0]].
std::string brackets(std::uint32_t levels, std::string_view inner = "0") {
    return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

// A tool call as deep as the engine's readers take one (its input 127 levels deep) stands in every place of
// a line that holds messages, and each line reads back as it was written. A message the reader could not
// take back is refused when written, and nothing of its line is left in the buffer.
TEST(JournalLine, EveryLineWrittenReadsBack) {
    // Pins the engine's limit from both sides: 127 levels are read, 128 are not.
    auto input = tolm::base::parse_json(brackets(127));
    ASSERT_TRUE(input);
    ASSERT_FALSE(tolm::base::parse_json(brackets(128)));
    const Message call = Message::assistant({ContentBlock::ToolUse{"t1", "Bash", *input, std::nullopt}});
    Message result = Message::user("");
    // The tool call sits inside the blocks of a tool result, so its input starts some levels
    // further down than in `call`.
    result.content = std::vector<ContentBlock>{ContentBlock::ToolResult{
        "t1", ToolResultContent(std::vector<ContentBlock>{call.content_blocks()[0]}), std::nullopt}};

    ConversationSession s = ConversationSession::create("m");
    // The same two messages go into the history, a compaction's replaced messages and a
    // checkpoint, so that the session's line holds the deep input in each of these places.
    s.messages = {call, result};
    CompactionRecord record;
    record.replaced = {call, result};
    s.compactions.push_back(record);
    s.checkpoints.push_back(SessionCheckpoint{1, std::nullopt, {}, {call, result}});
    std::vector<Entry> entries;
    entries.push_back(Entry{Entry::MessageEntry{MessageSlot::ref(call)}});
    entries.push_back(Entry{Entry::MessageEntry{MessageSlot::ref(result)}});
    entries.push_back(Entry{Entry::Compaction{CompactionRecord{}, MessageSlot::ref(result)}});
    entries.push_back(Entry{Entry::Checkpoint{std::make_unique<ConversationSession>(s)}});
    for (const auto& e : entries) {
        std::string line = encoded(3, e);
        line.pop_back();
        auto back = decode_line(line);
        ASSERT_TRUE(back) << e.tag() << ": " << back.error().to_string();
        EXPECT_EQ(encoded(3, back->entry), line + "\n");
    }
    std::string checkpoint = encoded(3, entries[3]);
    checkpoint.pop_back();
    auto back = decode_line(checkpoint);
    ASSERT_TRUE(back);
    // Compares the sessions themselves; equal text alone would not notice a field that the writer
    // leaves out.
    EXPECT_EQ(*std::get<Entry::Checkpoint>(back->entry.value).session, s);

    // The input alone is kJournalLineDepth levels deep, and the line, the entry and the message
    // around it go beyond the limit. It is parsed by nlohmann directly because the engine's reader
    // would refuse it.
    Message deeper = call;
    std::get<ContentBlock::ToolUse>(std::get<std::vector<ContentBlock>>(deeper.content)[0].value).input =
        nlohmann::json::parse(brackets(kJournalLineDepth));
    // Stands for text already in the buffer, which a refused line must not disturb.
    std::string out = "kept";
    auto refused = encode_line(4, Entry{Entry::MessageEntry{MessageSlot::ref(deeper)}}, out, 2);
    ASSERT_FALSE(refused);
    EXPECT_EQ(out, "kept");
    EXPECT_NE(refused.error().message.find(std::to_string(kJournalLineDepth)), std::string::npos)
        << refused.error().message;
}

TEST(JournalLine, ReaderAcceptsOtherOrdersAndForms) {
    // The tag follows its field, `seq` follows the entry, there are unknown members on both
    // levels, and spaces surround the line.
    auto late_tag = decode_line(R"( {"x":1,"entry":{"len":4,"type":"truncate","y":[]},"seq":2} )");
    ASSERT_TRUE(late_tag);
    EXPECT_EQ(std::get<Entry::Truncate>(late_tag->entry.value).len, 4u);

    // Arrays on both levels: the line is [seq, entry], the entry is [tag, field].
    auto arrays = decode_line(R"([5,["drop_compactions",3]])");
    ASSERT_TRUE(arrays);
    EXPECT_EQ(arrays->seq, 5u);
    EXPECT_EQ(std::get<Entry::DropCompactions>(arrays->entry.value).keep, 3u);

    auto minimal_meta = decode_line(
        R"({"seq":1,"entry":{"type":"meta","session":{"id":"a","created_at":"2025-03-01T10:00:00+02:00",)"
        R"("updated_at":"2025-03-01T08:00:00Z","model":"m","title":null}}})");
    ASSERT_TRUE(minimal_meta);
    const SessionMeta& got = std::get<Entry::Meta>(minimal_meta->entry.value).session;
    // 10:00 at +02:00 is 08:00 UTC, so the value is 7200 seconds below the one in meta().
    EXPECT_EQ(got.created_at, (tolm::base::UtcNanos{1740816000, 0}));
    // The title was null and the others were missing; both read as absent.
    EXPECT_FALSE(got.title || got.working_dir || got.branch_from || got.parent_session_id);

    // Each field gets a value first, so that the checks below can tell an overwritten field from
    // one that apply left alone.
    ConversationSession s = ConversationSession::create("m");
    s.title = "t";
    s.working_dir = "/w";
    s.tags = {"x"};
    s.branch_from = "b";
    s.total_cost = 3;
    s.messages.push_back(Message::user("keep"));
    SessionMeta::apply(got, s);
    EXPECT_EQ(s.id, "a");
    EXPECT_FALSE(s.title || s.working_dir || s.branch_from);
    EXPECT_TRUE(s.tags.empty());
    // The line had no total_cost, so the default 0 replaces the 3.
    EXPECT_EQ(s.total_cost, 0);
    EXPECT_EQ(s.messages.size(), 1u);
}

TEST(JournalLine, ReaderErrors) {
    struct Case {
        std::string_view line;
        std::string_view error;
    };
    // Tags are matched by exact case, hence `Truncate` is unknown. An array entry is counted
    // without its tag, so ["compaction"] has length 0.
    const Case cases[] = {
        {R"({"seq":1,"entry":{"type":"truncate","len":1}} x)", "trailing characters"},
        {R"({})", "missing field `seq`"},
        {R"({"seq":1})", "missing field `entry`"},
        {R"({"seq":1,"seq":2,"entry":{}})", "duplicate field `seq`"},
        {R"({"seq":1,"entry":{"type":"Truncate","len":1}})",
         "unknown variant `Truncate`, expected one of `meta`, `message`, `truncate`, `compaction`, "
         "`drop_compactions`, `checkpoint`"},
        {R"({"seq":1,"entry":{"type":5}})", "invalid type: integer `5`, expected variant identifier"},
        {R"({"seq":1,"entry":{"len":1}})", "missing field `type`"},
        {R"({"seq":1,"entry":{"type":"truncate","type":"truncate","len":1}})", "duplicate field `type`"},
        {R"({"seq":1,"entry":"truncate"})",
         "invalid type: string \"truncate\", expected internally tagged enum Entry"},
        {R"({"seq":1,"entry":{"type":"truncate"}})", "missing field `len`"},
        {R"({"seq":1,"entry":{"type":"truncate","len":-1}})", "invalid value: integer `-1`, expected u64"},
        {R"({"seq":1,"entry":{"type":"truncate","len":2.5}})",
         "invalid type: floating point `2.5`, expected u64"},
        {R"({"seq":1,"entry":{"type":"compaction","summary":{"role":"user","content":""}}})",
         "missing field `record`"},
        {R"({"seq":1,"entry":["compaction"]})",
         "invalid length 0, expected struct variant Entry::Compaction with 2 elements"},
        {R"({"seq":1,"entry":{"type":"meta","session":{"id":"a","created_at":"2025-03-01T08:00:00Z","updated_at":"2025-03-01T08:00:00Z"}}})",
         "missing field `model`"},
        {R"({"seq":1,"entry":{"type":"meta","session":{"created_at":"2025-03-01T08:00:00Z","updated_at":"2025-03-01T08:00:00Z"}}})",
         "missing field `id`"},
        {R"({"seq":1,"entry":{"type":"meta","session":["a"]}})",
         "invalid length 1, expected struct SessionMeta with 14 elements"},
        {R"({"seq":1,"entry":{"type":"meta","session":7}})",
         "invalid type: integer `7`, expected struct SessionMeta"},
        {R"([1])", "invalid length 1, expected struct JournalLine with 2 elements"},
        {R"([1,["truncate",1],3])", "trailing characters"},
        {R"("x")", "invalid type: string \"x\", expected struct JournalLine"},
        {R"({"seq":1,"entry":{"type":"message","message":{"role":"user"}}})", "missing field `content`"},
    };
    for (const auto& c : cases) {
        auto r = decode_line(c.line);
        ASSERT_FALSE(r) << c.line;
        // Only the beginning of the message is compared; the line is printed to tell which case
        // failed.
        EXPECT_TRUE(r.error().message.starts_with(c.error)) << c.line << "\n  got: " << r.error().message;
    }

    // kJournalLineDepth levels in all are read; one more is refused.
    auto nested = [](std::uint32_t levels) { return R"({"seq":1,"x":)" + brackets(levels - 1) + "}"; };
    // The outer object is one level and the brackets are the rest. At the limit the line parses
    // and fails only later, for its missing entry, which shows that the depth itself was accepted.
    EXPECT_EQ(decode_line(nested(kJournalLineDepth)).error().message, "missing field `entry`");
    EXPECT_EQ(decode_line(nested(kJournalLineDepth + 1)).error().message, "recursion limit exceeded");
}

}  // namespace
}  // namespace ostrel::core
