// The session journal: one engine session kept durable as an append-only file of JSON lines
// ("{session}.jsonl" in the journal's directory) that replays to its message list and compactions. The
// journal holds one 64-bit fingerprint per journalled message instead of the messages, appends only what
// replay lacks (all lines of one call as one batch, in one write and one flush), and keeps other holders
// away with a non-blocking lock on "{session}.lock" for as long as it is open. Opening scans the file, skips
// unreadable lines (and the whole batch of one), cuts a torn last line or an unfinished last batch and
// replays the rest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "engine/core/session_journal_line.hpp"

namespace ostrel::core {

// ---- fingerprints and the difference of two lists ----

struct HistoryDiff {
    std::vector<Entry> entries;  // at most one truncate, then message entries pointing at the live list
    std::vector<std::uint64_t> hashes;  // the fingerprints of the live list
};

// The entries that bring a journal holding `journal` fingerprints up to `live`: a truncate to the common
// prefix when the journal holds more than that, then every live message after it.
HistoryDiff history_diff(const std::vector<std::uint64_t>& journal, const std::vector<const Message*>& live);

// ---- scan and replay ----

struct JournalScan {
    std::vector<std::pair<std::uint64_t, Entry>> entries;
    std::uint64_t valid_len = 0;  // just past the last line feed of the last whole line or batch
};

// Reads the whole file; a missing one is empty. Lines that do not decode are skipped (with a warning that
// never quotes them, none for blank lines), and so is the whole batch such a line belongs to, its head
// included (with a warning); a last line without its line feed is left out of the entries and out of
// valid_len, with a warning, and so is a batch whose lines do not all follow (entries are handed on once the
// last line of their batch is read). Journals written without batches read as before.
tolm::base::Result<JournalScan, std::error_code> scan_journal(const std::filesystem::path& path);
// The same scan handing each entry over as it is read, so that a replay holds one copy of the session.
tolm::base::Result<std::uint64_t, std::error_code> scan_journal_each(
    const std::filesystem::path& path, const std::function<void(std::uint64_t seq, Entry entry)>& each);

// Applies one entry to a session (never fails: lengths past the end change nothing).
void apply(ConversationSession& session, Entry entry);

// ---- the journal ----

class JournalError {
  public:
    enum class Kind : std::uint8_t { Io, Json, SessionLocked, InvalidId };

    static JournalError io(std::error_code ec) { return JournalError(Kind::Io, ec.message(), ec); }
    static JournalError json(std::string text) { return JournalError(Kind::Json, std::move(text), {}); }
    static JournalError session_locked(std::string session_id);
    static JournalError invalid_id(std::string_view session_id);

    Kind kind() const { return kind_; }
    bool is_session_locked() const { return kind_ == Kind::SessionLocked; }
    // SessionLocked: "session {id} is open in another ostrel process; changes made here are not saved".
    const std::string& message() const { return message_; }
    // `SessionLocked("id")` for the lock, the message otherwise.
    std::string debug() const;
    std::error_code io_code() const { return io_; }
    const std::string& session_id() const { return session_id_; }

  private:
    // The error slot of Result<void, JournalError> starts from this state; nothing else makes one.
    friend class tolm::base::Result<void, JournalError>;
    JournalError() = default;
    JournalError(Kind kind, std::string message, std::error_code io)
        : kind_(kind), message_(std::move(message)), io_(io) {}
    Kind kind_ = Kind::Io;
    std::string message_;
    std::error_code io_;
    std::string session_id_;
};

class SessionJournal {
  public:
    // A journal for `session_id` in `dir`, entered in the process's list of live journals. Nothing is
    // opened until the first call. `meta` heads the lines of a journal that holds none; `base_seq` is the
    // least sequence number the next line follows.
    static std::shared_ptr<SessionJournal> create(SessionMeta meta, std::filesystem::path dir,
                                                  std::string session_id, std::uint64_t base_seq = 0);
    // The live journal of that file in this process, if one still exists.
    static std::shared_ptr<SessionJournal> live(const std::filesystem::path& dir,
                                                std::string_view session_id);

    ~SessionJournal();
    SessionJournal(const SessionJournal&) = delete;
    SessionJournal& operator=(const SessionJournal&) = delete;

    // Makes the journal replay to exactly `messages`; on success every line needed is in the file and
    // flushed. Calls from several threads run one after the other.
    tolm::base::Result<void, JournalError> sync_messages(const std::vector<Message>& messages);
    // Records a compaction that apply_compaction has just filled: first whatever the journal lacks of the
    // list as it was before (the replaced messages, then the compacted list after its summary), then the
    // compaction, all in one write.
    tolm::base::Result<void, JournalError> record_compaction(const CompactionRecord& record,
                                                             const std::vector<Message>& compacted);

    std::filesystem::path journal_path() const;
    std::filesystem::path lock_path() const;

    struct OpenJournal;

  private:
    SessionJournal(SessionMeta meta, std::filesystem::path dir, std::string session_id,
                   std::uint64_t base_seq);
    tolm::base::Result<void, JournalError> ensure_open();
    tolm::base::Result<OpenJournal, JournalError> open_journal() const;
    tolm::base::Result<void, JournalError> write_entries(std::vector<Entry> entries);
    tolm::base::Result<void, JournalError> sync_locked(const std::vector<const Message*>& live);
    void close();

    const SessionMeta meta_;
    const std::filesystem::path dir_;
    const std::string session_id_;
    const std::uint64_t base_seq_;

    std::mutex mu_;
    std::unique_ptr<OpenJournal> open_;
    bool locked_elsewhere_ = false;
};

}  // namespace ostrel::core
