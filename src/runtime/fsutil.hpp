// The proxy-core runtime's file operations in its own error terms: atomic replacement of a file (creating its
// directory first), JSON state files, directories and permission bits, all over base/fs.hpp and reporting
// failures as RuntimeError; sha256_file is base's, with the plain system error.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/fs.hpp"
#include "base/result.hpp"
#include "src/runtime_error/error.hpp"

namespace tolm::runtime::fsutil {

namespace fs = std::filesystem;
using base::Result;

// Replaces `target` with `bytes` (base::write_file_atomic: the file is owner-only from the start and ends
// with mode 0600), creating its directory first.
Result<void, RuntimeError> write_atomic(const fs::path& target, std::string_view bytes);
// The same; kept as the name callers use for secrets and rendered configurations.
Result<void, RuntimeError> write_atomic_private(const fs::path& target, std::string_view bytes);

// Pretty JSON (two-space indent, no trailing newline) written with write_atomic. nlohmann::json writes its
// keys sorted; nlohmann::ordered_json keeps a record's declaration order.
Result<void, RuntimeError> write_atomic_json(const fs::path& target, const nlohmann::json& value);
Result<void, RuntimeError> write_atomic_json(const fs::path& target, const nlohmann::ordered_json& value);

// Reads and parses a JSON file; nothing when the file does not exist.
Result<std::optional<nlohmann::json>, RuntimeError> read_json(const fs::path& path);

// read_json, then converts the value into T (through nlohmann's from_json); a conversion failure is a parse
// error.
template <class T>
Result<std::optional<T>, RuntimeError> read_json_as(const fs::path& path) {
    auto value = read_json(path);
    if (!value)
        return base::err(std::move(value).error());
    if (!value->has_value())
        return std::optional<T>{};
    try {
        return std::optional<T>{(**value).template get<T>()};
    } catch (const nlohmann::json::exception& e) {
        return base::err(RuntimeError::state_file("parse " + path.string() + ": " + e.what()));
    }
}

Result<void, RuntimeError> ensure_dir(const fs::path& dir);
// ensure_dir, then mode 0700 on `dir` itself (not on the ancestors created on the way).
Result<void, RuntimeError> ensure_private_dir(const fs::path& dir);
Result<void, RuntimeError> set_private(const fs::path& file);
Result<void, RuntimeError> set_executable(const fs::path& file);
// Removes the tree below `dir` and `dir` itself; an absent directory is success.
Result<void, RuntimeError> remove_dir_if_exists(const fs::path& dir);

using base::sha256_file;

}  // namespace tolm::runtime::fsutil
