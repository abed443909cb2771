/*
 * Puts the base file operations behind calls that fail with a RuntimeError naming the path
 * concerned. The plain and JSON writers all end in write_impl, which prepares the parent directory
 * before it hands the bytes to the atomic replacement. Reading treats an absent file as an empty
 * result, and the directory and mode helpers translate a single base call or chain two. No state
 * is kept between calls.
 */
#include "src/runtime/fsutil.hpp"

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/json.hpp"

namespace tolm::runtime::fsutil {
namespace {

// Checks the parent and creates it; the runtime's state files may be written before their directory exists.
Result<void, RuntimeError> prepare(const fs::path& target) {
    // An empty path or a bare root such as "/" names no file that could be replaced, so it is
    // refused before the disk is touched.
    if (target.empty() || target == target.root_path()) {
        return base::err(RuntimeError::state_file(target.string() + " has no parent"));
    }
    // A bare name such as "state.json" has an empty parent; it lies in the working directory and
    // there is nothing to create.
    fs::path parent = target.parent_path();
    if (!parent.empty()) {
        if (auto made = base::ensure_dir(parent); !made)
            return base::err(RuntimeError::io_error(parent, made.error()));
    }
    return {};
}

Result<void, RuntimeError> write_impl(const fs::path& target, std::string_view bytes) {
    if (auto ready = prepare(target); !ready)
        return ready;
    // Reports the path carried by the base error instead of assuming that the failure concerns
    // `target`.
    if (auto written = base::write_file_atomic(target, bytes); !written)
        return base::err(RuntimeError::io_error(written.error().path, written.error().code));
    return {};
}

template <class J>
Result<void, RuntimeError> write_json_impl(const fs::path& target, const J& value) {
    std::string text;
    // nlohmann's dump throws on strings that are not valid UTF-8. Catching it here keeps
    // exceptions away from callers, and since nothing has been written yet an existing file stays
    // as it was.
    try {
        text = value.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return base::err(
            RuntimeError::state_file(fmt::format("serialize {}: {}", target.string(), e.what())));
    }
    return write_atomic(target, text);
}

Result<void, RuntimeError> set_mode(const fs::path& p, unsigned mode) {
    if (auto set = base::set_mode(p, mode); !set)
        return base::err(RuntimeError::io_error(p, set.error()));
    return {};
}

}  // namespace

Result<void, RuntimeError> write_atomic(const fs::path& target, std::string_view bytes) {
    return write_impl(target, bytes);
}

Result<void, RuntimeError> write_atomic_private(const fs::path& target, std::string_view bytes) {
    return write_impl(target, bytes);
}

Result<void, RuntimeError> write_atomic_json(const fs::path& target, const nlohmann::json& value) {
    return write_json_impl(target, value);
}

Result<void, RuntimeError> write_atomic_json(const fs::path& target, const nlohmann::ordered_json& value) {
    return write_json_impl(target, value);
}

Result<std::optional<nlohmann::json>, RuntimeError> read_json(const fs::path& path) {
    auto read = base::read_file(path);
    if (!read) {
        // Only absence counts as "no value". A file that exists but is empty goes on to the parser
        // and comes back as a parse error.
        if (read.error() == std::errc::no_such_file_or_directory)
            return std::optional<nlohmann::json>{};
        return base::err(RuntimeError::io_error(path, read.error()));
    }
    // A free-form value: a repeated key keeps its last occurrence; record readers decide about their own.
    base::JsonParseOptions options;
    options.duplicates = base::DuplicateKeys::LastWins;
    auto parsed = base::parse_json(*read, options);
    if (!parsed)
        return base::err(
            RuntimeError::state_file(fmt::format("parse {}: {}", path.string(), parsed.error().to_string())));
    return std::optional<nlohmann::json>{std::move(parsed).value()};
}

Result<void, RuntimeError> ensure_dir(const fs::path& dir) {
    if (auto made = base::ensure_dir(dir); !made)
        return base::err(RuntimeError::io_error(dir, made.error()));
    return {};
}

Result<void, RuntimeError> ensure_private_dir(const fs::path& dir) {
    auto made = ensure_dir(dir);
    if (!made)
        return made;
    // Applied to a directory that already existed as well, so an earlier, wider mode is narrowed
    // to the owner.
    return set_mode(dir, 0700);
}

Result<void, RuntimeError> set_private(const fs::path& file) {
    return set_mode(file, 0600);
}

Result<void, RuntimeError> set_executable(const fs::path& file) {
    return set_mode(file, 0755);
}

Result<void, RuntimeError> remove_dir_if_exists(const fs::path& dir) {
    if (auto removed = base::remove_tree(dir); !removed)
        return base::err(RuntimeError::io_error(dir, removed.error()));
    return {};
}

}  // namespace tolm::runtime::fsutil
