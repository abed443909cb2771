// The session store (its journal and compaction record) is not on main yet: until it is, the steps of a run
// are not journalled and a compaction is reported by its status line only. Wiring the store replaces this
// file: persist_step calls SessionJournal::sync_messages (logging "Session journal write failed" on an
// error), and install_compaction fills a CompactionRecord, installs it with core::apply_compaction, records
// it with SessionJournal::record_compaction ("Session journal: compaction not recorded" on an error) and
// sends it as the Compacted event after the status line.
#include "engine/query/journal_steps.hpp"

#include <mutex>

#include "base/log.hpp"
#include "engine/query/stream_map.hpp"

namespace ostrel::query {

void install_compaction(std::vector<core::Message>& conversation, std::vector<core::Message> compacted,
                        const CompactionFacts& facts, CompactionSinks& sinks) {
    conversation = std::move(compacted);
    send_event(sinks.events,
               QueryEvent::Status{(facts.summarised ? std::string("Context compacted")
                                                    : std::string("Context trimmed without summary")) +
                                  ": ~" + std::to_string(facts.tokens_before) + " → ~" +
                                  std::to_string(facts.tokens_after) + " tokens."});
}

void persist_step(const QueryConfig& config, const std::vector<core::Message>&) {
    if (!config.session_journal)
        return;
    static std::once_flag warned;
    std::call_once(warned, [] {
        tolm::base::log::warn("ostrel_query",
                              "Session journal given but not wired in this build; steps are not journalled");
    });
}

}  // namespace ostrel::query
