// Which of the two interface languages, Chinese ("zh") or English ("en"), the application speaks. The user's
// choice is the setting "app_language": "zh", "en" or "system"; "system" follows the language of the
// desktop, read once per process from LANGUAGE's first entry, then LC_ALL, LC_MESSAGES and LANG.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolm::i18n {

// Reads an environment variable; nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The system language tag ("zh_CN.UTF-8", "en-GB"), or the empty text when none could be read. Never fails.
std::string read_system_language_tag();
std::string read_system_language_tag(const EnvLookup& env);

// The tag read at the first call of the process, kept for its life.
const std::string& system_language_tag();

// "zh" when the tag's primary part (before the first "-", "_" or ".") is "zh" in any ASCII case, else "en".
std::string resolve_tag(std::string_view tag);
// A stored choice of exactly "zh" or "en" (after trimming) stands; anything else follows the tag.
std::string resolve_with_tag(std::string_view choice, std::string_view system_tag);

}  // namespace tolm::i18n
