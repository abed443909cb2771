/*
 * Checks the journal from the diff that decides what to write, through scanning and replaying
 * files with damage in them, to SessionJournal itself with its lock, sequence numbers and batches.
 * Most tests let a journal or hand-made lines fill a file, replay it into an empty session and
 * compare the messages with the list that was synced. The last tests run child processes that hit
 * a file size limit or are killed while writing, and then check what the file replays to.
 */
#include "engine/core/session_journal.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>

#include "base/file_lock.hpp"
#include "base/guard.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "engine/core/base_names.hpp"
#include "engine/core/engine_home_test_support.hpp"
#include "testing/helper_process.hpp"

namespace ostrel::core {
namespace {

using test::mode_of;
using test::numbered;
using test::read_text;
using test::write_text;

Message msg(std::string text) {
    return Message::user(std::move(text));
}

// The pointers lead into `list`, so it must outlive the result and must not grow meanwhile.
std::vector<const Message*> refs(const std::vector<Message>& list) {
    std::vector<const Message*> out;
    for (const auto& m : list)
        out.push_back(&m);
    return out;
}

// Builds the form in which history_diff takes the journal's side of the comparison: one hash for
// each message, in order.
std::vector<std::uint64_t> hashes(const std::vector<Message>& list) {
    std::vector<std::uint64_t> out;
    for (const auto& m : list)
        out.push_back(message_hash(m));
    return out;
}

// "t:len" for a truncate, "m:text" for a message entry.
std::vector<std::string> describe(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
        if (const auto* t = std::get_if<Entry::Truncate>(&e.value))
            out.push_back("t:" + std::to_string(t->len));
        else if (const auto* m = std::get_if<Entry::MessageEntry>(&e.value))
            out.push_back("m:" + m->message.get().get_all_text());
        else
            out.push_back(std::string(e.tag()));
    }
    return out;
}

// The shared beginning is kept, a truncate is written only when the journal holds more than that,
// and the rest of the live list follows.
TEST(HistoryDiff, TruncatesToTheCommonPrefixThenAppends) {
    const auto journal = numbered(4);
    struct Case {
        std::vector<Message> live;
        std::vector<std::string> want;
    };
    std::vector<Message> changed = numbered(4);
    // Message 2 differs, so the truncate keeps 2. m3 has not changed but is written again, because
    // the truncate removes it from the journal as well.
    changed[2] = msg("other");
    const Case cases[] = {
        {numbered(4), {}}, {numbered(6), {"m:m4", "m:m5"}},       {numbered(2), {"t:2"}},
        {{}, {"t:0"}},     {changed, {"t:2", "m:other", "m:m3"}},
    };
    for (const auto& c : cases) {
        HistoryDiff d = history_diff(hashes(journal), refs(c.live));
        EXPECT_EQ(describe(d.entries), c.want);
        // The returned hashes describe the live list, which is what the journal holds once the
        // entries are written.
        EXPECT_EQ(d.hashes, hashes(c.live));
    }
    // The hash covers more than the text: a message that differs only in its uuid counts as
    // changed.
    Message with_uuid = msg("m0");
    with_uuid.uuid = "u";
    EXPECT_NE(message_hash(with_uuid), message_hash(msg("m0")));
    EXPECT_EQ(message_hash(msg("m0")), message_hash(numbered(1)[0]));
}

// A line that stands alone, with no batch count.
std::string line(std::uint64_t seq, const Entry& e) {
    std::string out;
    EXPECT_TRUE(encode_line(seq, e, out));
    return out;
}

TEST(JournalScan, ToleratesDamageAndKeepsFileOrder) {
    tolm::testing::TempDir dir;
    const fs::path path = dir.path() / "s.jsonl";
    // A file that does not exist is an empty journal, not an error.
    auto missing = scan_journal(path);
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->entries.empty());
    EXPECT_EQ(missing->valid_len, 0u);

    Message a = msg("a");
    Message b = msg("b");
    // The numbers run 5, 3, 9 to show that the scan goes by the order in the file and does not
    // sort or reject by sequence number.
    const std::string good1 = line(5, Entry{Entry::MessageEntry{MessageSlot::ref(a)}});
    const std::string good2 = line(3, Entry{Entry::MessageEntry{MessageSlot::ref(b)}});
    const std::string good3 = line(9, Entry{Entry::Truncate{1}});
    // In order: a good line, two blank ones, one that is not JSON, one with an unknown tag, two
    // good lines, and 17 bytes with no line feed.
    write_text(path, good1 + "  \r\n" + "\n" + "{broken" + "\n" + R"({"seq":1,"entry":{"type":"Meta"}})" +
                         "\n" + good2 + good3 + "0123456789abcdefg");
    tolm::base::log::ScopedCapture capture;
    auto scan = scan_journal(path);
    ASSERT_TRUE(scan);
    std::vector<std::uint64_t> seqs;
    for (const auto& [seq, entry] : scan->entries)
        seqs.push_back(seq);
    EXPECT_EQ(seqs, (std::vector<std::uint64_t>{5, 3, 9}));
    // Unreadable lines that end in a line feed count as part of the valid length; only the 17 torn
    // bytes at the end do not.
    EXPECT_EQ(scan->valid_len, fs::file_size(path) - 17);

    const auto records = capture.records();
    // Two unreadable lines and the torn end. The blank lines are skipped without a word.
    ASSERT_EQ(records.size(), 3u);
    // The blank lines before it take five bytes: two spaces, a carriage return and a line feed,
    // then one more line feed.
    const std::size_t broken_at = good1.size() + 5;
    EXPECT_EQ(records[0].message, "Skipping an unreadable session journal line path=\"" + path.string() +
                                      "\" offset=" + std::to_string(broken_at) +
                                      " error=key must be a string at line 1 column 2");
    EXPECT_NE(records[1].message.find("error=unknown variant, expected one of `meta`"), std::string::npos);
    EXPECT_EQ(records[2].message,
              "Ignoring the torn last line of a session journal path=\"" + path.string() + "\" bytes=17");

    ConversationSession s = ConversationSession::create("");
    for (auto& [seq, entry] : scan->entries)
        apply(s, std::move(entry));
    // a and b were appended, then the truncate to 1 took b away again.
    ASSERT_EQ(s.messages.size(), 1u);
    EXPECT_EQ(s.messages[0].get_all_text(), "a");

    // An empty file has no torn line, so nothing is logged.
    write_text(path, "");
    capture.sink().clear();
    EXPECT_TRUE(scan_journal(path)->entries.empty());
    EXPECT_TRUE(capture.records().empty());
}

// Applies entries one by one to a session and checks the result, including counts that do not fit
// the session.
TEST(JournalReplay, AppliesEachKind) {
    ConversationSession s = ConversationSession::create("");
    s.messages = numbered(4);
    // A truncate beyond the end changes nothing.
    apply(s, Entry{Entry::Truncate{10}});
    EXPECT_EQ(s.messages.size(), 4u);

    s.messages = numbered(10);
    CompactionRecord r;
    // 10 messages become 4: the summary and the last 3. So m7 to m9 stay and m0 to m6, seven in
    // all, become the replaced ones, taken from the session because the entry does not carry them.
    r.messages_before = 10;
    r.messages_after = 4;
    apply(s, Entry{Entry::Compaction{r, MessageSlot::own(msg("summary"))}});
    ASSERT_EQ(s.messages.size(), 4u);
    EXPECT_EQ(s.messages[0].get_all_text(), "summary");
    EXPECT_EQ(s.messages[1].get_all_text(), "m7");
    ASSERT_EQ(s.compactions.size(), 1u);
    EXPECT_EQ(s.compactions[0].replaced, numbered(7));

    // More messages after than before cannot be met by replacing any: nothing is removed, the
    // summary is added, and 4 messages become 5.
    r.messages_before = 2;
    r.messages_after = 9;
    apply(s, Entry{Entry::Compaction{r, MessageSlot::own(msg("s2"))}});
    EXPECT_EQ(s.messages.size(), 5u);
    EXPECT_TRUE(s.compactions[1].replaced.empty());
    // Keeping 5 of 2 compactions leaves both; keeping 1 drops the second.
    apply(s, Entry{Entry::DropCompactions{5}});
    EXPECT_EQ(s.compactions.size(), 2u);
    apply(s, Entry{Entry::DropCompactions{1}});
    EXPECT_EQ(s.compactions.size(), 1u);

    // A checkpoint replaces the session as a whole, so the earlier messages and the remaining
    // compaction go too.
    auto replacement = std::make_unique<ConversationSession>(ConversationSession::create("other"));
    replacement->messages = numbered(1, "x");
    apply(s, Entry{Entry::Checkpoint{std::move(replacement)}});
    EXPECT_EQ(s.model, "other");
    EXPECT_EQ(s.messages, numbered(1, "x"));
    EXPECT_TRUE(s.compactions.empty());
}

// ---- the journal ----

SessionMeta meta_for(std::string id) {
    SessionMeta m;
    m.id = std::move(id);
    m.model = "model";
    return m;
}

// Splits at line feeds. Text after the last one comes out as a line of its own, while a file that
// ends in a line feed gives no empty line at the end.
std::vector<std::string> lines_of(const fs::path& path) {
    std::vector<std::string> out;
    std::string text = read_text(path);
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t lf = text.find('\n', pos);
        if (lf == std::string::npos)
            lf = text.size();
        out.push_back(text.substr(pos, lf - pos));
        pos = lf + 1;
    }
    return out;
}

// Rebuilds the messages as a resumed session would see them: scan_journal has already left out
// batches that are unfinished or damaged, so the entries are simply applied in order.
std::vector<Message> replay(const fs::path& path) {
    ConversationSession s = ConversationSession::create("");
    auto scan = scan_journal(path);
    EXPECT_TRUE(scan);
    for (auto& [seq, entry] : scan->entries)
        apply(s, std::move(entry));
    return s.messages;
}

// A batch whose lines do not all decode is dropped whole, its head included (a head that no longer decodes
// is still known by the count written at its end); the lines before and after it replay, and the journal
// goes on after it.
TEST(JournalScan, ABatchWithAnUnreadableLineIsDroppedWhole) {
    tolm::testing::TempDir dir;
    const fs::path path = dir.path() / "s.jsonl";
    Message a = msg("a"), b = msg("b"), c = msg("c"), d = msg("d");
    std::string batch;
    // The head truncates to nothing and announces three lines, itself included, so the whole batch
    // replaces a by b and c.
    ASSERT_TRUE(encode_line(2, Entry{Entry::Truncate{0}}, batch, 3));
    ASSERT_TRUE(encode_line(3, Entry{Entry::MessageEntry{MessageSlot::ref(b)}}, batch));
    ASSERT_TRUE(encode_line(4, Entry{Entry::MessageEntry{MessageSlot::ref(c)}}, batch));
    const std::size_t head_end = batch.find('\n') + 1;
    const std::size_t second_end = batch.find('\n', head_end) + 1;
    std::string broken_second = batch;
    // Replaces the second line but not its line feed, hence the 1 taken off; the number of lines
    // stays the same.
    broken_second.replace(head_end, second_end - 1 - head_end, "{broken");
    std::string broken_head = batch;
    // Makes the tag unknown while the batch count at the end of the line stays readable.
    broken_head.replace(broken_head.find("truncate"), 8, "truncat");
    // The third line is there but blank. In a batch this counts as an unreadable line, whereas a
    // blank line elsewhere is skipped.
    std::string blank_third = batch.substr(0, second_end) + "\n";
    const std::string before = line(1, Entry{Entry::MessageEntry{MessageSlot::ref(a)}});
    const std::string after = line(5, Entry{Entry::MessageEntry{MessageSlot::ref(d)}});

    auto texts = [&path] {
        std::vector<std::string> out;
        for (const auto& m : replay(path))
            out.push_back(m.get_all_text());
        return out;
    };
    write_text(path, before + batch + after);
    // With the batch intact, its truncate removes a.
    EXPECT_EQ(texts(), (std::vector<std::string>{"b", "c", "d"}));
    for (const std::string& damaged : {broken_second, broken_head, blank_third}) {
        tolm::base::log::ScopedCapture capture;
        write_text(path, before + damaged + after);
        // With the batch dropped, its truncate is not applied either, so a survives. Applying only
        // the readable lines would lose messages.
        EXPECT_EQ(texts(), (std::vector<std::string>{"a", "d"})) << damaged;
        // Every line ends in a line feed, so the damage stays in the file and new lines go after
        // it.
        EXPECT_EQ(scan_journal(path)->valid_len, fs::file_size(path));
        EXPECT_TRUE(capture.contains("Dropping a session journal batch with an unreadable line")) << damaged;
    }
}

// Gives each test its own temporary place. The journal's directory lies two levels below it and
// does not exist at first, so the journal has to create it.
class SessionJournalTest : public ::testing::Test {
  protected:
    fs::path dir() const { return tmp_.path() / "journals" / "deep"; }
    fs::path file() const { return dir() / "s1.jsonl"; }
    // Creating the journal reports no error; a bad id or a lock held elsewhere shows up in the
    // first sync or record call.
    std::shared_ptr<SessionJournal> journal(std::uint64_t base_seq = 0) {
        return SessionJournal::create(meta_for("s1"), dir(), "s1", base_seq);
    }
    tolm::testing::TempDir tmp_;
};

// A batch (the lines of one write) takes effect whole or not at all: cut anywhere before its last line
// feed, replay stops before it and valid_len points at its start. Lines without a batch read as before.
TEST(JournalScan, ABatchTakesEffectWholeOrNotAtAll) {
    tolm::testing::TempDir dir;
    const fs::path path = dir.path() / "s.jsonl";
    // d is long so that many of the cuts below fall inside its line.
    Message a = msg("a"), b = msg("b"), c = msg("c"), d = msg(std::string(300, 'd'));
    const std::string alone = line(1, Entry{Entry::MessageEntry{MessageSlot::ref(a)}});
    std::string first;
    // Only the first line of a batch carries the count; the second is encoded without one.
    ASSERT_TRUE(encode_line(2, Entry{Entry::MessageEntry{MessageSlot::ref(b)}}, first, 2));
    ASSERT_TRUE(encode_line(3, Entry{Entry::MessageEntry{MessageSlot::ref(c)}}, first));
    EXPECT_TRUE(first.starts_with(
        R"({"seq":2,"entry":{"type":"message","message":{"role":"user","content":"b"}},"batch":2})"
        "\n"));
    std::string rewrite;
    // A rewrite from the second message on: keep a, then d and c. Applied in part, it would lose b
    // and c without putting anything in their place.
    ASSERT_TRUE(encode_line(4, Entry{Entry::Truncate{1}}, rewrite, 3));
    ASSERT_TRUE(encode_line(5, Entry{Entry::MessageEntry{MessageSlot::ref(d)}}, rewrite));
    ASSERT_TRUE(encode_line(6, Entry{Entry::MessageEntry{MessageSlot::ref(c)}}, rewrite));

    // The texts of the replayed messages, then valid_len.
    auto replayed = [&path] {
        ConversationSession s = ConversationSession::create("");
        auto scan = scan_journal(path);
        EXPECT_TRUE(scan);
        for (auto& [seq, entry] : scan->entries)
            apply(s, std::move(entry));
        std::vector<std::string> out;
        for (const auto& m : s.messages)
            out.push_back(m.get_all_text());
        out.push_back(std::to_string(scan->valid_len));
        return out;
    };
    // Replays to a, b, c; this is the state that any cut of the rewrite has to fall back to.
    const std::string head = alone + first;
    write_text(path, head + rewrite);
    EXPECT_EQ(replayed(), (std::vector<std::string>{"a", d.get_all_text(), "c",
                                                    std::to_string(head.size() + rewrite.size())}));
    tolm::base::log::ScopedCapture capture;
    // Every cut around the truncate line, then a stride through the lines after it.
    for (std::size_t cut = 0; cut < rewrite.size(); cut += cut < rewrite.find('\n') + 3 ? 1 : 11) {
        write_text(path, head + rewrite.substr(0, cut));
        // Holds also when the cut falls right after a line feed: the lines before it are readable,
        // but the batch is still short of its count.
        ASSERT_EQ(replayed(), (std::vector<std::string>{"a", "b", "c", std::to_string(head.size())})) << cut;
    }
    EXPECT_TRUE(capture.contains("Ignoring the unfinished last batch of a session journal"));

    // The journal cuts the unfinished batch off at opening and goes on after the last whole one.
    fs::create_directories(dir.path() / "j");
    // The last line of the rewrite is cut short, so the file ends within an unfinished batch.
    write_text(dir.path() / "j" / "s.jsonl", head + rewrite.substr(0, rewrite.size() - 40));
    {
        auto j = SessionJournal::create(meta_for("s"), dir.path() / "j", "s");
        // The journal takes a, b and c from the file as already written, so only e is missing.
        ASSERT_TRUE(j->sync_messages({a, b, c, msg("e")}));
    }
    // The new line gets number 4 again: the numbers of the batch that was cut off are free, and 3
    // is the last one in use.
    EXPECT_EQ(read_text(dir.path() / "j" / "s.jsonl"),
              head + line(4, Entry{Entry::MessageEntry{MessageSlot::own(msg("e"))}}));
}

// Follows one journal through its first write, an append, a call with nothing new, a change in the
// middle and reopening.
TEST_F(SessionJournalTest, FirstCallThenAppendsOnlyWhatIsMissing) {
    auto j = journal();
    ASSERT_TRUE(j->sync_messages(numbered(3)));
    // Directory, journal and lock file are accessible to their owner only.
    EXPECT_EQ(mode_of(dir()), 0700u);
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_EQ(mode_of(dir() / "s1.lock"), 0600u);
    // While the journal is open, the lock file names the process that holds it.
    EXPECT_EQ(read_text(dir() / "s1.lock"), std::to_string(::getpid()) + "\n");
    auto lines = lines_of(file());
    // Metadata, a truncate to nothing and three messages, written together as one batch of 5.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_TRUE(lines[0].starts_with(R"({"seq":1,"entry":{"type":"meta","session":{"id":"s1",)"));
    EXPECT_EQ(lines[1], R"({"seq":2,"entry":{"type":"truncate","len":0}})");
    EXPECT_TRUE(lines[0].ends_with(R"(},"batch":5})"));
    EXPECT_EQ(lines[4], R"({"seq":5,"entry":{"type":"message","message":{"role":"user","content":"m2"}}})");

    // One new message makes one line, with no metadata or truncate before it.
    ASSERT_TRUE(j->sync_messages(numbered(4)));
    lines = lines_of(file());
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_TRUE(lines[5].starts_with(R"({"seq":6,"entry":{"type":"message")"));

    // An unchanged list writes nothing at all.
    const auto size = fs::file_size(file());
    ASSERT_TRUE(j->sync_messages(numbered(4)));
    EXPECT_EQ(fs::file_size(file()), size);

    std::vector<Message> changed = numbered(4);
    // The first two messages still match, so a truncate to 2 and the messages from there on are
    // written as a batch of 3; the 6 lines become 9.
    changed[2] = msg("changed");
    ASSERT_TRUE(j->sync_messages(changed));
    lines = lines_of(file());
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[6], R"({"seq":7,"entry":{"type":"truncate","len":2},"batch":3})");
    EXPECT_NE(lines[7].find("changed"), std::string::npos);
    EXPECT_NE(lines[8].find("m3"), std::string::npos);
    EXPECT_EQ(replay(file()), changed);

    // Destroyed: the lock file stays, empty, and another journal takes the lock at once.
    j.reset();
    EXPECT_EQ(read_text(dir() / "s1.lock"), "");
    auto again = journal();
    ASSERT_TRUE(again->sync_messages(changed));
    // The new journal recognises the list from the file, so it writes neither metadata nor
    // messages.
    EXPECT_EQ(lines_of(file()).size(), 9u);
}

// A tool call as deep as the engine takes one replays with its result (its line once failed to read, and its
// batch replayed the result alone).
TEST_F(SessionJournalTest, TheDeepestToolCallReplaysWithItsResult) {
    // The innermost array is empty, but the 127 levels are still as many as the engine's reader
    // takes.
    auto input = tolm::base::parse_json(std::string(127, '[') + std::string(127, ']'));
    ASSERT_TRUE(input);
    Message result = Message::user("");
    result.content = std::vector<ContentBlock>{ContentBlock::ToolResult{"t1", {"done"}, std::nullopt}};
    const std::vector<Message> list = {
        msg("q"), Message::assistant({ContentBlock::ToolUse{"t1", "Bash", *input, std::nullopt}}), result};
    // The journal is a temporary here and gives up its lock at the end of the statement.
    ASSERT_TRUE(journal()->sync_messages(list));
    EXPECT_EQ(replay(file()), list);
}

// Numbering goes on from the larger of the highest number in the file and the base given at
// creation.
TEST_F(SessionJournalTest, SequenceNumbersFollowTheFileAndBaseSeq) {
    Message a = msg("a");
    fs::create_directories(dir());
    write_text(file(), line(40, Entry{Entry::MessageEntry{MessageSlot::ref(a)}}));
    auto low = journal(10);
    ASSERT_TRUE(low->sync_messages({a, msg("b")}));
    // The file has 40 and the base is 10, so the next number is 41.
    EXPECT_TRUE(lines_of(file()).back().starts_with(R"({"seq":41,)"));
    // The lock has to be free before another journal on the same file can open.
    low.reset();
    auto high = journal(100);
    ASSERT_TRUE(high->sync_messages({a, msg("b"), msg("c")}));
    // The file has 41 and the base is 100, so the next number is 101.
    EXPECT_TRUE(lines_of(file()).back().starts_with(R"({"seq":101,)"));
}

TEST_F(SessionJournalTest, TornLastLineIsCutAndUnreadableFileStartsFresh) {
    fs::create_directories(dir());
    Message a = msg("a");
    // One line that is not JSON but complete, then 20 bytes of a good line without its end.
    write_text(file(), "not json\n" + line(1, Entry{Entry::MessageEntry{MessageSlot::ref(a)}}).substr(0, 20));
    tolm::base::log::ScopedCapture capture;
    auto j = journal();
    ASSERT_TRUE(j->sync_messages({msg("x")}));
    EXPECT_TRUE(capture.contains("Ignoring the torn last line of a session journal"));
    EXPECT_TRUE(capture.contains("Cutting the torn last line of the session journal"));
    auto lines = lines_of(file());
    // The unreadable line stays and the torn one is gone. As no entry could be read, a full start
    // follows: metadata, a truncate to nothing and one message, 1 + 3 lines.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "not json");
    // No readable line had a number, so counting begins at 1.
    EXPECT_TRUE(lines[1].starts_with(R"({"seq":1,"entry":{"type":"meta")"));
    EXPECT_EQ(lines[2], R"({"seq":2,"entry":{"type":"truncate","len":0}})");
    EXPECT_EQ(read_text(file()).back(), '\n');
}

TEST_F(SessionJournalTest, CompactionsAreRecordedOnceAndReplayed) {
    auto j = journal();
    std::vector<Message> messages = numbered(10);
    ASSERT_TRUE(j->sync_messages(messages));

    CompactionRecord r;
    r.trigger = CompactionTrigger::Threshold;
    r.summary_uuid = "sum";
    r.messages_before = 10;
    r.messages_after = 4;
    // The four messages after the compaction: the summary and the last three.
    std::vector<Message> compacted = {msg("summary"), messages[7], messages[8], messages[9]};
    apply_compaction(messages, compacted, r);
    const auto before = lines_of(file()).size();
    ASSERT_TRUE(j->record_compaction(r, messages));
    auto lines = lines_of(file());
    // The journal already held the ten messages, so the compaction needs just its own line.
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_NE(lines.back().find(R"("type":"compaction","record":{)"), std::string::npos);
    // The replaced messages stand earlier in the journal and are not written twice.
    EXPECT_EQ(lines.back().find("replaced"), std::string::npos);
    const auto size = fs::file_size(file());
    // The journal counts the compaction as done on its side too, so syncing the compacted list
    // finds no difference. Otherwise it would truncate and write the messages again.
    ASSERT_TRUE(j->sync_messages(messages));
    EXPECT_EQ(fs::file_size(file()), size);

    // A journal that lagged: the missing messages come first, then the compaction, in one call.
    messages.push_back(msg("n1"));
    messages.push_back(msg("n2"));
    CompactionRecord r2;
    // The four messages left by the first compaction plus n1 and n2 make 6; summary2 and n2
    // remain, so five are replaced.
    r2.messages_before = 6;
    r2.messages_after = 2;
    std::vector<Message> compacted2 = {msg("summary2"), messages.back()};
    apply_compaction(messages, compacted2, r2);
    // n1 is no longer in `messages`, only among the replaced messages of `r2`, yet it must reach
    // the file before the compaction or replay would compact a shorter list.
    ASSERT_TRUE(j->record_compaction(r2, messages));
    lines = lines_of(file());
    // One line from the first compaction, then n1, n2 and the second compaction.
    ASSERT_EQ(lines.size(), before + 4);
    EXPECT_NE(lines[lines.size() - 3].find("n1"), std::string::npos);
    EXPECT_NE(lines.back().find("compaction"), std::string::npos);

    j.reset();
    ConversationSession s = ConversationSession::create("");
    auto scan = scan_journal(file());
    for (auto& [seq, entry] : scan->entries)
        apply(s, std::move(entry));
    EXPECT_EQ(s.messages, messages);
    ASSERT_EQ(s.compactions.size(), 2u);
    // Rebuilt from the history during replay, as the line does not hold them.
    EXPECT_EQ(s.compactions[0].replaced, numbered(7));
    EXPECT_EQ(s.compactions[1].replaced, r2.replaced);

    // An empty compacted list records no compaction: only the truncation to nothing.
    auto again = journal();
    CompactionRecord r3;
    ASSERT_TRUE(again->record_compaction(r3, {}));
    // The file had `before` + 4 lines numbered from 1 without a gap, so this one is `before` + 5.
    EXPECT_EQ(lines_of(file()).back(),
              R"({"seq":)" + std::to_string(before + 5) + R"(,"entry":{"type":"truncate","len":0}})");
}

// An empty id, a parent directory and an id with a separator would not name a file inside the
// journal directory.
TEST_F(SessionJournalTest, InvalidIdFailsTheFirstCall) {
    for (std::string bad : {"", "..", "a/b"}) {
        auto j = SessionJournal::create(meta_for(bad), dir(), bad);
        auto r = j->sync_messages(numbered(1));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), JournalError::Kind::InvalidId);
    }
    // The id is checked before the directory is made, so a refused id leaves nothing on disk.
    EXPECT_FALSE(fs::exists(dir()));
}

// The lock works between two objects of one process too, not just between processes.
TEST_F(SessionJournalTest, ASecondJournalObjectInTheProcessIsLockedOut) {
    auto first = journal();
    ASSERT_TRUE(first->sync_messages(numbered(1)));
    auto second = SessionJournal::create(meta_for("s1"), dir(), "s1");
    auto r = second->sync_messages(numbered(2));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_session_locked());
    EXPECT_EQ(r.error().debug(), "SessionLocked(\"s1\")");
    // live() returns the journal created last, even though that one could not get the lock.
    EXPECT_EQ(SessionJournal::live(dir(), "s1"), second);
}

// Collects output until it holds a line feed, the other end closes or the time is up. The result
// may hold more than one line or, at the end, part of one; an empty result means that nothing
// came.
std::string read_line_from(int fd, std::chrono::seconds limit) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        // Covers a wait without data and an interrupted one. Waiting in steps of 100 ms lets the
        // loop check its deadline.
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buf[256];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Checks that the lock is the one that the flock command of util-linux takes, in both directions.
TEST_F(SessionJournalTest, UtilLinuxFlockHolderGivesTheExactSessionLockedText) {
    fs::create_directories(dir());
    tolm::base::ProcessOptions options;
    options.search_path = {"/usr/bin", "/bin"};
    auto holder = tolm::base::Child::spawn(
        "flock", {"-n", "-o", (dir() / "s1.lock").string(), "-c", "echo locked; exec sleep 600"}, options);
    ASSERT_TRUE(holder) << holder.error().message();
    auto out = holder->take_stdout();
    // The holder prints this once it has the lock, so the journal cannot get there first.
    ASSERT_EQ(read_line_from(out.get(), std::chrono::seconds(60)), "locked\n");

    auto j = journal();
    // The holder is stopped after the first call, yet the second one fails as well: a journal that
    // was locked out stays so and does not try again.
    for (int call = 0; call < 2; ++call) {
        auto r = j->sync_messages(numbered(1));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  "session s1 is open in another ostrel process; changes made here are not saved");
        if (call == 0) {
            // Stops the sleeping command together with flock, so that nothing of the holder is
            // left running.
            holder->kill_group();
            (void)holder->wait();
        }
    }
    // A journal without the lock must not create or write the file.
    EXPECT_FALSE(fs::exists(file()));

    // The other way round: while a journal is open, flock -n fails.
    auto open = SessionJournal::create(meta_for("s1"), dir(), "s1");
    // A new object does try for the lock, and the holder is gone by now.
    ASSERT_TRUE(open->sync_messages(numbered(1)));
    auto probe = tolm::base::run("flock", {"-n", (dir() / "s1.lock").string(), "true"}, options);
    ASSERT_TRUE(probe);
    // With -n, flock gives up at once and exits with 1 when the lock is taken.
    EXPECT_EQ(probe->status.code, 1);
}

// ---- a short write under RLIMIT_FSIZE ----

TEST(JournalHelper, DISABLED_ShortWriteIsRepaired) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Runs only when another test starts it by name in a process of its own, because the size
    // limit set below applies to the whole process.
    const fs::path dir = tolm::testing::helper_arg("JOURNAL_DIR");
    auto j = SessionJournal::create(meta_for("s"), dir, "s");
    std::vector<Message> list = numbered(3);
    ASSERT_TRUE(j->sync_messages(list));
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    const rlimit saved = limit;
    // Leaves room for 100 bytes, so the line with the thousand-byte message is written in part.
    // SIGXFSZ is ignored above; otherwise the signal would end the process before the write could
    // report its error.
    limit.rlim_cur = fs::file_size(dir / "s.jsonl") + 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    list.push_back(msg(std::string(1000, 'x')));
    auto failed = j->sync_messages(list);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), JournalError::Kind::Io);
    EXPECT_EQ(failed.error().io_code(), std::errc::file_too_large);
    EXPECT_EQ(read_text(dir / "s.jsonl").back(), 'x');  // a torn line
    // Only the soft limit was lowered, so the process may raise it again.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    // The same list again: the journal has to remove the partial line first, or the new one would
    // be glued to it.
    ASSERT_TRUE(j->sync_messages(list));
}

// Starts the helper above and then checks the file it left behind.
TEST_F(SessionJournalTest, ShortWriteUnderAFileSizeLimitIsRepairedByTheNextCall) {
    auto helper = tolm::testing::spawn_helper("JournalHelper.DISABLED_ShortWriteIsRepaired",
                                              {{"JOURNAL_DIR", dir().string()}});
    ASSERT_TRUE(helper);
    auto out = helper->communicate("", 1 << 20, 1 << 20, std::chrono::seconds(120),
                                   tolm::base::CancellationToken::none());
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->status.success()) << out->stdout_bytes;
    const fs::path path = dir() / "s.jsonl";
    auto lines = lines_of(path);
    // Metadata, a truncate, three messages and the one that failed at first; no remains of the
    // partial line.
    EXPECT_EQ(lines.size(), 6u);
    EXPECT_EQ(read_text(path).back(), '\n');
    std::vector<Message> want = numbered(3);
    want.push_back(msg(std::string(1000, 'x')));
    EXPECT_EQ(replay(path), want);
}

// ---- crash and resume ----

Message crash_message(std::size_t i) {
    // Sizes up to 256 KiB, so that a kill can land inside one write.
    const std::size_t size = (i * 7919) % 5 == 0 ? 200'000 + (i % 7) * 9000 : 10 + (i * 131) % 4000;
    // The content depends on the index alone, so the checking process can rebuild each expected
    // message without being told. Every fifth one is large, from 200,000 to 254,000 filler
    // characters.
    return msg("#" + std::to_string(i) + ":" + std::string(size, static_cast<char>('a' + i % 26)));
}

// Continues the conversation the journal replays to, one message a call, acknowledging each length.
TEST(JournalHelper, DISABLED_GrowForever) {
    const fs::path dir = tolm::testing::helper_arg("JOURNAL_DIR");
    // Read before the journal is opened; scanning the file takes no journal object. In the first
    // round there is no file and the list starts empty.
    std::vector<Message> list = replay(dir / "c.jsonl");
    auto j = SessionJournal::create(meta_for("c"), dir, "c");
    // Has no end: the parent stops the process by killing it.
    for (std::size_t i = list.size();; ++i) {
        list.push_back(crash_message(i));
        ASSERT_TRUE(j->sync_messages(list));
        // Printed only after the sync has returned, so an acknowledged length is a promise that
        // replay must keep.
        std::printf("ACK %zu\n", list.size());
        // Output to a pipe is buffered; without the flush a kill would swallow acknowledgements of
        // finished syncs.
        std::fflush(stdout);
    }
}

TEST_F(SessionJournalTest, SurvivesSigkillAtFiftyRandomMoments) {
    // The fixed seed repeats the chosen waits, though where a kill lands still depends on timing.
    std::mt19937 rng(20250301);
    fs::create_directories(dir());
    const fs::path path = dir() / "c.jsonl";
    std::size_t acknowledged = 0;
    for (int round = 0; round < 50; ++round) {
        tolm::base::ProcessOptions options;
        options.stderr_mode = tolm::base::Output::null;
        auto helper = tolm::testing::spawn_helper("JournalHelper.DISABLED_GrowForever",
                                                  {{"JOURNAL_DIR", dir().string()}}, options);
        ASSERT_TRUE(helper);
        auto out = helper->take_stdout();
        // May be 0, so that some kills come while the helper is still starting or opening the
        // journal.
        const std::size_t wait_acks = std::uniform_int_distribution<std::size_t>(0, 6)(rng);
        std::string seen;
        auto count_acks = [&] {
            return static_cast<std::size_t>(std::count(seen.begin(), seen.end(), '\n'));
        };
        while (count_acks() < wait_acks) {
            std::string more = read_line_from(out.get(), std::chrono::seconds(60));
            // Nothing came in time or the helper has ended; the checks below then judge the file.
            if (more.empty())
                break;
            seen += more;
        }
        ::usleep(std::uniform_int_distribution<useconds_t>(0, 3000)(rng));
        helper->kill();
        (void)helper->wait();
        // Acknowledgements written before the kill may still sit in the pipe. Missing them would
        // set the lower bound too low.
        for (std::string more; !(more = read_line_from(out.get(), std::chrono::seconds(5))).empty();)
            seen += more;
        // Only the last acknowledgement matters. If there was none, the length from the round
        // before stays in force.
        for (std::size_t pos = seen.rfind("ACK "); pos != std::string::npos;) {
            acknowledged = std::stoul(seen.substr(pos + 4));
            break;
        }

        // A fresh journal: the last acknowledged list or one more, then a file that ends in a line feed.
        std::vector<Message> replayed = replay(path);
        // What was acknowledged must not be lost. One more is allowed, because the kill may come
        // after the write but before the acknowledgement, and each call adds a single message.
        ASSERT_GE(replayed.size(), acknowledged) << "round " << round;
        ASSERT_LE(replayed.size(), acknowledged + 1) << "round " << round;
        for (std::size_t i = 0; i < replayed.size(); ++i)
            ASSERT_EQ(replayed[i], crash_message(i)) << "round " << round << " message " << i;
        {
            // Opening the journal cuts off what the kill left unfinished. The scope gives up the
            // lock before the next round's helper needs it.
            auto fresh = SessionJournal::create(meta_for("c"), dir(), "c");
            ASSERT_TRUE(fresh->sync_messages(replayed));
        }
        const std::string text = read_text(path);
        if (!text.empty()) {
            ASSERT_EQ(text.back(), '\n') << "round " << round;
        }
        // May include a message that was not acknowledged; the next helper continues after it, so
        // it counts from now on.
        acknowledged = replayed.size();
    }

    // Over all rounds the numbers must rise strictly and no entry may appear twice.
    std::uint64_t last = 0;
    std::set<std::string> seen_lines;
    for (const auto& l : lines_of(path)) {
        auto decoded = decode_line(l);
        ASSERT_TRUE(decoded);
        EXPECT_GT(decoded->seq, last);
        last = decoded->seq;
        // Compares from the entry onwards, since the sequence number would make any two lines
        // differ.
        EXPECT_TRUE(seen_lines.insert(l.substr(l.find(",\"entry\""))).second) << "a line repeats";
    }
    // Guards against passing with nothing written, which the bounds above would allow.
    EXPECT_GT(acknowledged, 0u);
}

// ---- a kill during a rewrite ----

// The list synced at `step` (0: none): `keep` fixed messages, then the step's own version of the rest,
// three quarters of a megabyte first, so that most of each write lies past its truncate line.
std::vector<Message> rewrite_list(std::uint64_t step) {
    if (step == 0)
        return {};
    // Step 4 keeps 1 and has 1 + 2 + 1 = 4 messages: "head 0", the large one, and two with 4000
    // and 6000 filler characters.
    const std::size_t keep = step % 3;
    const std::size_t count = keep + 2 + step % 3;
    // Marks the messages with their step, so that a replay mixing two versions of the list cannot
    // pass for either.
    const std::string tag = "step " + std::to_string(step) + " ";
    std::vector<Message> out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i < keep)
            out.push_back(msg("head " + std::to_string(i)));
        else if (i == keep)
            out.push_back(
                msg(tag + std::string(768 * 1024 + step % 997, static_cast<char>('a' + step % 26))));
        else
            out.push_back(msg(tag + std::string(2000 * i, 'z')));
    }
    return out;
}

// A child process syncs the rewrite lists one step after the other and reports each step once its sync
// has returned; it is killed at a random moment, often inside a write. Every replay must be the list of
// the last acknowledged step, or of the step whose sync the kill cut short.
TEST_F(SessionJournalTest, AKillDuringARewriteReplaysToOneAcknowledgedList) {
    std::mt19937 rng(20250611);
    fs::create_directories(dir());
    const fs::path path = dir() / "r.jsonl";
    std::uint64_t step = 0;  // the list the journal replays to
    std::uint64_t furthest = 0;
    for (int round = 0; round < 100; ++round) {
        int acks[2];
        ASSERT_EQ(::pipe(acks), 0);
        // The child below leaves only through _exit or the kill, so it never returns into the test
        // framework.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(acks[0]);
            auto j = SessionJournal::create(meta_for("r"), dir(), "r");
            // Starts after the list the file replays to, so the first sync of a round already
            // rewrites the existing end of the list.
            for (std::uint64_t next = step + 1;; ++next) {
                if (!j->sync_messages(rewrite_list(next)))
                    ::_exit(1);
                const std::string ack = "ACK " + std::to_string(next) + "\n";
                // Written directly to the pipe, with no buffer that the kill could take along.
                if (::write(acks[1], ack.data(), ack.size()) != static_cast<ssize_t>(ack.size()))
                    ::_exit(1);
            }
        }
        ::close(acks[1]);
        // The parent's copy of the writing end is closed above, so reading ends once the child is
        // gone. The wrapper closes the reading end, also when an assertion leaves the test early.
        const tolm::base::UniqueFd out(acks[0]);
        // At least one acknowledgement, so that a round normally gets a step further before the
        // kill.
        const std::size_t wait_acks = std::uniform_int_distribution<std::size_t>(1, 2)(rng);
        std::string seen;
        while (static_cast<std::size_t>(std::count(seen.begin(), seen.end(), '\n')) < wait_acks) {
            std::string more = read_line_from(out.get(), std::chrono::seconds(60));
            if (more.empty())
                break;
            seen += more;
        }
        ::usleep(std::uniform_int_distribution<useconds_t>(0, 2000)(rng));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child whose sync or acknowledgement failed exits by itself with 1; this tells that
        // apart from the kill.
        ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << ": the child stopped by itself";
        for (std::string more; !(more = read_line_from(out.get(), std::chrono::seconds(5))).empty();)
            seen += more;
        // Without an acknowledgement the list from the round before is still the one that must
        // replay.
        std::uint64_t acknowledged = step;
        if (const std::size_t at = seen.rfind("ACK "); at != std::string::npos)
            acknowledged = std::stoull(seen.substr(at + 4));

        const std::vector<Message> replayed = replay(path);
        if (replayed == rewrite_list(acknowledged)) {
            step = acknowledged;
        } else {
            // The only other result allowed is the complete list of the next step, whose write was
            // finished but not acknowledged. The sizes are compared first for a short message, and
            // the lists with ASSERT_TRUE, which does not print megabytes of text.
            ASSERT_EQ(replayed.size(), rewrite_list(acknowledged + 1).size())
                << "round " << round << " acknowledged " << acknowledged;
            ASSERT_TRUE(replayed == rewrite_list(acknowledged + 1))
                << "round " << round << " acknowledged " << acknowledged;
            step = acknowledged + 1;
        }
        furthest = std::max(furthest, step);
        // The journal only grows: it starts afresh past a megabyte and a half, to keep the rounds fast;
        // below that the next child opens it, cutting off what the kill left unfinished.
        std::error_code ec;
        // On failure file_size returns the largest value, which would pass the comparison, so the
        // error code is checked too.
        if (fs::file_size(path, ec) > 1536 * 1024 && !ec) {
            fs::remove(path);
            // Without a file the journal replays to the empty list, which is what step 0 stands
            // for.
            step = 0;
        }
    }
    // Uses the highest step reached, as `step` itself goes back to 0 whenever the file is removed.
    EXPECT_GT(furthest, 1u);
}

}  // namespace
}  // namespace ostrel::core
