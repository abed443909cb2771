// Test support for the tool framework: a permission handler that answers from a script and records what it
// was asked, a context rooted in a temporary workspace with its own engine home, and a front end that
// answers the questions queued for the user.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/ids.hpp"
#include "engine/core/permissions.hpp"
#include "engine/tools/tool_context.hpp"
#include "testing/temp_home.hpp"

namespace ostrel::tools::test {

class ScriptedHandler final : public core::PermissionHandler {
  public:
    explicit ScriptedHandler(core::PermissionDecision decision = core::PermissionDecision::allow())
        : decision_(std::move(decision)) {}

    core::PermissionDecision check_permission(core::PermissionRequest request) override {
        return request_permission(std::move(request));
    }
    core::PermissionDecision request_permission(core::PermissionRequest request) override {
        std::lock_guard lock(mu_);
        requests_.push_back(std::move(request));
        return decision_;
    }
    void answer(core::PermissionDecision d) {
        std::lock_guard lock(mu_);
        decision_ = std::move(d);
    }
    std::vector<core::PermissionRequest> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }

  private:
    mutable std::mutex mu_;
    core::PermissionDecision decision_;
    std::vector<core::PermissionRequest> requests_;
};

// A workspace and an engine home (OSTREL_HOME) that live as long as the fixture.
class ToolFixture : public ::testing::Test {
  protected:
    ToolFixture() : engine_home_env_("OSTREL_HOME", home_.path().c_str()) {}

    ToolContext context(core::PermissionDecision decision = core::PermissionDecision::allow()) {
        handler_ = std::make_shared<ScriptedHandler>(std::move(decision));
        ToolContext ctx;
        ctx.working_dir = workspace_.path();
        ctx.permission_handler = handler_;
        ctx.session_id = "s-" + tolm::base::random_hex(6);  // fresh shell state per test
        ctx.pending_permissions = std::make_shared<PendingPermissionStore>();
        ctx.config.sandbox.mode = core::SandboxMode::Off;
        return ctx;
    }

    const std::filesystem::path& workspace() const { return workspace_.path(); }
    const std::filesystem::path& engine_home() const { return home_.path(); }
    ScriptedHandler& handler() { return *handler_; }

  private:
    tolm::testing::TempDir workspace_;
    tolm::testing::TempDir home_;
    tolm::testing::ScopedEnv engine_home_env_;
    std::shared_ptr<ScriptedHandler> handler_;
};

// Answers the first `count` questions queued in `store` with `decision`, from its own thread, recording
// their ids and requests.
class QuestionAnswerer {
  public:
    QuestionAnswerer(std::shared_ptr<PendingPermissionStore> store, core::PermissionDecision decision,
                     int count = 1)
        : thread_([this, store = std::move(store), decision = std::move(decision), count] {
              for (int answered = 0; answered < count && !stop_;) {
                  std::optional<PendingPermissionRequest> next;
                  {
                      std::lock_guard lock(store->mu);
                      if (!store->queue.empty()) {
                          next.emplace(std::move(store->queue.front()));
                          store->queue.pop_front();
                      }
                  }
                  if (!next) {
                      std::this_thread::sleep_for(std::chrono::milliseconds(5));
                      continue;
                  }
                  {
                      std::lock_guard lock(mu_);
                      ids_.push_back(next->id);
                      requests_.push_back(next->request);
                  }
                  next->reply.send(decision);
                  ++answered;
              }
          }) {}
    ~QuestionAnswerer() {
        stop_ = true;
        thread_.join();
    }
    std::vector<std::string> ids() const {
        std::lock_guard lock(mu_);
        return ids_;
    }
    std::vector<core::PermissionRequest> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }

  private:
    mutable std::mutex mu_;
    std::vector<std::string> ids_;
    std::vector<core::PermissionRequest> requests_;
    std::atomic<bool> stop_{false};
    std::jthread thread_;
};

}  // namespace ostrel::tools::test
