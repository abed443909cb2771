// Test support for the launch and supervision tests: a supervisor in a temporary data directory whose probe
// endpoints are a loopback server, plans that run the real stand-in core on free loopback ports, and an
// event log that waits for the state events a test expects. Include it from *_test.cpp files only.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "src/supervisor/manager.hpp"
#include "src/supervisor/process.hpp"
#include "src/supervisor/status.hpp"
#include "testing/build_tree.hpp"
#include "testing/http_server.hpp"
#include "testing/ports.hpp"
#include "testing/temp_home.hpp"

namespace tolm::runtime::launch_test {

using namespace std::chrono_literals;

inline constexpr const char* kSecret = "launch-test-secret";
// What the loopback IP-echo page answers.
inline constexpr const char* kEchoedIp = "203.0.113.7";

using tolm::testing::ScopedEnv;

// Everything published on the supervisor's channel, kept in order.
class EventLog {
  public:
    explicit EventLog(RuntimeEventReceiver rx) : rx_(std::move(rx)) {}

    // Receives until a state event with `to` and `event` arrives (its payload), or `timeout` passes.
    std::optional<RuntimeStateChangedPayload> wait_state(RuntimeState to, RuntimeEventKind event,
                                                         std::chrono::milliseconds timeout = 60s) {
        bool found = wait_for(
            [&](const RuntimeEvent& e) {
                const auto* p = e.as_state_changed();
                return p && p->to == to && p->event == event;
            },
            timeout);
        if (!found)
            return std::nullopt;
        return *all_[checked_ - 1].as_state_changed();
    }

    // Receives until an event satisfies `match`.
    bool wait_for(const std::function<bool(const RuntimeEvent&)>& match, std::chrono::milliseconds timeout) {
        for (std::size_t i = checked_; i < all_.size(); ++i) {
            if (match(all_[i])) {
                checked_ = i + 1;
                return true;
            }
        }
        checked_ = all_.size();
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms)
                return false;
            auto next = rx_.recv(left);
            if (!next)
                continue;
            all_.push_back(std::move(next).value());
            checked_ = all_.size();
            if (match(all_.back()))
                return true;
        }
    }

    // Takes whatever has arrived without waiting.
    void drain() {
        while (auto next = rx_.try_recv())
            all_.push_back(std::move(next).value());
    }

    const std::vector<RuntimeEvent>& all() const { return all_; }

    std::vector<RuntimeStateChangedPayload> states() const {
        std::vector<RuntimeStateChangedPayload> out;
        for (const auto& e : all_)
            if (const auto* p = e.as_state_changed())
                out.push_back(*p);
        return out;
    }
    std::vector<RuntimeHealthChangedPayload> healths() const {
        std::vector<RuntimeHealthChangedPayload> out;
        for (const auto& e : all_)
            if (const auto* p = e.as_health_changed())
                out.push_back(*p);
        return out;
    }

  private:
    RuntimeEventReceiver rx_;
    std::vector<RuntimeEvent> all_;
    std::size_t checked_ = 0;
};

// A supervisor in a temporary data directory. The connectivity check and both IP look-ups go to one
// loopback server (204 and kEchoedIp), so nothing leaves the machine.
class Supervisor {
  public:
    explicit Supervisor(const std::function<void(RuntimeConfig&)>& adjust = {}) {
        web.on("GET", "/generate_204", testing::ScriptedResponse::text(204, ""));
        web.on("GET", "/ip", testing::ScriptedResponse::text(200, std::string(kEchoedIp) + "\n"));
        RuntimeConfig config = RuntimeConfig::make(home.path() / ".tolm",
                                                   [](const char*) { return std::optional<std::string>(); });
        config.connectivity_check_url = web.url("/generate_204");
        config.exit_ip_url = web.url("/ip");
        config.direct_ip_url = web.url("/ip");
        if (adjust)
            adjust(config);
        manager = RuntimeManager::make(std::move(config));
        events.emplace(manager->subscribe());
        manager->set_terminal_failure_hook([this] { ++terminal_failures; });
    }

    ~Supervisor() {
        manager->set_terminal_failure_hook({});
        end_launch();
    }

    // A plan that runs the stand-in with a mixed inbound, its Clash API and a direct route, each on a free
    // loopback port.
    StartPlan plan(const std::string& name = "cfg-1") {
        StartPlan p;
        p.version = "1.14.4";
        p.binary = testing::standin_core();
        p.config = manager->config.data_dir / "configs" / (name + ".json");
        p.work_dir = manager->config.data_dir;
        p.log = StartPlan::log_path(manager->config.data_dir, p.version);
        p.mixed_port = testing::free_port();
        p.controller = "127.0.0.1:" + std::to_string(testing::free_port());
        p.secret = kSecret;
        p.config_id = name;
        p.config_name = "Test " + name;
        p.node_id = "n-1";
        p.node_name = "Node 1";
        std::filesystem::create_directories(p.config.parent_path());
        const nlohmann::json doc = tolm::testing::standin_config(p.mixed_port, p.controller, p.secret);
        std::ofstream(p.config) << doc.dump(2);
        return p;
    }

    RuntimeStatus status() { return manager->inner.lock()->snapshot(); }

    // Ends whatever launch runs, as a stop would, without publishing anything: the background tasks see a
    // new generation, and the child is terminated.
    void end_launch() {
        std::optional<process::ChildHandle> child;
        {
            auto inner = manager->inner.lock();
            ++inner->generation;
            inner->stop_requested = true;
            inner->state = RuntimeState::Idle;
            child = std::move(inner->child);
            inner->child.reset();
        }
        manager->wake.notify_waiters();
        if (child)
            process::terminate(*child, 5s);
    }

    testing::TempHome home;
    testing::ScriptedHttpServer web;
    std::shared_ptr<RuntimeManager> manager;
    std::optional<EventLog> events;
    std::atomic<int> terminal_failures{0};
};

}  // namespace tolm::runtime::launch_test
