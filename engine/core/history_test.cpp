/*
 * Checks the compaction swap and the JSON rules of the history records. Two helpers carry most of
 * the tests: one parses a text and runs the reader for the wanted type, the other runs the writer
 * into a new string, and a trip through both has to give back an equal record. Refused inputs
 * stand in tables beside the start of the error that they must produce.
 */
#include "engine/core/history.hpp"

#include <gtest/gtest.h>

#include "base/json_record.hpp"
#include "engine/core/base_names.hpp"
#include "engine/core/engine_home_test_support.hpp"

namespace ostrel::core {
namespace {

using test::numbered;

// The time is 08:15:00.25 UTC. The tests below rely on it twice: in the exact text of the writer,
// and as the value that a time with a +02:00 offset must read to.
CompactionRecord record(std::uint64_t before, std::uint64_t after) {
    CompactionRecord r;
    r.at = tolm::base::UtcNanos{1740816900, 250'000'000};
    r.trigger = CompactionTrigger::Manual;
    r.summary_uuid = "s-1";
    r.messages_before = before;
    r.messages_after = after;
    r.tokens_before = 1000;
    r.tokens_after = 100;
    r.summarised = true;
    return r;
}

template <class T>
tolm::base::Result<T, tolm::base::JsonError> read(std::string_view text) {
    auto node = tolm::base::parse_json_node(text);
    if (!node)
        return tolm::base::err(node.error());
    // A new value for each call, so a field that the text leaves out shows its default and nothing
    // from an earlier read.
    T out{};
    if (auto r = json_read(*node, out); !r)
        return tolm::base::err(r.error());
    return out;
}

std::string written(const auto& value) {
    std::string out;
    EXPECT_TRUE(write_compact(value, out));
    return out;
}

TEST(ApplyCompaction, KeepsTheReplacedPrefix) {
    struct Case {
        std::size_t old_len;
        std::uint64_t before, after;
        std::size_t replaced;
    };
    // The first case keeps 10 + 1 - 4 = 7 messages; the second keeps 0, because 9 after exceeds 3
    // + 1. The last two also allow 7 but have only 2 and 0 old messages, so the whole old list is
    // what remains.
    for (const Case c : {Case{10, 10, 4, 7}, Case{10, 3, 9, 0}, Case{2, 10, 4, 2}, Case{0, 10, 4, 0}}) {
        std::vector<Message> messages = numbered(c.old_len);
        CompactionRecord r = record(c.before, c.after);
        // Leftovers of an earlier use, which must be discarded and not mixed with the newly
        // replaced messages.
        r.replaced = numbered(3, "stale");
        std::vector<Message> compacted = numbered(4, "new");
        apply_compaction(messages, compacted, r);
        EXPECT_EQ(messages, compacted);
        ASSERT_EQ(r.replaced.size(), c.replaced) << c.old_len << " " << c.before << " " << c.after;
        for (std::size_t i = 0; i < c.replaced; ++i)
            EXPECT_EQ(r.replaced[i].get_all_text(), "m" + std::to_string(i));
    }
}

TEST(CompactionRecordJson, WriterAndReaderRules) {
    CompactionRecord r = record(10, 4);
    EXPECT_EQ(
        written(r),
        R"({"at":"2025-03-01T08:15:00.250Z","trigger":"manual","summary_uuid":"s-1","messages_before":10,)"
        R"("messages_after":4,"tokens_before":1000,"tokens_after":100,"summarised":true})");
    auto back = read<CompactionRecord>(written(r));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r);
    r.replaced = numbered(1);
    EXPECT_NE(written(r).find(R"("replaced":[{"role":"user","content":"m0"}])"), std::string::npos);
    EXPECT_EQ(*read<CompactionRecord>(written(r)), r);

    // Leaves out trigger so that a case can add its own, or none. Added last, it also shows that
    // the order of an object's keys does not matter. The 10:15 at +02:00 is the 08:15 UTC of the
    // helper above.
    const std::string base =
        R"("at":"2025-03-01T10:15:00.25+02:00","summary_uuid":"","messages_before":1,"messages_after":1,)"
        R"("tokens_before":1,"tokens_after":1,"summarised":false)";
    EXPECT_EQ(read<CompactionRecord>("{" + base + R"(,"trigger":"threshold"})")->at,
              (tolm::base::UtcNanos{1740816900, 250'000'000}));
    struct Bad {
        std::string text;
        std::string error;
    };
    const Bad bad[] = {
        {"{" + base + R"(,"trigger":"Manual"})",
         "unknown variant `Manual`, expected one of `threshold`, `overflow`, `manual`"},
        {R"({"at":"2025-03-01T08:15:00Z","trigger":"manual","summary_uuid":"","messages_before":1,"messages_after":1,)"
         R"("tokens_before":1,"tokens_after":1,"summarised":"true"})",
         "invalid type: string \"true\", expected a boolean"},
        {"{" + base + "}", "missing field `trigger`"},
        {"[1]", "invalid length 1, expected struct CompactionRecord with 9 elements"},
        {R"(["2025-03-01T08:15:00Z","manual","",1,1,1,1,true,[],5])",
         "invalid length 10, expected 9 elements in sequence"},
        {"7", "invalid type: integer `7`, expected struct CompactionRecord"},
    };
    for (const auto& b : bad) {
        auto got = read<CompactionRecord>(b.text);
        ASSERT_FALSE(got) << b.text;
        EXPECT_TRUE(got.error().message.starts_with(b.error)) << got.error().message;
    }
    EXPECT_EQ(to_string(CompactionTrigger::Overflow), "Overflow");
}

TEST(ConversationSessionJson, NewRecordWritesTwelveKeys) {
    ConversationSession s = ConversationSession::create("m");
    EXPECT_EQ(s.created_at, s.updated_at);
    EXPECT_EQ(s.id.size(), 36u);
    const std::string text = written(s);
    auto node = tolm::base::parse_json_node(text);
    ASSERT_TRUE(node);
    std::vector<std::string> keys;
    for (const auto& m : node->members())
        keys.push_back(m.key);
    // Twelve of the 18 fields: the five optional ones that are not written as null, and the empty
    // compactions, have no key. Comparing whole lists also fixes the order in which keys are
    // written.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "created_at", "updated_at", "messages", "model", "title",
                                              "working_dir", "tags", "total_cost", "total_tokens",
                                              "checkpoints", "journal_seq"}));
    EXPECT_NE(text.find(R"("title":null,"working_dir":null,"tags":[],"total_cost":0.0,"total_tokens":0,)"
                        R"("checkpoints":[],"journal_seq":0})"),
              std::string::npos)
        << text;
}

TEST(ConversationSessionJson, ReaderRules) {
    // Both times are the same instant under different offsets, so their equality after reading
    // proves the conversion to UTC.
    const std::string required =
        R"("id":"x","created_at":"2025-03-01T10:00:00+02:00","updated_at":"2025-03-01T08:00:00Z","messages":[],"model":"m")";
    // An unknown key is skipped by the reader and is therefore gone once the session is written
    // again.
    auto minimal = read<ConversationSession>("{" + required + R"(,"unknown":[1,2]})");
    ASSERT_TRUE(minimal);
    EXPECT_EQ(minimal->created_at, minimal->updated_at);
    EXPECT_TRUE(minimal->tags.empty() && minimal->checkpoints.empty() && minimal->compactions.empty());
    EXPECT_FALSE(minimal->title || minimal->branch_from || minimal->parent_session_id);
    EXPECT_EQ(minimal->journal_seq, 0u);
    EXPECT_EQ(written(*minimal).find("unknown"), std::string::npos);
    EXPECT_NE(written(*minimal).find(R"("created_at":"2025-03-01T08:00:00Z")"), std::string::npos);

    // A null title reads as absent, but a branch at message 0 is a value and survives the rewrite.
    // An empty compactions list loses its key, and the checkpoint's missing label comes back as
    // null.
    auto full = read<ConversationSession>(
        "{" + required +
        R"(,"title":null,"branch_at_message":0,"compactions":[],"checkpoints":[{"message_idx":1,)"
        R"("created_at":"2025-03-01T08:00:00Z","snapshot":[{"role":"user","content":"hi"}]}]})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->branch_at_message, 0u);
    const std::string back = written(*full);
    EXPECT_NE(back.find(R"("branch_at_message":0)"), std::string::npos);
    EXPECT_EQ(back.find("compactions"), std::string::npos);
    EXPECT_NE(back.find(R"({"message_idx":1,"label":null,)"), std::string::npos);

    full->compactions.push_back(record(1, 1));
    EXPECT_NE(written(*full).find(R"("compactions":[{"at")"), std::string::npos);
    EXPECT_EQ(*read<ConversationSession>(written(*full)), *full);

    struct Bad {
        std::string text;
        std::string error;
    };
    // The third row repeats a key that the shared text already holds, so the duplicate is reported
    // and not the wrong type of its value. The array row has all five required fields and still
    // fails, because the array form needs at least 11 elements.
    const Bad bad[] = {
        {R"({"created_at":"2025-03-01T08:00:00Z","updated_at":"2025-03-01T08:00:00Z","messages":[]})",
         "missing field `id`"},
        {"{" + required + R"(,"tags":null})", "invalid type: null, expected a sequence"},
        {"{" + required + R"(,"messages":{}})", "duplicate field `messages`"},
        {R"({"id":"x","created_at":"yesterday","updated_at":"2025-03-01T08:00:00Z","messages":[],"model":"m"})",
         "input is not an RFC 3339 date and time"},
        {R"(["x","2025-03-01T08:00:00Z","2025-03-01T08:00:00Z",[],"m"])",
         "invalid length 5, expected struct ConversationSession with 18 elements"},
        {"\"s\"", "invalid type: string \"s\", expected struct ConversationSession"},
    };
    for (const auto& b : bad) {
        auto got = read<ConversationSession>(b.text);
        ASSERT_FALSE(got) << b.text;
        EXPECT_TRUE(got.error().message.starts_with(b.error)) << got.error().message;
    }
    // The shortest array allowed, ending at remote_session_url; total_cost is the first field left
    // to its default.
    auto array = read<ConversationSession>(
        R"(["x","2025-03-01T08:00:00Z","2025-03-01T08:00:00Z",[],"m",null,null,[],null,null,null])");
    ASSERT_TRUE(array);
    EXPECT_EQ(array->total_cost, 0);
}

}  // namespace
}  // namespace ostrel::core
