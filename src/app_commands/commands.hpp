// The bodies of the UI commands of the shell's own area (interface language, platform name, log folder,
// external links) and the helpers they share with the other command bodies: the newest log file, revealing a
// file and the allow-list of external links. Every body answers a JSON value or a command error object; none
// throws.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "src/app_commands/errors.hpp"

namespace tolm::app_commands::commands {

inline constexpr const char* kTarget = "tolm_lib::agent::commands";
// A command's answer: the value, or the command error value it is rejected with
// (src/app_commands/errors.hpp).
using errors::CommandResult;

// The newest regular file of `dir` (links followed) by modification time, whatever its name; on a tie the
// one met later in the listing. Nothing when the directory cannot be read or holds no regular file.
std::optional<std::filesystem::path> latest_log_file(const std::filesystem::path& dir);
// Runs `open -R PATH` and waits. Errors: "启动文件管理器失败：{}" (it did not start), "文件管理器返回 {}"
// (another exit status than 0).
base::Result<void, std::string> reveal_in_file_manager(const std::filesystem::path& path);
// Whether the application may open `url` in the browser: it is written in its canonical form (or that
// form without trailing "/"), and the canonical form lies under an entry of the allow-list.
bool external_url_allowed(std::string_view url);
// The origin of the AI vendor's key page, a build setting shared with the front end ("https://host").
std::string_view deepseek_platform_origin();

// The interface languages the user can choose.
inline constexpr std::array<std::string_view, 3> kLanguages{"zh", "en", "system"};
// The language app_language_set stores for its "language" argument: a word of kLanguages with blanks
// around it dropped; nothing for anything else (INVALID_ARGUMENT "invalid_language" as language_refusal).
std::optional<std::string> chosen_language(const nlohmann::json& value);
nlohmann::json language_refusal();

// ---- Command bodies

CommandResult app_language_get();
// args {"language": "zh" | "en" | "system"} (blanks around it are dropped).
CommandResult app_language_set(const nlohmann::json& args);
// "linux".
CommandResult os_platform();
// Reveals the newest file of `log_dir` (by default the "logs" folder of the data directory): {"path"}.
CommandResult open_log_dir(const std::optional<std::filesystem::path>& log_dir = std::nullopt);
// Opens an allowed URL in the default browser: {"opened": true}.
CommandResult open_external(const std::string& url);

}  // namespace tolm::app_commands::commands
