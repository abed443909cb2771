// The command queue of a run: steering messages and notes that wait to enter the conversation between two
// turns. A queue is a shared handle (copies share one state under one mutex). It can be bound to one
// session's persisted soft interrupts in the engine home; a bound queue delivers only together with the
// session journal, so that an entry leaves the store only once the journal holds the message it became.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "engine/core/error.hpp"
#include "engine/core/soft_interrupt_store.hpp"
#include "engine/core/types.hpp"

namespace ostrel::core {
class SessionJournal;
}

namespace ostrel::query {

// What waits in the queue. Only Steering (a plain user message) and SystemNote (a user message
// "[System]: {text}") ever become messages or persisted entries; the other kinds are drained and dropped.
struct QueuedCommand {
    enum class Kind : std::uint8_t { Unused0, Unused1, Unused2, Steering, SystemNote, Unused5 };
    Kind kind = Kind::Steering;
    std::string text;
    bool operator==(const QueuedCommand&) const = default;
};

struct QueueEntry {
    QueuedCommand command;
    std::optional<core::PersistedSoftInterrupt> persisted;
    std::uint64_t order = 0;
    std::uint64_t seq = 0;
    std::uint8_t priority = 0;  // 0..3, higher first
};

// The message a command becomes, when it becomes one.
std::optional<core::Message> command_message(const QueuedCommand& command);
// The durable form of an entry under a fresh "steer-{uuid}" id, when its kind has one.
std::optional<core::PersistedSoftInterrupt> snapshot(const QueueEntry& entry, std::uint64_t seq,
                                                     std::uint8_t priority);

class CommandQueue {
  public:
    CommandQueue();

    bool is_empty() const;
    // Takes every entry in queue order. A bound queue gives nothing and keeps its entries (it must be
    // delivered with the journal).
    std::vector<QueuedCommand> drain();
    // Binds the queue to `session_id`'s store in the engine home, unless it is bound to that session
    // already (in whatever directory; the store is then not read again).
    tolm::base::Result<void, core::EngineError> enable_persistence(std::string_view session_id);
    // Binds the queue to a session's store in `dir`, taking in what the store holds. Moving away from
    // another session with entries waiting needs `allow_move` (their snapshots go back to the old store).
    tolm::base::Result<void, core::EngineError> bind_persistence(const std::filesystem::path& dir,
                                                                 std::string_view session_id,
                                                                 bool allow_move);

    // See deliver_command_queue.
    tolm::base::Result<std::vector<core::Message>, core::EngineError> deliver(
        std::vector<core::Message>& history, core::SessionJournal* journal);

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// The messages of the drained commands, in queue order.
std::vector<core::Message> drain_command_queue(CommandQueue& queue);

// Puts what the queue holds into the history: an unbound queue is drained; a bound one is first merged into
// its store, then its new messages (each under its store id, skipped when the history holds that id
// already) are appended and journalled, then its ids leave the store. On a journal failure the history is
// cut back and the entries stay. Gives the appended messages.
tolm::base::Result<std::vector<core::Message>, core::EngineError> deliver_command_queue(
    CommandQueue& queue, std::vector<core::Message>& history, core::SessionJournal* journal);

}  // namespace ostrel::query
