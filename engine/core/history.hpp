// The engine's record of one conversation (ConversationSession, with its labelled checkpoints) and of the
// compactions applied to it (CompactionRecord), their compact JSON form, and apply_compaction, which installs
// a compacted message list and keeps the messages it replaced. Plain data with one owner at a time. The
// readers here also serve the session journal's line reader, which holds entries as a JSON tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "base/time_nanos.hpp"
#include "engine/core/types.hpp"

namespace ostrel::core {

using Timestamp = tolm::base::UtcNanos;

enum class CompactionTrigger : std::uint8_t { Threshold, Overflow, Manual };
// "threshold", "overflow", "manual" (the JSON form) and "Threshold", ... (the display form).
std::string_view to_json_name(CompactionTrigger trigger);
std::string_view to_string(CompactionTrigger trigger);

struct CompactionRecord {
    Timestamp at;
    CompactionTrigger trigger = CompactionTrigger::Threshold;
    std::string summary_uuid;  // empty when the summary message has no uuid
    std::uint64_t messages_before = 0;
    std::uint64_t messages_after = 0;  // the summary message included
    std::uint64_t tokens_before = 0;
    std::uint64_t tokens_after = 0;
    bool summarised = false;
    std::vector<Message> replaced;  // written only when not empty
    bool operator==(const CompactionRecord&) const = default;
};

// How many old messages a compaction's summary took the place of: before + 1 - after, or 0.
std::uint64_t compaction_keep(const CompactionRecord& record);

// Swaps `compacted` into `messages` and keeps in record.replaced the first compaction_keep messages of the
// old list (all of it when shorter). Checks nothing.
void apply_compaction(std::vector<Message>& messages, std::vector<Message> compacted,
                      CompactionRecord& record);

struct SessionCheckpoint {
    std::uint64_t message_idx = 0;
    std::optional<std::string> label;
    Timestamp created_at;
    std::vector<Message> snapshot;
    bool operator==(const SessionCheckpoint&) const = default;
};

struct ConversationSession {
    std::string id;
    Timestamp created_at;
    Timestamp updated_at;
    std::vector<Message> messages;
    std::string model;
    std::optional<std::string> title;
    std::optional<std::string> working_dir;
    std::vector<std::string> tags;
    std::optional<std::string> branch_from;
    std::optional<std::uint64_t> branch_at_message;
    std::optional<std::string> remote_session_url;
    double total_cost = 0;
    std::uint64_t total_tokens = 0;
    std::vector<SessionCheckpoint> checkpoints;
    std::optional<std::string> parent_session_id;
    std::optional<std::uint64_t> fork_point_message_index;
    std::vector<CompactionRecord> compactions;
    std::uint64_t journal_seq = 0;

    // A fresh record: a new UUID v4, both times one reading of the clock, everything else empty or zero.
    static ConversationSession create(std::string model);
    bool operator==(const ConversationSession&) const = default;
};

// ---- compact JSON writers (fail only on a message that fails to write; the buffer is then unusable) ----

void write_timestamp(const Timestamp& t, std::string& out);
tolm::base::Result<void, JsonError> write_compact(const CompactionRecord& record, std::string& out);
tolm::base::Result<void, JsonError> write_compact(const SessionCheckpoint& checkpoint, std::string& out);
tolm::base::Result<void, JsonError> write_compact(const ConversationSession& session, std::string& out);

// ---- readers of a JSON tree (all or nothing) ----

tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, Timestamp& out);
// The same as a record field: timestamps are a base type, which argument-dependent lookup from the record
// kit would not find the reader of.
tolm::base::JsonFieldReader timestamp_field(Timestamp& t);
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, CompactionTrigger& out);
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, CompactionRecord& out);
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, SessionCheckpoint& out);
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, ConversationSession& out);
// One message, and a list of them ("a sequence" is expected of anything but an array).
tolm::base::JsonStatus read_message_node(const tolm::base::JsonNode& node, Message& out);
tolm::base::JsonStatus read_message_list(const tolm::base::JsonNode& node, std::vector<Message>& out);

}  // namespace ostrel::core
