// One masker for the texts the engine puts into its log lines (commands, injected messages). The application
// installs its own log masker at start-up; until one is installed a text is reduced to its program word and
// its length, which cannot carry a secret.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace ostrel::core {

using LogMasker = std::function<std::string(std::string_view)>;
// Installs the masker (nullptr puts the reduction back).
void set_log_masker(LogMasker masker);

// The text as it may appear in a log line.
std::string mask_for_log(std::string_view text);

}  // namespace ostrel::core
