// The on-disk form of the engine's token files ("codex_tokens.json", "oauth_tokens.json"): their JSON text
// sealed with the token key (token_key.hpp) behind a short text header. Files written before sealing hold
// the plain JSON and are still read; every write seals, and fails when there is no key.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "engine/core/error.hpp"

namespace ostrel::core {

struct TokenFileText {
    std::string json;
    bool sealed = false;
};

// The JSON text; nothing when the file is missing or unreadable, and, with a warning that names only the
// path, when it is sealed but does not open (no key, another key, damaged).
std::optional<TokenFileText> read_token_file(const std::filesystem::path& path, std::string_view log_target);

// Creates the parent directory (mode 0700), seals `json` and replaces the file (mode 0600), holding the
// accounts lock while it writes.
tolm::base::Result<void, EngineError> write_token_file(const std::filesystem::path& path,
                                                       std::string_view json);

}  // namespace ostrel::core
