// The system prompt of one turn, built from the turn's copy of the query configuration: the part that stays
// the same from turn to turn and the part that changes, each a text block of its own so that prompt-cache
// breakpoints can sit on the first.
#pragma once

#include <string>
#include <vector>

#include "engine/api/anthropic_wire.hpp"
#include "engine/core/system_prompt.hpp"
#include "engine/query/query.hpp"

namespace ostrel::query {

// The prompt builder's options as the turn's configuration gives them.
core::system_prompt::SystemPromptOptions prompt_options(const QueryConfig& turn);
// The text `assemble` makes of them, cut at the dynamic boundary into one or two blocks (static part first);
// empty parts are left out.
std::vector<api::anthropic::SystemBlock> build_system_prompt(
    const QueryConfig& turn,
    const core::system_prompt::PromptAssembler& assemble = core::system_prompt::build_system_prompt);
// The memory section a run starts with: the project's memory index when automatic memory is on and the
// configuration names a project directory, else the empty text.
std::string memory_content_for_config(const core::Config& config);
// The instructions of a run whose model manages executor sub-agents (opens with a line break).
std::string managed_agent_system_prompt(const core::ManagedAgentConfig& managed);
// Appended to the prompt of a turn that runs at ultracode effort: the operating procedure of that level.
const std::string& ultracode_system_prompt_addendum();
// The blocks' texts joined with blank lines (the provider route's plain form).
std::string system_prompt_text(const std::vector<api::anthropic::SystemBlock>& blocks);

}  // namespace ostrel::query
