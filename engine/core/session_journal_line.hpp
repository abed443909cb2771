// One line of a session journal: {"seq":N,"entry":{...}} and a line feed, where the entry is one of six
// changes to a conversation (metadata, a message, a truncation, a compaction, a cut of the compaction list, a
// whole checkpoint). The first line of several written together also carries "batch": how many lines,
// itself included, take effect only together. Entries built for writing may point at messages the session
// owns instead of copying them; entries read from a line own everything. Nothing here touches files.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "engine/core/history.hpp"
#include "engine/core/json_doc.hpp"

namespace ostrel::core {

// The descriptive fields of a ConversationSession: all but its messages, checkpoints, compactions and
// journal position.
struct SessionMeta {
    std::string id;
    Timestamp created_at;
    Timestamp updated_at;
    std::string model;
    std::optional<std::string> title;
    std::optional<std::string> working_dir;
    std::vector<std::string> tags;
    std::optional<std::string> branch_from;
    std::optional<std::uint64_t> branch_at_message;
    std::optional<std::string> remote_session_url;
    double total_cost = 0;
    std::uint64_t total_tokens = 0;
    std::optional<std::string> parent_session_id;
    std::optional<std::uint64_t> fork_point_message_index;

    static SessionMeta of(const ConversationSession& session);
    // Overwrites the fourteen fields of `session`, absent values included.
    static void apply(SessionMeta meta, ConversationSession& session);
    bool operator==(const SessionMeta&) const = default;
};

// A message an entry either points at (while writing) or owns (after reading).
class MessageSlot {
  public:
    MessageSlot() : value_(Message{}) {}
    static MessageSlot ref(const Message& m) { return MessageSlot(&m); }
    static MessageSlot own(Message m) { return MessageSlot(std::move(m)); }
    const Message& get() const;
    bool owned() const { return value_.index() == 1; }
    // The message: moved out when owned, copied when only pointed at.
    Message take() &&;

  private:
    explicit MessageSlot(const Message* m) : value_(m) {}
    explicit MessageSlot(Message m) : value_(std::move(m)) {}
    std::variant<const Message*, Message> value_;
};

struct Entry {
    struct Meta {
        SessionMeta session;
    };
    struct MessageEntry {
        MessageSlot message;
    };
    struct Truncate {
        std::uint64_t len = 0;
    };
    struct Compaction {
        CompactionRecord record;  // written without "replaced"
        MessageSlot summary;
    };
    struct DropCompactions {
        std::uint64_t keep = 0;
    };
    struct Checkpoint {
        std::unique_ptr<ConversationSession> session;
    };
    std::variant<Meta, MessageEntry, Truncate, Compaction, DropCompactions, Checkpoint> value;

    // "meta", "message", "truncate", "compaction", "drop_compactions", "checkpoint".
    std::string_view tag() const;
};

struct JournalLine {
    std::uint64_t seq = 0;
    Entry entry;
    // The number of lines of the batch this line opens; 0 (not written) for a line that stands alone.
    std::uint64_t batch = 0;
};

// How deep a line's arrays and objects may nest, the line itself included. A line holds a message at most
// nine levels down (a checkpoint's session, its compaction records, their replaced messages, their blocks),
// so every tool input the engine's readers take (kMaxJsonDepth levels) fits, with room for tool results that
// hold blocks of their own.
inline constexpr std::uint32_t kJournalLineDepth = kMaxJsonDepth + 16;

// Appends the compact line and its line feed, with "batch" when `batch` is above 1. Fails on a message that
// fails to write, and on a line that would nest deeper than kJournalLineDepth (which decode_line could not
// read back); `out` is then as it was.
tolm::base::Result<void, JsonError> encode_line(std::uint64_t seq, const Entry& entry, std::string& out,
                                                std::uint64_t batch = 0);
// Reads one line (without its line feed). Errors carry the reader's text and position.
tolm::base::Result<JournalLine, tolm::base::JsonError> decode_line(std::string_view line);

}  // namespace ostrel::core
