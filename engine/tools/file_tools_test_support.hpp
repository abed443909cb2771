// Test support for the file tools: a fixture whose context carries a file history, small file helpers, a
// digest of a whole tree (paths, link targets, modes and contents) to prove that nothing was written, and a
// permission handler that allows the workspace only.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "base/hash.hpp"
#include "engine/core/file_history.hpp"
#include "engine/tools/file_guard.hpp"
#include "engine/tools/tool.hpp"
#include "engine/tools/tool_test_support.hpp"

namespace ostrel::tools::test {

inline void put_file(const std::filesystem::path& p, std::string_view content) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string file_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777u;
}

// Every entry below `root` (links not followed) with its kind, mode (unless left out) and content or link
// target, hashed.
inline std::string tree_digest(const std::filesystem::path& root, bool with_modes = true) {
    std::map<std::string, std::string> entries;
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::end(it);
         ++it) {
        const auto& p = it->path();
        std::string what;
        if (it->is_symlink())
            what = "link:" + std::filesystem::read_symlink(p).string();
        else if (it->is_directory())
            what = "dir";
        else
            what = "file:" + file_text(p);
        entries[std::filesystem::relative(p, root).string()] =
            what + (with_modes ? ":" + std::to_string(mode_of(p)) : std::string());
    }
    std::string all;
    for (const auto& [k, v] : entries)
        all += k + "\n" + v + "\n";
    return tolm::base::sha256_hex(all);
}

// A tool fixture whose contexts record file changes in a history the test can read.
class FileToolFixture : public ToolFixture {
  protected:
    ToolContext file_context(core::PermissionDecision decision = core::PermissionDecision::allow()) {
        ToolContext ctx = context(std::move(decision));
        ctx.file_history = history_;
        return ctx;
    }
    std::vector<core::FileHistoryEntry> history() {
        std::lock_guard lock(history_->mu);
        return history_->history ? history_->history->entries() : std::vector<core::FileHistoryEntry>{};
    }
    std::filesystem::path ws(const std::string& rel) const { return workspace() / rel; }

    static ToolResult run(const Tool& tool, const nlohmann::json& input, const ToolContext& ctx) {
        return tool.execute(input, ctx);
    }

    std::shared_ptr<SharedFileHistory> history_ = std::make_shared<SharedFileHistory>();
};

// A handler that allows only paths inside the workspace, as a careful front end would: links resolved. With
// `as_written` it judges the path's text alone (only "." and ".." worked out), as a user reading the
// question would.
class WorkspaceOnly final : public core::PermissionHandler {
  public:
    WorkspaceOnly(std::filesystem::path root, std::function<void()> on_first_allow = nullptr,
                  bool as_written = false)
        : root_(std::filesystem::canonical(root)),
          given_root_(std::move(root)),
          on_first_allow_(std::move(on_first_allow)),
          as_written_(as_written) {}
    core::PermissionDecision check_permission(core::PermissionRequest r) override {
        return request_permission(r);
    }
    core::PermissionDecision request_permission(core::PermissionRequest r) override {
        if (!r.path || !inside(*r.path))
            return core::PermissionDecision::deny();
        if (on_first_allow_)
            std::exchange(on_first_allow_, nullptr)();
        return core::PermissionDecision::allow();
    }

  private:
    bool inside(const std::filesystem::path& path) const {
        if (!as_written_)
            return is_within(resolved(path), root_);
        const auto text = lexically_normalised(path);
        return is_within(text, root_) || is_within(text, given_root_);
    }
    std::filesystem::path root_;
    std::filesystem::path given_root_;
    std::function<void()> on_first_allow_;
    bool as_written_;
};

}  // namespace ostrel::tools::test
