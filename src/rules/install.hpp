// Installing the routing-rule archive that ships with the application into <data dir>/rules/<version>,
// verifying every file against the manifest, recording the active version in the store, and loading the
// active set. Everything is synchronous and blocking; failures are plain Chinese texts.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "src/rules/format.hpp"
#include "src/rules/state.hpp"

namespace tolm::rules {

namespace fs = std::filesystem;

// One version directory as read from disk; every call hands out a fresh copy, nothing is cached.
struct InstalledRules {
    fs::path dir;
    RulesManifest manifest;
    std::vector<Category> categories;
    std::map<std::string, std::vector<std::string>> direct_exceptions;  // region code -> domains
};

using ErrorText = std::string;

base::Result<InstalledRules, ErrorText> install_bundled(StateStore& store, const fs::path& data_dir,
                                                        const std::optional<fs::path>& resource_dir);
std::optional<InstalledRules> load_active(StateStore& store, const fs::path& data_dir);
std::vector<Category> categories(StateStore& store, const fs::path& data_dir);
base::Result<InstalledRules, ErrorText> read_installed(const fs::path& version_dir);

std::optional<fs::path> bundled_archive(const std::optional<fs::path>& resource_dir);
std::vector<fs::path> archive_files(const fs::path& folder);
// The version named by "tolm-rules-<version>.tar.zst"; nothing when the name does not have that shape or the
// version could not name a directory of its own (empty, ".", "..", or more than one path component).
std::optional<std::string> bundled_version(const fs::path& archive);
std::string sha256_hex(std::string_view bytes);
base::Result<void, ErrorText> verify_installed(const fs::path& version_dir,
                                               const std::vector<ManifestItem>& items);
void copy_bundled_direct_exceptions(const fs::path& archive, const fs::path& dir);
std::vector<std::string> sanitized_domains(const std::vector<std::string>& domains);
base::Result<void, ErrorText> save_state(StateStore& store, const InstalledRules& set,
                                         const std::string& active_version,
                                         const std::string& bundled_version);
void prune_old_dirs(const fs::path& rules_dir, const std::string& keep);

// A version text that can be joined to the rules directory: one plain path component.
bool is_plain_component(std::string_view name);
// A manifest item's `file` that stays under its version directory: relative, no "..", no backslash.
bool is_safe_item_path(std::string_view file);

}  // namespace tolm::rules
