/*
 * Turns waiting commands into conversation messages and keeps a bound queue in step with one
 * session's store on disk. Copies of a queue reach the same State, whose mutex guards the entries,
 * the binding and the counters. Binding reads the store, works out the new entry list in local
 * variables and replaces the state last. Delivery runs in a fixed order: merge into the store,
 * append to the history, journal, remove from the store, clear the entries. An interruption
 * between two steps can therefore leave an entry recorded twice, and the shared id lets the next
 * delivery recognise it.
 */
#include "engine/query/command_queue.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "base/ids.hpp"
#include "base/log.hpp"
#include "engine/core/session_journal.hpp"
#include "engine/core/settings.hpp"

namespace ostrel::query {

namespace {

using core::EngineError;
using core::Message;
using core::PersistedSoftInterrupt;
namespace log = tolm::base::log;

// Queue order: higher priority first, then the smaller store sequence, then the order of arrival.
bool goes_before(const QueueEntry& a, const QueueEntry& b) {
    // Priority outweighs age: an entry with priority 3 and seq 5 goes before one with priority 1
    // and seq 0.
    if (a.priority != b.priority)
        return a.priority > b.priority;
    if (a.seq != b.seq)
        return a.seq < b.seq;
    return a.order < b.order;
}

// Both command_message and snapshot take their text from here, so the message sent now and the
// content stored for later agree, "[System]: " prefix included. A kind without text gets neither
// form.
std::optional<std::string> message_text(const QueuedCommand& command) {
    switch (command.kind) {
        case QueuedCommand::Kind::Steering:
            return command.text;
        case QueuedCommand::Kind::SystemNote:
            return "[System]: " + command.text;
        default:
            return std::nullopt;
    }
}

}  // namespace

struct CommandQueue::State {
    struct Binding {
        std::filesystem::path dir;
        std::string session_id;
    };

    mutable std::mutex mu;
    std::vector<QueueEntry> entries;  // kept in queue order
    std::optional<Binding> binding;
    std::uint64_t next_order = 0;
    std::uint64_t next_seq = 0;

    void sort() { std::stable_sort(entries.begin(), entries.end(), goes_before); }
    // Takes no lock itself, so the caller must hold mu. Entries without a stored form are passed
    // over, and the result may be shorter than entries.
    std::vector<PersistedSoftInterrupt> snapshots() const {
        std::vector<PersistedSoftInterrupt> out;
        for (const auto& e : entries)
            if (e.persisted)
                out.push_back(*e.persisted);
        return out;
    }
};

std::optional<Message> command_message(const QueuedCommand& command) {
    auto text = message_text(command);
    if (!text)
        return std::nullopt;
    return Message::user(std::move(*text));
}

std::optional<PersistedSoftInterrupt> snapshot(const QueueEntry& entry, std::uint64_t seq,
                                               std::uint8_t priority) {
    auto text = message_text(entry.command);
    if (!text)
        return std::nullopt;
    return PersistedSoftInterrupt{"steer-" + tolm::base::uuid_v4(), std::move(*text), seq, priority};
}

CommandQueue::CommandQueue() : state_(std::make_shared<State>()) {}

// A bound queue can report entries here while drain gives nothing, so a loop that drains until
// this turns true would not end.
bool CommandQueue::is_empty() const {
    std::lock_guard lock(state_->mu);
    return state_->entries.empty();
}

std::vector<QueuedCommand> CommandQueue::drain() {
    std::lock_guard lock(state_->mu);
    if (state_->binding) {
        log::warn("ostrel_query", "Durable steering requires journal-backed delivery");
        return {};
    }
    std::vector<QueuedCommand> out;
    // The commands are moved out, which leaves hollow entries behind until the clear below; both
    // happen under the one lock.
    for (auto& e : state_->entries)
        out.push_back(std::move(e.command));
    state_->entries.clear();
    return out;
}

tolm::base::Result<void, EngineError> CommandQueue::enable_persistence(std::string_view session_id) {
    {
        // The inner scope releases the mutex before bind_persistence locks it again; std::mutex is
        // not recursive, so holding it across that call would hang.
        std::lock_guard lock(state_->mu);
        if (state_->binding && state_->binding->session_id == session_id)
            return {};
    }
    return bind_persistence(core::Settings::config_dir(), session_id, false);
}

tolm::base::Result<void, EngineError> CommandQueue::bind_persistence(const std::filesystem::path& dir,
                                                                     std::string_view session_id,
                                                                     bool allow_move) {
    State& s = *state_;
    std::lock_guard lock(s.mu);
    bool moved = false;
    if (s.binding) {
        if (s.binding->session_id == session_id && s.binding->dir == dir)
            return {};
        // Set even when nothing is waiting. It tells the code below that the current entries
        // belong to the old session and must not be carried into the new one.
        moved = true;
        if (!s.entries.empty()) {
            if (!allow_move)
                return tolm::base::err(EngineError::other(
                    "switch the steering queue before accepting input for another session"));
            // The old store gets its entries back before the new one is read. If this fails, the
            // queue stays bound where it was, entries included.
            if (auto r = core::merge_in(s.binding->dir, s.binding->session_id, s.snapshots()); !r)
                return tolm::base::err(std::move(r.error()));
        }
    }

    auto loaded = core::load_in(dir, session_id);
    if (!loaded)
        return tolm::base::err(std::move(loaded.error()));
    // New numbers start after the greatest stored one, so what was already on disk keeps its place
    // within a priority. Stored seqs 0 and 5 give 6; an empty store gives 0.
    std::uint64_t next_seq = 0;
    if (!loaded->empty()) {
        std::uint64_t greatest = 0;
        for (const auto& item : *loaded)
            greatest = std::max(greatest, item.seq);
        // Stays at the maximum instead of wrapping to 0, which would put new entries ahead of
        // older ones.
        next_seq = greatest == std::numeric_limits<std::uint64_t>::max() ? greatest : greatest + 1;
    }

    std::vector<QueueEntry> entries;
    std::vector<PersistedSoftInterrupt> to_merge;
    std::set<std::string> taken;
    // On a first binding the entries gathered so far join the session. They are renumbered in
    // their old seq order, with ties left as they stood, and receive fresh store ids.
    if (!moved) {
        entries = s.entries;
        std::stable_sort(entries.begin(), entries.end(),
                         [](const QueueEntry& a, const QueueEntry& b) { return a.seq < b.seq; });
        for (auto& e : entries) {
            e.seq = next_seq;
            if (next_seq != std::numeric_limits<std::uint64_t>::max())
                ++next_seq;
            e.persisted = snapshot(e, e.seq, e.priority);
            if (e.persisted) {
                taken.insert(e.persisted->id);
                to_merge.push_back(*e.persisted);
            }
        }
    }
    std::uint64_t next_order = s.next_order;
    for (auto& item : *loaded) {
        // The first item with an id wins; later ones with the same id are skipped before their
        // priority is looked at.
        if (!taken.insert(item.id).second)
            continue;
        // Refusing here is harmless to the queue, because entries and counters so far exist in
        // locals alone.
        if (item.priority > 3)
            return tolm::base::err(
                EngineError::other("invalid persisted steering priority " + std::to_string(item.priority)));
        QueueEntry e;
        // A stored note comes back as Steering because its content already holds the "[System]: "
        // prefix; as SystemNote it would get the prefix twice.
        e.command = QueuedCommand{QueuedCommand::Kind::Steering, item.content};
        e.seq = item.seq;
        e.priority = item.priority;
        e.order = next_order++;
        e.persisted = std::move(item);
        entries.push_back(std::move(e));
    }
    // The store is written before the state changes, so a failed write leaves the queue with its
    // former entries and binding.
    if (auto r = core::merge_in(dir, session_id, to_merge); !r)
        return tolm::base::err(std::move(r.error()));

    s.entries = std::move(entries);
    s.sort();
    s.next_order = next_order;
    s.next_seq = next_seq;
    s.binding = State::Binding{dir, std::string(session_id)};
    return {};
}

tolm::base::Result<std::vector<Message>, EngineError> CommandQueue::deliver(std::vector<Message>& history,
                                                                            core::SessionJournal* journal) {
    State& s = *state_;
    {
        std::unique_lock lock(s.mu);
        if (!s.binding) {
            // drain_command_queue locks the same mutex through drain, so it has to be released
            // first.
            lock.unlock();
            auto delivered = drain_command_queue(*this);
            history.insert(history.end(), delivered.begin(), delivered.end());
            return delivered;
        }
        if (!journal)
            return tolm::base::err(EngineError::other("durable steering requires a session journal"));

        const auto merged = s.snapshots();
        if (auto r = core::merge_in(s.binding->dir, s.binding->session_id, merged); !r)
            return tolm::base::err(std::move(r.error()));

        // Delivered messages carry their store id as uuid. An id found here belongs to an entry
        // that an earlier delivery already put into the history.
        std::set<std::string> present;
        for (const auto& m : history)
            if (m.uuid)
                present.insert(*m.uuid);
        std::vector<Message> delivered;
        for (const auto& e : s.entries) {
            auto message = command_message(e.command);
            if (!message)
                continue;
            if (e.persisted) {
                if (present.count(e.persisted->id))
                    continue;
                message->uuid = e.persisted->id;
            }
            delivered.push_back(std::move(*message));
        }

        const std::size_t before = history.size();
        history.insert(history.end(), delivered.begin(), delivered.end());
        if (auto r = journal->sync_messages(history); !r) {
            // Cuts off exactly the messages appended above, so a later attempt starts from the
            // same history.
            history.resize(before);
            return tolm::base::err(EngineError::other("steering was not journaled: " + r.error().message()));
        }
        std::vector<std::string> ids;
        // The ids come from the merged snapshots, not from delivered, so entries skipped as
        // already present leave the store too.
        for (const auto& p : merged)
            ids.push_back(p.id);
        // If the removal fails, the messages stay in the history and the entries in the queue; the
        // next delivery skips them by id and tries the removal again.
        if (auto r = core::remove_by_ids_in(s.binding->dir, s.binding->session_id, ids); !r)
            return tolm::base::err(std::move(r.error()));
        s.entries.clear();
        return delivered;
    }
}

std::vector<Message> drain_command_queue(CommandQueue& queue) {
    std::vector<Message> out;
    for (const auto& command : queue.drain())
        if (auto m = command_message(command))
            out.push_back(std::move(*m));
    return out;
}

tolm::base::Result<std::vector<Message>, EngineError> deliver_command_queue(CommandQueue& queue,
                                                                            std::vector<Message>& history,
                                                                            core::SessionJournal* journal) {
    return queue.deliver(history, journal);
}

}  // namespace ostrel::query
