/*
 * Keeps a session's message list on disk by appending only the difference between what the file
 * replays to and the live list. sync_messages and record_compaction take mu_, open the journal if
 * needed, compare fingerprints against open_->hashes and pass the resulting entries to
 * write_entries as one batch. Opening takes the lock file, replays the file through
 * scan_journal_each and apply, and rebuilds the fingerprints from the result. When a write fails
 * the open state is discarded, so the next call starts again from what the file really holds. A
 * process-wide map with its own mutex finds live journals by path.
 */
#include "engine/core/session_journal.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "base/file_lock.hpp"
#include "base/fs.hpp"
#include "base/guard.hpp"
#include "base/json_redact.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/quote.hpp"
#include "base/write_all.hpp"
#include "engine/core/accounts.hpp"
#include "engine/core/base_names.hpp"

namespace ostrel::core {

using tolm::base::UniqueFd;

namespace {

constexpr std::string_view kSessionJournalLog = "ostrel_core::session_journal";

// Call it directly after the failing system call, because later calls may overwrite errno.
std::error_code last_error() {
    return {errno, std::generic_category()};
}

bool is_blank(std::string_view line) {
    return line.find_first_not_of(std::string_view(" \t\n\f\r")) == std::string_view::npos;
}

// The count of lines a line that no longer decodes opened, read from the end encode_line gives the head of a
// batch (`,"batch":N}`); 0 when it does not end so.
std::uint64_t batch_of_unreadable(std::string_view line) {
    constexpr std::string_view kKey = ",\"batch\":";
    if (!line.ends_with('}'))
        return 0;
    line.remove_suffix(1);
    // Finds the last character before the trailing number: for a line ending in ,"batch":3} it is
    // the colon, and the text up to it must end with the key.
    const std::size_t digits = line.find_last_not_of("0123456789");
    // The bound of 20 includes the non-digit, so at most 19 digits pass; the largest such number
    // still fits in 64 bits and the sum below cannot overflow.
    if (digits == std::string_view::npos || digits + 1 == line.size() || line.size() - digits > 20 ||
        !line.substr(0, digits + 1).ends_with(kKey))
        return 0;
    std::uint64_t n = 0;
    for (char c : line.substr(digits + 1))
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // A count of 1 is treated as no batch, as the scan does for lines that decode.
    return n > 1 ? n : 0;
}

// Flushes data and metadata to stable storage (the full flush of macOS; fsync here), retrying on a signal.
bool full_flush(int fd) {
    int rc = 0;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

}  // namespace

// ---- fingerprints ----

HistoryDiff history_diff(const std::vector<std::uint64_t>& journal, const std::vector<const Message*>& live) {
    HistoryDiff out;
    out.hashes.reserve(live.size());
    for (const Message* m : live)
        out.hashes.push_back(message_hash(*m));
    const std::size_t common = std::min(journal.size(), live.size());
    std::size_t p = 0;
    // Equal fingerprints are taken to mean equal messages; the contents themselves are not
    // compared.
    while (p < common && journal[p] == out.hashes[p])
        ++p;
    // With journal fingerprints a, b, c and live messages a, b, d, p stops at 2: the entries are a
    // truncate to 2 and then d. If the live list merely adds to the journal, no truncate is
    // written.
    if (p < journal.size())
        out.entries.push_back(Entry{Entry::Truncate{p}});
    // The slots refer to the caller's messages, so the entries must be encoded while the live list
    // still exists unchanged.
    for (std::size_t i = p; i < live.size(); ++i)
        out.entries.push_back(Entry{Entry::MessageEntry{MessageSlot::ref(*live[i])}});
    return out;
}

// ---- scan and replay ----

Result<std::uint64_t, std::error_code> scan_journal_each(
    const fs::path& path, const std::function<void(std::uint64_t, Entry)>& each) {
    auto bytes = tolm::base::read_file(path);
    if (!bytes) {
        // A journal that does not exist yet counts as an empty one, so a first opening takes the
        // same path as later ones.
        if (bytes.error() == std::errc::no_such_file_or_directory)
            return std::uint64_t{0};
        return err(bytes.error());
    }
    const std::string_view text = *bytes;
    std::size_t pos = 0;
    std::uint64_t valid_len = 0;
    // The entries of a batch wait until its last line is in: a batch takes effect whole or not at all, and
    // one with a line that does not decode (a blank one included) not at all.
    std::vector<std::pair<std::uint64_t, Entry>> batch;
    std::uint64_t batch_lines = 0;
    std::uint64_t batch_left = 0;
    std::size_t batch_start = 0;
    bool batch_broken = false;
    while (pos < text.size()) {
        const std::size_t lf = text.find('\n', pos);
        // Leaving the loop here keeps valid_len in front of the torn bytes, which lets the opening
        // code cut them off.
        if (lf == std::string_view::npos) {
            tolm::base::log::warn(kSessionJournalLog,
                                  "Ignoring the torn last line of a session journal path={} bytes={}",
                                  tolm::base::debug_quote(path.string()), text.size() - pos);
            break;
        }
        const std::string_view line = text.substr(pos, lf - pos);
        auto decoded = decode_line(line);
        // Only a line outside a batch can start one; a batch count on a line inside a running
        // batch is ignored. An unreadable head still has its count recovered, so the lines after
        // it are dropped with it instead of being replayed alone.
        if (batch_left == 0) {
            batch_lines = decoded ? (decoded->batch > 1 ? decoded->batch : 0) : batch_of_unreadable(line);
            batch_left = batch_lines;
            batch_start = pos;
            batch_broken = false;
        }
        if (decoded && batch_left > 0) {
            batch.emplace_back(decoded->seq, std::move(decoded->entry));
        } else if (decoded) {
            each(decoded->seq, std::move(decoded->entry));
        } else {
            // Outside a batch an unreadable line is merely skipped. Inside one it marks the batch
            // as broken, but counting goes on so that the scan finds the batch's end.
            batch_broken = batch_broken || batch_left > 0;
            if (!is_blank(line))
                tolm::base::log::warn(
                    kSessionJournalLog,
                    "Skipping an unreadable session journal line path={} offset={} error={}",
                    tolm::base::debug_quote(path.string()), pos,
                    tolm::base::json_error_without_input(decoded.error()));
        }
        pos = lf + 1;
        // A batch of 3 counts down 3, 2, 1: the first two lines continue here, and the third
        // reaches 0 and falls through to hand over or drop the whole batch. A line outside a batch
        // falls through at once with nothing waiting.
        if (batch_left > 0 && --batch_left > 0)
            continue;
        if (batch_broken)
            tolm::base::log::warn(
                kSessionJournalLog,
                "Dropping a session journal batch with an unreadable line path={} offset={} lines={}",
                tolm::base::debug_quote(path.string()), batch_start, batch_lines);
        else
            for (auto& [seq, entry] : batch)
                each(seq, std::move(entry));
        batch.clear();
        batch_broken = false;
        // Reached only at the end of a single line or a complete batch, so valid_len never points
        // into the middle of a batch. Skipped lines and dropped batches count as valid length and
        // stay in the file.
        valid_len = pos;
    }
    // If a head announces 3 lines and only 2 are whole, batch_left is 1 and the warning says 2 of
    // 3. The waiting entries are discarded and valid_len remains at the start of the batch.
    if (batch_left > 0)
        tolm::base::log::warn(
            kSessionJournalLog,
            "Ignoring the unfinished last batch of a session journal path={} lines={} of={}",
            tolm::base::debug_quote(path.string()), batch_lines - batch_left, batch_lines);
    return valid_len;
}

Result<JournalScan, std::error_code> scan_journal(const fs::path& path) {
    JournalScan scan;
    auto valid = scan_journal_each(
        path, [&scan](std::uint64_t seq, Entry entry) { scan.entries.emplace_back(seq, std::move(entry)); });
    if (!valid)
        return err(valid.error());
    scan.valid_len = *valid;
    return scan;
}

void apply(ConversationSession& session, Entry entry) {
    std::visit(
        [&session](auto&& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Entry::Meta>) {
                SessionMeta::apply(std::move(v.session), session);
            } else if constexpr (std::is_same_v<T, Entry::MessageEntry>) {
                session.messages.push_back(std::move(v.message).take());
            } else if constexpr (std::is_same_v<T, Entry::Truncate>) {
                if (v.len <= session.messages.size())
                    session.messages.resize(static_cast<std::size_t>(v.len));
            } else if constexpr (std::is_same_v<T, Entry::Compaction>) {
                // The summary replaces the first cut messages and the rest follow it. With six
                // messages and a cut of 4, the list becomes the summary plus the last two, and the
                // first four go into the record.
                std::vector<Message> old = std::move(session.messages);
                session.messages.clear();
                // Clamped to the list's size, so a record that claims more messages than exist
                // cannot move the iterators past the end.
                const std::size_t cut =
                    static_cast<std::size_t>(std::min<std::uint64_t>(compaction_keep(v.record), old.size()));
                session.messages.reserve(old.size() - cut + 1);
                session.messages.push_back(std::move(v.summary).take());
                std::move(old.begin() + static_cast<std::ptrdiff_t>(cut), old.end(),
                          std::back_inserter(session.messages));
                // Must come after the tail has been moved out: it drops the emptied tail slots and
                // leaves just the replaced messages.
                old.resize(cut);
                v.record.replaced = std::move(old);
                session.compactions.push_back(std::move(v.record));
            } else if constexpr (std::is_same_v<T, Entry::DropCompactions>) {
                if (v.keep <= session.compactions.size())
                    session.compactions.resize(static_cast<std::size_t>(v.keep));
            } else {
                // A null pointer leaves the session as it is; otherwise the whole session is
                // replaced, its compactions included.
                if (v.session)
                    session = std::move(*v.session);
            }
        },
        std::move(entry.value));
}

// ---- errors ----

JournalError JournalError::session_locked(std::string session_id) {
    JournalError e(
        Kind::SessionLocked,
        fmt::format("session {} is open in another ostrel process; changes made here are not saved",
                    session_id),
        {});
    // The id is moved only now because the message above is formatted from it.
    e.session_id_ = std::move(session_id);
    return e;
}

JournalError JournalError::invalid_id(std::string_view session_id) {
    JournalError e(Kind::InvalidId,
                   "invalid session id for session journal: " + tolm::base::debug_quote(session_id), {});
    e.session_id_ = std::string(session_id);
    return e;
}

std::string JournalError::debug() const {
    if (kind_ == Kind::SessionLocked)
        return "SessionLocked(" + tolm::base::debug_quote(session_id_) + ")";
    return message_;
}

// ---- the journal ----

struct SessionJournal::OpenJournal {
    // Fingerprints of the messages the file replays to, in order. They must change only after a
    // successful write, since the next difference is computed against them.
    std::vector<std::uint64_t> hashes;
    tolm::base::FileLock lock;
    // Highest sequence number in use; the next line gets the one after it.
    std::uint64_t last_seq = 0;
    UniqueFd file;
    // True until the first successful write when opening found no usable entry; that write then
    // adds the heading lines.
    bool fresh = false;
};

namespace {

struct LiveJournals {
    std::mutex mu;
    // Weak pointers, so the map does not keep a journal, and with it the file lock, alive.
    std::map<fs::path, std::weak_ptr<SessionJournal>> journals;
};

LiveJournals& live_journals() {
    static LiveJournals live;
    return live;
}

}  // namespace

SessionJournal::SessionJournal(SessionMeta meta, fs::path dir, std::string session_id, std::uint64_t base_seq)
    : meta_(std::move(meta)), dir_(std::move(dir)), session_id_(std::move(session_id)), base_seq_(base_seq) {}

std::shared_ptr<SessionJournal> SessionJournal::create(SessionMeta meta, fs::path dir, std::string session_id,
                                                       std::uint64_t base_seq) {
    // The constructor is private, so std::make_shared could not call it.
    std::shared_ptr<SessionJournal> journal(
        new SessionJournal(std::move(meta), std::move(dir), std::move(session_id), base_seq));
    auto& live = live_journals();
    std::lock_guard lock(live.mu);
    // A later journal for the same path takes over the entry of an earlier one.
    live.journals[journal->journal_path()] = journal;
    return journal;
}

std::shared_ptr<SessionJournal> SessionJournal::live(const fs::path& dir, std::string_view session_id) {
    auto& live = live_journals();
    std::lock_guard lock(live.mu);
    // The key has to be built exactly as journal_path builds it; paths compare by spelling, so
    // another spelling of the same directory is not found.
    auto it = live.journals.find(dir / (std::string(session_id) + ".jsonl"));
    return it == live.journals.end() ? nullptr : it->second.lock();
}

SessionJournal::~SessionJournal() {
    {
        auto& live = live_journals();
        std::lock_guard lock(live.mu);
        // This journal's own weak pointer has already expired here. Erasing by expiry and not by
        // path leaves a newer journal registered under the same path untouched.
        std::erase_if(live.journals, [](const auto& item) { return item.second.expired(); });
    }
    close();
}

fs::path SessionJournal::journal_path() const {
    return dir_ / (session_id_ + ".jsonl");
}

fs::path SessionJournal::lock_path() const {
    return dir_ / (session_id_ + ".lock");
}

Result<SessionJournal::OpenJournal, JournalError> SessionJournal::open_journal() const {
    // Checked before the id becomes part of any file name or a directory is created.
    if (!is_valid_file_id(session_id_))
        return err(JournalError::invalid_id(session_id_));
    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (ec)
        return err(JournalError::io(ec));
    set_user_only_dir_perms(dir_);

    OpenJournal open;
    auto lock = tolm::base::FileLock::acquire(lock_path(), tolm::base::FileLock::Wait::NoWait);
    if (!lock) {
        if (tolm::base::FileLock::is_held_elsewhere(lock.error()))
            return err(JournalError::session_locked(session_id_));
        return err(JournalError::io(lock.error()));
    }
    open.lock = std::move(*lock);

    // Replayed while the lock is held, so nobody writes between the scan, the replay and the cut.
    const fs::path path = journal_path();
    ConversationSession session = ConversationSession::create("");
    std::uint64_t counter = base_seq_;
    bool any = false;
    auto valid_len = scan_journal_each(path, [&](std::uint64_t seq, Entry entry) {
        any = true;
        // Numbering continues from the larger of base_seq_ and the highest number in the file:
        // with a base of 10 and a file ending at 7, the next line is 11.
        counter = std::max(counter, seq);
        apply(session, std::move(entry));
    });
    if (!valid_len)
        return err(JournalError::io(valid_len.error()));

    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // No file yet is fine, since the open below creates it.
        if (errno != ENOENT)
            return err(JournalError::io(last_error()));
    } else if (static_cast<std::uint64_t>(st.st_size) > *valid_len) {
        tolm::base::log::warn(kSessionJournalLog, "Cutting the torn last line of the session journal path={}",
                              tolm::base::debug_quote(path.string()));
        // The cut must precede appending, or the next line would be joined to the torn one, or its
        // lines would be counted into the unfinished batch.
        UniqueFd cut(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
        if (!cut || ::ftruncate(cut.get(), static_cast<off_t>(*valid_len)) != 0)
            return err(JournalError::io(last_error()));
    }

    open.file = UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!open.file)
        return err(JournalError::io(last_error()));
    set_user_only_perms(path);

    // Only the fingerprints outlive this call; the replayed session is dropped on return.
    open.hashes.reserve(session.messages.size());
    for (const auto& m : session.messages)
        open.hashes.push_back(message_hash(m));
    open.last_seq = counter;
    open.fresh = !any;
    return open;
}

Result<void, JournalError> SessionJournal::ensure_open() {
    // Once another holder has been seen, this object stays refused for its lifetime and does not
    // try the lock again. Other opening errors are not remembered, so the next call retries.
    if (locked_elsewhere_)
        return err(JournalError::session_locked(session_id_));
    if (open_)
        return {};
    auto opened = open_journal();
    if (!opened) {
        if (opened.error().is_session_locked())
            locked_elsewhere_ = true;
        return err(std::move(opened).error());
    }
    open_ = std::make_unique<OpenJournal>(std::move(*opened));
    return {};
}

void SessionJournal::close() {
    if (!open_)
        return;
    open_->lock.release();
    open_.reset();
}

Result<void, JournalError> SessionJournal::write_entries(std::vector<Entry> entries) {
    // Requires ensure_open to have succeeded and mu_ to be held.
    OpenJournal& j = *open_;
    // Inserting at the front twice puts the meta line first and the truncate second. The truncate
    // to 0 makes the messages that follow replay the same even onto a session that already has
    // some.
    if (j.fresh) {
        entries.insert(entries.begin(), Entry{Entry::Truncate{0}});
        entries.insert(entries.begin(), Entry{Entry::Meta{meta_}});
    }
    // Lines of one call go in as one batch (its size on the first line), so that a write cut short, say
    // a truncation whole and the message after it torn, is dropped whole on replay and cut off at opening.
    std::uint64_t counter = j.last_seq;
    std::string buffer;
    for (const Entry& entry : entries) {
        const std::uint64_t batch = counter == j.last_seq ? entries.size() : 0;
        if (auto w = encode_line(++counter, entry, buffer, batch); !w)
            return err(JournalError::json(w.error().message));
    }
    // Everything is encoded before the first byte is written, so an encoding error leaves the file
    // untouched.
    if (auto w = tolm::base::write_all(j.file.get(), buffer); !w)
        return err(JournalError::io(w.error()));
    if (!full_flush(j.file.get()))
        return err(JournalError::io(last_error()));
    // Flushing a new file does not by itself make its directory entry durable, so the directory is
    // flushed too.
    if (j.fresh) {
        UniqueFd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir || !full_flush(dir.get()))
            return err(JournalError::io(last_error()));
    }
    // Advanced only when all is flushed; on any earlier return the caller closes the journal and
    // the numbers are read again from the file.
    j.last_seq = counter;
    j.fresh = false;
    return {};
}

Result<void, JournalError> SessionJournal::sync_locked(const std::vector<const Message*>& live) {
    HistoryDiff diff = history_diff(open_->hashes, live);
    // Equal lists cause no write and no flush, not even the heading lines of a fresh journal.
    if (!diff.entries.empty()) {
        if (auto w = write_entries(std::move(diff.entries)); !w) {
            // The file may now hold all, part or none of the batch. Closing forces the next call
            // to rescan it, cut an incomplete tail and rebuild the fingerprints.
            close();
            return w;
        }
    }
    open_->hashes = std::move(diff.hashes);
    return {};
}

Result<void, JournalError> SessionJournal::sync_messages(const std::vector<Message>& messages) {
    std::lock_guard lock(mu_);
    if (auto r = ensure_open(); !r)
        return r;
    std::vector<const Message*> live;
    live.reserve(messages.size());
    for (const auto& m : messages)
        live.push_back(&m);
    return sync_locked(live);
}

Result<void, JournalError> SessionJournal::record_compaction(const CompactionRecord& record,
                                                             const std::vector<Message>& compacted) {
    // Delegates before mu_ is taken, because sync_messages locks it itself and std::mutex is not
    // recursive. The check also keeps the size minus one below from wrapping around.
    if (compacted.empty())
        return sync_messages({});
    // Rebuilds the list as it was before compaction. With five replaced messages and a compacted
    // list of summary, f and g, it holds seven: the five, then f and g.
    std::vector<const Message*> before;
    before.reserve(record.replaced.size() + compacted.size() - 1);
    for (const auto& m : record.replaced)
        before.push_back(&m);
    for (std::size_t i = 1; i < compacted.size(); ++i)
        before.push_back(&compacted[i]);

    std::lock_guard lock(mu_);
    if (auto r = ensure_open(); !r)
        return r;
    HistoryDiff diff = history_diff(open_->hashes, before);
    // The line carries the record without the replaced messages: replay takes them from the list.
    CompactionRecord head{record.at,
                          record.trigger,
                          record.summary_uuid,
                          record.messages_before,
                          record.messages_after,
                          record.tokens_before,
                          record.tokens_after,
                          record.summarised,
                          {}};
    // Comes last, because replay has to have the full earlier list in place before it can split it
    // at the cut.
    diff.entries.push_back(Entry{Entry::Compaction{std::move(head), MessageSlot::ref(compacted.front())}});
    if (auto w = write_entries(std::move(diff.entries)); !w) {
        close();
        return w;
    }
    // What replay makes of the list: the summary, then the pre-compaction list from the cut on.
    const std::size_t cut =
        static_cast<std::size_t>(std::min<std::uint64_t>(compaction_keep(record), diff.hashes.size()));
    std::vector<std::uint64_t> hashes;
    hashes.reserve(diff.hashes.size() - cut + 1);
    hashes.push_back(message_hash(compacted.front()));
    hashes.insert(hashes.end(), diff.hashes.begin() + static_cast<std::ptrdiff_t>(cut), diff.hashes.end());
    open_->hashes = std::move(hashes);
    return {};
}

}  // namespace ostrel::core
