/*
 * Derives a run's starting settings from the engine configuration and creates the channel on which
 * the run reports its events.
 */
#include "engine/query/query.hpp"

#include <limits>

#include "engine/api/output_limit.hpp"
#include "engine/core/output_styles.hpp"
#include "engine/core/prompt_types.hpp"
#include "engine/query/prompt.hpp"

namespace ostrel::query {

// Fields not assigned here, such as skills, instruction_files and permission_mode, keep their
// QueryConfig defaults until the caller fills them.
QueryConfig QueryConfig::from_config(const core::Config& config, const core::OutputStyleCatalog* styles) {
    QueryConfig q;
    q.model = config.effective_model();
    q.max_tokens = config.max_tokens.value_or(api::kDefaultMaxTokens);
    q.output_style = config.effective_output_style();
    q.output_style_prompt =
        config.resolve_output_style_prompt(styles ? *styles : core::output_styles::style_catalog());
    if (config.project_dir)
        q.working_directory = config.project_dir->string();
    q.memory_section = memory_content_for_config(config);
    q.managed_agents = config.managed_agents;
    q.effort = config.effective_effort_level();
    q.degradation_summary_enabled = config.degradation_summary_enabled.value_or(true);
    q.auto_compact = config.auto_compact;
    q.retry.base_delay = std::chrono::seconds(1);
    q.retry.max_delay = std::chrono::seconds(60);
    q.retry.backoff_multiplier = 2.0;
    // The default applies only when the setting is absent; an explicit 0 is kept as 0.
    q.retry.max_retries = config.max_retries.value_or(5);
    return q;
}

std::pair<QueryEventSender, QueryEventReceiver> query_event_channel() {
    // The largest possible capacity is what keeps senders from waiting; events a slow consumer has
    // not taken yet accumulate in memory.
    return tolm::base::channel<QueryEvent>(std::numeric_limits<std::size_t>::max());
}

}  // namespace ostrel::query
