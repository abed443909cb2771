#include "engine/query/query.hpp"

namespace ostrel::query {

QueryOutcome run_query_loop(const api::AnthropicClient&, std::vector<core::Message>&, const tools::ToolList&,
                            const tools::ToolContext&, const QueryConfig&, std::shared_ptr<core::CostTracker>,
                            std::optional<QueryEventSender>, tolm::base::CancellationToken,
                            std::shared_ptr<PendingMessages>) {
    return QueryOutcome{
        QueryOutcome::Error{core::EngineError::other("the conversation loop is not built yet")}};
}

}  // namespace ostrel::query
