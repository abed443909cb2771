// The command queue against the real soft-interrupt store and session journal in a temporary directory.
#include "engine/query/command_queue.hpp"

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "engine/core/session_journal.hpp"
#include "engine/core/soft_interrupt_store.hpp"
#include "testing/temp_home.hpp"

namespace ostrel::query {
namespace {

using core::PersistedSoftInterrupt;

// Uses session id "s1", the same one Store writes under, so the queue and the journal in a test
// belong to one session.
std::shared_ptr<core::SessionJournal> journal_in(const std::filesystem::path& dir) {
    core::SessionMeta meta;
    meta.id = "s1";
    meta.model = "m";
    return core::SessionJournal::create(meta, dir, "s1");
}

std::vector<std::string> texts(const std::vector<core::Message>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages)
        out.push_back(m.get_all_text());
    return out;
}

// Reaches the store's file without going through the queue, so a test can set up contents and
// check what a delivery left behind. The directory goes away with the object.
struct Store {
    tolm::testing::TempDir dir;
    // Writes the list as it stands (repeated ids too).
    void write(const std::vector<PersistedSoftInterrupt>& items) {
        // A failed ASSERT returns from write alone; the calling test is marked as failed but runs
        // on.
        ASSERT_TRUE(tolm::base::ensure_dir(dir.path() / "pending-soft-interrupts").ok());
        ASSERT_TRUE(core::write_in(dir.path(), "s1", items).ok());
    }
    std::vector<PersistedSoftInterrupt> read() {
        auto r = core::read_in(dir.path(), "s1");
        // EXPECT rather than ASSERT, because the ASSERT macros need a function that returns void.
        EXPECT_TRUE(r.ok());
        return r.ok() ? *r : std::vector<PersistedSoftInterrupt>{};
    }
};

TEST(CommandQueueTest, CommandsBecomeMessagesOnlyForSteeringAndNotes) {
    using K = QueuedCommand::Kind;
    EXPECT_EQ(command_message({K::Steering, "go left"})->get_all_text(), "go left");
    EXPECT_EQ(command_message({K::SystemNote, "x"})->get_all_text(), "[System]: x");
    for (K k : {K::Unused0, K::Unused1, K::Unused2, K::Unused5}) {
        EXPECT_FALSE(command_message({k, "t"}));
        // The same kinds must be refused in both forms; otherwise an entry could sit in the store
        // and never become a message.
        EXPECT_FALSE(snapshot(QueueEntry{{k, "t"}, {}, 0, 0, 0}, 1, 1));
    }
    const auto s = snapshot(QueueEntry{{K::SystemNote, "x"}, {}, 0, 0, 0}, 7, 2);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->id.starts_with("steer-"));
    // "steer-" has 6 characters and the textual uuid 36, which makes 42.
    EXPECT_EQ(s->id.size(), 6u + 36u);
    // The prefix is part of the stored content, which is what lets a note be loaded again as plain
    // steering.
    EXPECT_EQ(s->content, "[System]: x");
    // The entry itself holds seq 0 and priority 0; 7 and 2 come from the arguments, which snapshot
    // uses in place of the entry's own values.
    EXPECT_EQ(s->seq, 7u);
    EXPECT_EQ(s->priority, 2u);
}

TEST(CommandQueueTest, BoundQueueDeliversByPriorityThenSeqJournalsThenEmptiesTheStore) {
    Store store;
    // Priorities 1, 3, 3 (the second 3 with the smaller seq); the repeated id is taken once.
    store.write(
        {{"a", "low", 0, 1}, {"b", "high later", 5, 3}, {"c", "high first", 2, 3}, {"c", "again", 9, 0}});
    CommandQueue queue;
    ASSERT_TRUE(queue.bind_persistence(store.dir.path(), "s1", false).ok());
    EXPECT_FALSE(queue.is_empty());
    EXPECT_TRUE(queue.drain().empty());  // a bound queue is delivered with the journal only
    EXPECT_FALSE(queue.is_empty());

    tolm::testing::TempDir journal_dir;
    auto journal = journal_in(journal_dir.path());
    std::vector<core::Message> history{core::Message::user("hi")};
    // Without a journal the call fails before the store or the history is touched, so the delivery
    // that follows still finds all three entries.
    EXPECT_FALSE(deliver_command_queue(queue, history, nullptr).ok());

    auto delivered = deliver_command_queue(queue, history, journal.get());
    ASSERT_TRUE(delivered.ok()) << delivered.error().display();
    // "c" (priority 3, seq 2) comes before "b" (priority 3, seq 5), and "a" comes last with
    // priority 1 although its seq is 0. "again" is missing because its id was already taken.
    EXPECT_EQ(texts(*delivered), (std::vector<std::string>{"high first", "high later", "low"}));
    // The message carries its store id, by which a repeated delivery would recognise it.
    EXPECT_EQ(delivered->at(0).uuid, "c");
    // One message was there before and three were added.
    EXPECT_EQ(history.size(), 4u);
    EXPECT_TRUE(queue.is_empty());
    EXPECT_TRUE(store.read().empty());

    // The journal replays to the history with the delivered messages.
    const auto path = journal->journal_path();
    // The path is taken first because the pointer is null after this; the handle is given up
    // before the file is read back.
    journal.reset();
    core::ConversationSession replayed;
    ASSERT_TRUE(core::scan_journal_each(path, [&](std::uint64_t, core::Entry e) {
                    core::apply(replayed, std::move(e));
                }).ok());
    EXPECT_EQ(replayed.messages, history);
}

// Sets up the state left when a message reached the history but its entry was not yet removed from
// the store.
TEST(CommandQueueTest, AnEntryAlreadyInTheHistoryIsNotDeliveredAgainButLeavesTheStore) {
    Store store;
    store.write({{"a", "first", 0, 0}, {"b", "second", 1, 0}});
    CommandQueue queue;
    ASSERT_TRUE(queue.bind_persistence(store.dir.path(), "s1", false).ok());
    tolm::testing::TempDir journal_dir;
    auto journal = journal_in(journal_dir.path());
    auto earlier = core::Message::user("first");
    // The match is made on this uuid; equal text alone would not stop a second delivery.
    earlier.uuid = "a";
    std::vector<core::Message> history{earlier};
    auto delivered = deliver_command_queue(queue, history, journal.get());
    ASSERT_TRUE(delivered.ok());
    EXPECT_EQ(texts(*delivered), (std::vector<std::string>{"second"}));
    EXPECT_EQ(history.size(), 2u);
    // Both ids are gone, including "a", which produced no message this time.
    EXPECT_TRUE(store.read().empty());
}

TEST(CommandQueueTest, AJournalFailureLeavesTheHistoryAndTheStoreAsTheyWere) {
    Store store;
    store.write({{"a", "first", 0, 0}});
    CommandQueue queue;
    ASSERT_TRUE(queue.bind_persistence(store.dir.path(), "s1", false).ok());
    tolm::testing::TempDir journal_dir;
    // The journal's directory is a file: every write fails.
    ASSERT_TRUE(tolm::base::write_file_atomic(journal_dir.path() / "blocked", "x").ok());
    // Creating the journal still gives a usable pointer here; the failure shows when the delivery
    // syncs the messages.
    auto journal = journal_in(journal_dir.path() / "blocked");
    std::vector<core::Message> history{core::Message::user("hi")};
    auto delivered = deliver_command_queue(queue, history, journal.get());
    ASSERT_FALSE(delivered.ok());
    EXPECT_TRUE(delivered.error().display().starts_with("steering was not journaled: "))
        << delivered.error().display();
    // The appended message was cut off again, leaving "hi".
    EXPECT_EQ(history.size(), 1u);
    // Queue and store both keep the entry, so delivery can be tried again with a working journal.
    EXPECT_FALSE(queue.is_empty());
    EXPECT_EQ(store.read().size(), 1u);
}

TEST(CommandQueueTest, BindingRules) {
    Store store;
    {
        // An invalid priority names it and leaves the queue unbound.
        store.write({{"a", "ok", 0, 1}, {"b", "bad", 1, 4}});
        CommandQueue queue;
        auto r = queue.bind_persistence(store.dir.path(), "s1", false);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().display(), "invalid persisted steering priority 4");
        // Even the valid item "a" was not taken in: the bad priority of "b" ended the binding
        // before the queue's state was replaced.
        EXPECT_TRUE(queue.is_empty());
        EXPECT_TRUE(queue.drain().empty());
    }
    // Enabling binds to the session's store in the engine home, once.
    tolm::testing::ScopedEnv home("OSTREL_HOME", store.dir.path().c_str());
    store.write({{"a", "ok", 0, 1}});
    CommandQueue queue;
    ASSERT_TRUE(queue.enable_persistence("s1").ok());
    // Items written after binding are not picked up by enabling the same session again.
    store.write({{"a", "ok", 0, 1}, {"z", "later", 1, 1}});
    // Succeeds without reading the store, so "z" stays unknown to the queue and must not show up
    // in the delivery below.
    ASSERT_TRUE(queue.enable_persistence("s1").ok());
    tolm::testing::TempDir journal_dir;
    auto journal = journal_in(journal_dir.path());
    std::vector<core::Message> history;
    {
        // With entries waiting, another session is refused unless moving is allowed.
        auto r = queue.bind_persistence(store.dir.path(), "s2", false);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().display(),
                  "switch the steering queue before accepting input for another session");
    }
    // The refused move left the binding to "s1" and its entry in place, so this delivery works as
    // if the attempt had not been made.
    auto delivered = deliver_command_queue(queue, history, journal.get());
    ASSERT_TRUE(delivered.ok());
    EXPECT_EQ(texts(*delivered), (std::vector<std::string>{"ok"}));
    EXPECT_EQ(store.read().size(), 1u);  // "z" waits for the next binding
}

}  // namespace
}  // namespace ostrel::query
