/*
 * Keeps one JSON list file per session and changes it by reading, editing and replacing it under a
 * lock file. merge_in and remove_by_ids_in only supply the edit; change_locked takes the lock,
 * reads the list, applies the edit and hands the result to write_in. Reading takes no lock and
 * relies on the file being replaced as a whole. Invalid session ids are refused before any file is
 * touched, and errors are returned as values.
 */
#include "engine/core/soft_interrupt_store.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "base/fs.hpp"
#include "base/json_record.hpp"
#include "base/json_redact.hpp"
#include "base/paths.hpp"
#include "base/quote.hpp"
#include "base/utf8.hpp"
#include "engine/core/accounts.hpp"
#include "engine/core/base_names.hpp"
#include "engine/core/json_out.hpp"

namespace ostrel::core {

namespace {

fs::path store_dir(const fs::path& root) {
    return root / "pending-soft-interrupts";
}

}  // namespace

// Every field is required, so an entry that lacks one makes the list unreadable, which read_in
// reports as a corrupt store.
static JsonStatus json_read(const JsonNode& node, PersistedSoftInterrupt& e) {
    return JsonRecord("PersistedSoftInterrupt")
        .required("id", e.id)
        .required("content", e.content)
        .required("seq", e.seq)
        .required("priority", e.priority)
        .read(node);
}

// For session "s1" this gives pending-soft-interrupts/s1.json under the root. The id becomes a
// file name, so it is checked first; ".." is refused anywhere in it, even in "a..b".
Result<fs::path, EngineError> path_for_session_in(const fs::path& root, std::string_view session) {
    if (!is_valid_file_id(session) || session.find("..") != std::string_view::npos)
        return err(
            EngineError::other(fmt::format("invalid session id for soft-interrupt store: {}", session)));
    return store_dir(root) / (std::string(session) + ".json");
}

// The lock sits on a file of its own because the list file is replaced or removed by writes: a
// lock on it would stay with the old file while another process locked the new one.
Result<tolm::base::FileLock, EngineError> store_lock(const fs::path& root, std::string_view session) {
    auto path = path_for_session_in(root, session);
    if (!path)
        return err(std::move(path).error());
    std::error_code ec;
    // The directory has to exist before the lock file can be created in it. One that is already
    // there is no error.
    fs::create_directories(store_dir(root), ec);
    if (ec)
        return err(EngineError::io(ec));
    set_user_only_dir_perms(store_dir(root));
    // Only the last extension is exchanged, so "a.b.json" becomes "a.b.lock" and ids with dots
    // keep separate locks.
    auto lock = tolm::base::FileLock::acquire(fs::path(*path).replace_extension("lock"),
                                              tolm::base::FileLock::Wait::Block);
    if (!lock)
        return err(EngineError::io(lock.error()));
    return std::move(*lock);
}

Result<std::vector<PersistedSoftInterrupt>, EngineError> read_in(const fs::path& root,
                                                                 std::string_view session) {
    auto path = path_for_session_in(root, session);
    if (!path)
        return err(std::move(path).error());
    auto text = tolm::base::read_file(*path);
    if (!text) {
        // Only a missing file counts as an empty list. If other read errors did too, change_locked
        // would write back a list without the stored entries.
        if (text.error() == std::errc::no_such_file_or_directory)
            return std::vector<PersistedSoftInterrupt>{};
        return err(EngineError::io(text.error()));
    }
    if (!tolm::base::utf8::is_valid(*text))
        return err(EngineError::io(std::string("stream did not contain valid UTF-8")));
    // Text that does not parse fails the call, so change_locked stops before its write and the
    // file stays as it was.
    auto list = tolm::base::json_from_text<std::vector<PersistedSoftInterrupt>>(*text);
    if (!list)
        return err(EngineError::other(fmt::format("corrupt soft-interrupt store {}: {}", path->string(),
                                                  tolm::base::json_error_without_input(list.error()))));
    return std::move(*list);
}

Result<std::vector<PersistedSoftInterrupt>, EngineError> load_in(const fs::path& root,
                                                                 std::string_view session) {
    return read_in(root, session);
}

// The keys must match those json_read requires, or the store could not read its own files.
std::string soft_interrupts_to_text(const std::vector<PersistedSoftInterrupt>& entries) {
    PrettyWriter w;
    w.begin_array();
    for (const auto& e : entries) {
        w.begin_object();
        w.key("id");
        w.string(e.id);
        w.key("content");
        w.string(e.content);
        w.key("seq");
        w.u64(e.seq);
        w.key("priority");
        w.u64(e.priority);
        w.end_object();
    }
    w.end_array();
    return w.take();
}

// A caller that writes back a list it has read must hold the session's lock from before that read,
// as change_locked does.
Result<void, EngineError> write_in(const fs::path& root, std::string_view session,
                                   const std::vector<PersistedSoftInterrupt>& entries) {
    auto path = path_for_session_in(root, session);
    if (!path)
        return err(std::move(path).error());
    if (entries.empty()) {
        if (::unlink(path->c_str()) != 0) {
            // Nothing to remove counts as success, so clearing a list twice works.
            if (errno == ENOENT)
                return {};
            return err(EngineError::io(std::error_code(errno, std::generic_category())));
        }
        // Makes the removal itself durable. Without it a power failure could bring the file back,
        // and with it entries already removed.
        if (auto r = tolm::base::fsync_dir(store_dir(root)); !r)
            return err(EngineError::io(r.error()));
        return {};
    }
    if (auto w = tolm::base::write_file_atomic(*path, soft_interrupts_to_text(entries)); !w)
        return err(EngineError::io(w.error().code));
    return {};
}

namespace {

// Reads the list, changes it and writes it back, all under the session's lock.
Result<void, EngineError> change_locked(
    const fs::path& root, std::string_view session,
    const std::function<Result<void, EngineError>(std::vector<PersistedSoftInterrupt>&)>& change) {
    // The guard lives until the function returns, so it covers the write as well. Without it two
    // processes could read the same list, and the later write would drop the other's entries.
    auto lock = store_lock(root, session);
    if (!lock)
        return err(std::move(lock).error());
    auto list = read_in(root, session);
    if (!list)
        return err(std::move(list).error());
    // A failed edit returns before the write, so a half-edited list exists only in memory.
    if (auto r = change(*list); !r)
        return r;
    return write_in(root, session, *list);
}

}  // namespace

// Repeating a call is harmless: merging entries 2 and 3 into a list of 1 and 2 gives 1, 2, 3, and
// doing it again changes nothing.
Result<void, EngineError> merge_in(const fs::path& root, std::string_view session,
                                   const std::vector<PersistedSoftInterrupt>& entries) {
    return change_locked(
        root, session, [&](std::vector<PersistedSoftInterrupt>& list) -> Result<void, EngineError> {
            for (const auto& n : entries) {
                // Searches the growing list, so an id that occurs twice within `entries` is held
                // to the same rule: an equal copy is skipped, a different one fails the whole
                // merge.
                auto same =
                    std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.id == n.id; });
                if (same == list.end())
                    list.push_back(n);
                else if (!(*same == n))
                    return err(EngineError::other("soft-interrupt identity reused with different content"));
            }
            return {};
        });
}

Result<void, EngineError> remove_by_ids_in(const fs::path& root, std::string_view session,
                                           const std::vector<std::string>& ids) {
    return change_locked(
        root, session, [&](std::vector<PersistedSoftInterrupt>& list) -> Result<void, EngineError> {
            // Ids the list does not hold are ignored and the remaining entries keep their order.
            // When none remain, write_in removes the list file; the lock file stays.
            std::erase_if(
                list, [&](const auto& e) { return std::find(ids.begin(), ids.end(), e.id) != ids.end(); });
            return {};
        });
}

}  // namespace ostrel::core
