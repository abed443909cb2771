// Where the loop's history meets the session store: writing the steps of a run to the session journal and
// installing a compaction (the new list, its record in the journal, the status line and the Compacted event).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/types.hpp"
#include "engine/query/compaction.hpp"
#include "engine/query/query.hpp"

namespace ostrel::query {

// What a compaction did, for its record.
struct CompactionFacts {
    enum class Trigger : std::uint8_t { Threshold, Overflow };
    Trigger trigger = Trigger::Threshold;
    std::string summary_uuid;  // empty when the summary message has none
    std::uint64_t messages_before = 0;
    std::uint64_t messages_after = 0;
    std::uint64_t tokens_before = 0;
    std::uint64_t tokens_after = 0;
    bool summarised = false;
};

// Installs `compacted` in place of the conversation and reports it ("Context compacted: ~{} → ~{} tokens.",
// or "Context trimmed without summary: ..." when nothing was summarised).
void install_compaction(std::vector<core::Message>& conversation, std::vector<core::Message> compacted,
                        const CompactionFacts& facts, CompactionSinks& sinks);

}  // namespace ostrel::query
