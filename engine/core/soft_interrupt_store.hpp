// Persisted soft interrupts: the messages a user sent to a busy session, kept per session in
// {root}/pending-soft-interrupts/{session}.json until the session journal has recorded them, so that they
// survive a crash. A small durable list with a blocking cross-process lock ({session}.lock); it keeps
// entries in the order they were added and does not interpret them. Every change replaces the whole file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_lock.hpp"
#include "base/result.hpp"
#include "engine/core/error.hpp"

namespace ostrel::core {

struct PersistedSoftInterrupt {
    std::string id;  // unique within a session's list
    std::string content;
    std::uint64_t seq = 0;
    std::uint8_t priority = 0;
    bool operator==(const PersistedSoftInterrupt&) const = default;
};

// Errors are EngineError values: Io ("IO error: ..."), Json, or a plain message ("invalid session id for
// soft-interrupt store: {session}", "corrupt soft-interrupt store {path}: {error}", "soft-interrupt identity
// reused with different content").

// The list file's path; the session id must be non-empty, free of "/", "\", NUL and "..".
tolm::base::Result<std::filesystem::path, EngineError> path_for_session_in(const std::filesystem::path& root,
                                                                           std::string_view session);
// Takes the session's lock, waiting without a time limit; held until the guard goes.
tolm::base::Result<tolm::base::FileLock, EngineError> store_lock(const std::filesystem::path& root,
                                                                 std::string_view session);
// The session's list in file order (empty when there is no file). Takes no lock: writers replace the file
// by renaming, so a reader sees the old list or the new one.
tolm::base::Result<std::vector<PersistedSoftInterrupt>, EngineError> read_in(
    const std::filesystem::path& root, std::string_view session);
tolm::base::Result<std::vector<PersistedSoftInterrupt>, EngineError> load_in(
    const std::filesystem::path& root, std::string_view session);
// Under the lock: appends the entries whose id the list does not hold; an id held with other content fails
// and writes nothing.
tolm::base::Result<void, EngineError> merge_in(const std::filesystem::path& root, std::string_view session,
                                               const std::vector<PersistedSoftInterrupt>& entries);
// Under the lock: removes the entries with these ids.
tolm::base::Result<void, EngineError> remove_by_ids_in(const std::filesystem::path& root,
                                                       std::string_view session,
                                                       const std::vector<std::string>& ids);
// Replaces the list on disk (an empty list removes the file). Takes no lock.
tolm::base::Result<void, EngineError> write_in(const std::filesystem::path& root, std::string_view session,
                                               const std::vector<PersistedSoftInterrupt>& entries);

// The pretty JSON text of a list, as the file holds it.
std::string soft_interrupts_to_text(const std::vector<PersistedSoftInterrupt>& entries);

}  // namespace ostrel::core
