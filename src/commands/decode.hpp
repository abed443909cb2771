// The typed decoding of a command's arguments and the exact texts of its rejections. A decoded argument
// object holds the present arguments only (a missing or null optional one is left out), each of the JSON
// type its declared type promises, so handlers read it without further checks.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "src/commands/invocation.hpp"

namespace tolm::commands {

enum class ArgType { Text, U16, U32, I64, Bool, Texts, Any };

// The fixed set of words an argument takes. The words are the owning module's own list, and `refusal` runs
// that module's own check of a value (null: the argument is absent), answering the command error value the
// command is rejected with, or null for a value it takes. `retired` are words the owner refuses by name.
struct Words {
    std::string_view name;  // the set's name in the page's contract
    std::span<const std::string_view> values;
    nlohmann::json (*refusal)(const nlohmann::json* value);
    std::span<const std::string_view> retired = {};
};

struct ArgSpec {
    std::string_view key;
    ArgType type;
    bool required;
    const Words* words = nullptr;
};

// "invalid args `{key}` for command `{command}`: {reason}".
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);
// "command {command} missing required key {key}".
std::string missing_key_reason(std::string_view command, std::string_view key);
// "command {command} expected a value for key {key} but the IPC call used a bytes payload".
std::string bytes_payload_reason(std::string_view command, std::string_view key);

// Decodes `payload` against `specs` in order; the first failure is the rejection text. The arguments are
// moved out of the payload, not copied.
base::Result<nlohmann::json, std::string> decode_args(std::string_view command,
                                                      std::span<const ArgSpec> specs, Payload payload);

// Readers of a decoded argument object.
std::optional<std::string> opt_text(const nlohmann::json& args, std::string_view key);
// The text under `key`, or "".
std::string text(const nlohmann::json& args, std::string_view key);
std::optional<std::vector<std::string>> opt_texts(const nlohmann::json& args, std::string_view key);
std::optional<bool> opt_bool(const nlohmann::json& args, std::string_view key);
// The value under `key`, or null.
nlohmann::json opt_any(const nlohmann::json& args, std::string_view key);

}  // namespace tolm::commands
