// Test-only helpers of the session tools' tests: permission handlers that allow everything or refuse
// everything (and remember what they were asked). Include from *_test.cpp files only.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "engine/core/permissions.hpp"
#include "engine/tools/tool_context.hpp"

namespace ostrel::tools::session::test {

class RecordingHandler final : public core::PermissionHandler {
  public:
    explicit RecordingHandler(core::PermissionDecision answer) : answer_(std::move(answer)) {}
    core::PermissionDecision check_permission(core::PermissionRequest r) override {
        return request_permission(r);
    }
    core::PermissionDecision request_permission(core::PermissionRequest r) override {
        std::lock_guard lock(mu_);
        asked_.push_back(std::move(r));
        return answer_;
    }
    std::vector<core::PermissionRequest> asked() const {
        std::lock_guard lock(mu_);
        return asked_;
    }

  private:
    core::PermissionDecision answer_;
    mutable std::mutex mu_;
    std::vector<core::PermissionRequest> asked_;
};

// A context in `dir` whose handler gives `answer` to every request.
inline ToolContext context_in(const std::filesystem::path& dir, std::shared_ptr<RecordingHandler> handler) {
    ToolContext ctx;
    ctx.working_dir = dir;
    ctx.session_id = "session-test";
    ctx.permission_handler = std::move(handler);
    return ctx;
}

inline std::shared_ptr<RecordingHandler> allowing() {
    return std::make_shared<RecordingHandler>(core::PermissionDecision::allow());
}
inline std::shared_ptr<RecordingHandler> refusing() {
    return std::make_shared<RecordingHandler>(core::PermissionDecision::deny());
}

}  // namespace ostrel::tools::session::test
