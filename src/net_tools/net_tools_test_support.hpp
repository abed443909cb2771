// Test-only: a service object that answers each operation the connection, node, own-server and support tools
// call from a script (the last answer of an operation repeats; an unscripted one answers not_built) and
// records every call, and a runner that calls a tool as the loop does and hands back both its result and the
// outcome it parked for the window.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/time.hpp"
#include "base/timer_queue.hpp"
#include "engine/tools/tool.hpp"
#include "engine/tools/tool_context.hpp"
#include "src/app_commands/questions.hpp"
#include "src/app_commands/questions_test_support.hpp"
#include "src/app_tools/envelope.hpp"
#include "src/services/not_built_services.hpp"

namespace tolm::net_tools::test {

using nlohmann::json;

class FakeServices final : public services::NotBuiltServices {
  public:
    // Queues an answer of the operation.
    void answer(const std::string& op, services::JsonResult result) {
        std::lock_guard lock(mu_);
        answers_[op].push_back(std::move(result));
    }
    // Drops the queued answers of the operation.
    void clear(const std::string& op) {
        std::lock_guard lock(mu_);
        answers_.erase(op);
    }
    void answer_json(const std::string& op, json value) {
        answer(op, services::JsonResult(std::move(value)));
    }
    void fail(const std::string& op, services::Error error) { answer(op, base::err(std::move(error))); }
    // The operation waits this long before it answers.
    void delay(const std::string& op, std::chrono::milliseconds d) {
        std::lock_guard lock(mu_);
        delays_[op] = d;
    }
    // The arguments of each call of the operation, in order.
    std::vector<json> calls(const std::string& op) const {
        std::lock_guard lock(mu_);
        std::vector<json> out;
        for (const auto& [name, args] : calls_)
            if (name == op)
                out.push_back(args);
        return out;
    }
    std::size_t call_count(const std::string& op) const { return calls(op).size(); }

    // Runs inside each call of an operation, after it is recorded and before it answers (on the caller's
    // thread): a test stops the turn there, or holds the operation.
    void on_call(std::function<void(const std::string& op)> hook) {
        std::lock_guard lock(mu_);
        on_call_ = std::move(hook);
    }

    // What tun_helper_awaiting_approval answers on each call (counted from 1).
    std::function<bool(int call)> awaiting;
    std::atomic<int> awaiting_calls{0};

    services::JsonResult runtime_status() override { return next("runtime_status", json::object()); }
    services::JsonResult runtime_logs(std::uint32_t lines, std::optional<std::string> level) override {
        return next("runtime_logs", json{{"lines", lines}, {"level", level ? json(*level) : json(nullptr)}});
    }
    services::JsonResult core_list_versions() override { return next("core_list_versions", json::object()); }
    services::JsonResult core_info() override { return next("core_info", json::object()); }
    services::JsonResult core_check_updates() override { return next("core_check_updates", json::object()); }
    services::JsonResult core_upgrade(std::string version, std::string origin,
                                      std::optional<std::string> sha256) override {
        return next("core_upgrade",
                    json{{"version", version}, {"origin", origin}, {"sha256", sha256.value_or("")}});
    }
    bool tun_helper_awaiting_approval() override {
        const int call = ++awaiting_calls;
        return awaiting ? awaiting(call) : false;
    }
    services::JsonResult default_profile_status() override {
        return next("default_profile_status", json::object());
    }
    services::JsonResult default_profile_refresh(bool force) override {
        return next("default_profile_refresh", json{{"force", force}});
    }
    services::JsonResult community_nodes_refresh() override {
        return next("community_nodes_refresh", json::object());
    }
    services::JsonResult route_get(std::optional<std::string> profile_id) override {
        return next("route_get", json{{"profile_id", profile_id ? json(*profile_id) : json(nullptr)}});
    }
    services::JsonResult route_set_mode(std::optional<std::string> profile_id, std::string mode,
                                        bool confirm) override {
        return next("route_set_mode", json{{"profile_id", profile_id ? json(*profile_id) : json(nullptr)},
                                           {"mode", mode},
                                           {"confirm", confirm}});
    }
    services::JsonResult config_set_mode(std::optional<std::string> profile_id, std::string mode,
                                         bool confirmed) override {
        return next("config_set_mode", json{{"profile_id", profile_id ? json(*profile_id) : json(nullptr)},
                                            {"mode", mode},
                                            {"confirmed", confirmed}});
    }
    services::JsonResult net_config_get() override { return next("net_config_get", json::object()); }
    services::JsonResult net_repair(std::string action, std::optional<std::uint16_t> port) override {
        return next("net_repair", json{{"action", action}, {"port", port ? json(*port) : json(nullptr)}});
    }
    services::JsonResult vpn_connect(std::optional<std::string> profile_id) override {
        return next("vpn_connect", json{{"profile_id", profile_id ? json(*profile_id) : json(nullptr)}});
    }
    services::JsonResult vpn_disconnect() override { return next("vpn_disconnect", json::object()); }
    services::JsonResult diag_run(bool include_logs) override {
        return next("diag_run", json{{"include_logs", include_logs}});
    }
    services::JsonResult job_get(std::string job_id) override {
        return next("job_get", json{{"job_id", job_id}});
    }
    // ---- the node and own-server tools' operations ----
    services::JsonResult config_detail(std::optional<std::string> profile_id) override {
        return next("config_detail", json{{"profile_id", profile_id ? json(*profile_id) : json(nullptr)}});
    }
    services::JsonResult config_update(std::optional<std::string> profile_id, json record) override {
        return next("config_update",
                    json{{"profile_id", profile_id ? json(*profile_id) : json(nullptr)}, {"record", record}});
    }
    services::JsonResult node_switch(std::optional<std::string> profile_id, std::string node_id) override {
        return next("node_switch", json{{"profile_id", profile_id ? json(*profile_id) : json(nullptr)},
                                        {"node_id", node_id}});
    }
    services::JsonResult node_probe(std::string node_id) override {
        return next("node_probe", json{{"node_id", node_id}});
    }
    services::JsonResult node_import_url(std::optional<std::string> profile_id, std::string url) override {
        return next("node_import_url",
                    json{{"profile_id", profile_id ? json(*profile_id) : json(nullptr)}, {"url", url}});
    }
    services::JsonResult node_import_text(std::optional<std::string> profile_id, std::string text) override {
        return next("node_import_text",
                    json{{"profile_id", profile_id ? json(*profile_id) : json(nullptr)}, {"text", text}});
    }
    services::JsonResult node_create(json record) override { return next("node_create", std::move(record)); }
    services::JsonResult my_servers() override { return next("my_servers", json::object()); }
    services::JsonResult my_server_wallet() override { return next("my_server_wallet", json::object()); }
    services::JsonResult my_server_failure(std::string server_id) override {
        return next("my_server_failure", json{{"server_id", server_id}});
    }
    // ---- the support tools' operations ----
    services::JsonResult set_user_region(std::string region) override {
        return next("set_user_region", json{{"region", region}});
    }
    services::JsonResult issue_report(std::string session_id, json input) override {
        return next("issue_report", json{{"session_id", session_id}, {"input", input}});
    }

  private:
    services::JsonResult next(const std::string& op, json args) {
        std::chrono::milliseconds wait{0};
        std::optional<services::JsonResult> out;
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard lock(mu_);
            hook = on_call_;
            calls_.emplace_back(op, std::move(args));
            if (auto d = delays_.find(op); d != delays_.end())
                wait = d->second;
            auto& queue = answers_[op];
            if (!queue.empty()) {
                out = queue.front();
                if (queue.size() > 1)
                    queue.pop_front();
            }
        }
        if (hook)
            hook(op);
        if (wait.count() > 0)
            std::this_thread::sleep_for(wait);
        if (!out)
            return base::err(services::not_built_error(op));
        return *out;
    }

    mutable std::mutex mu_;
    std::map<std::string, std::deque<services::JsonResult>> answers_;
    std::map<std::string, std::chrono::milliseconds> delays_;
    std::function<void(const std::string&)> on_call_;
    std::vector<std::pair<std::string, json>> calls_;
};

// A question registry on a clock the test moves, recording the events sent to the window (its own and those
// of whoever else is given `record`), where the test picks up the confirmation cards to answer.
struct CardDesk {
    void record(const std::string& event, json payload) {
        std::lock_guard lock(mu);
        events.emplace_back(event, std::move(payload));
    }
    // The next card shown that an earlier call has not handed out yet (waits up to 20 s).
    json next_card() {
        for (int i = 0; i < 4000; ++i) {
            {
                std::lock_guard lock(mu);
                for (const auto& [name, payload] : events)
                    if (name == "ask-user-question" && handed_out.insert(payload.at("question_id")).second)
                        return payload;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "no card was shown";
        return json();
    }
    // The events sent so far, by name.
    std::vector<std::string> names() {
        std::lock_guard lock(mu);
        std::vector<std::string> out;
        for (const auto& [name, payload] : events)
            out.push_back(name);
        return out;
    }

    base::ManualClock clock{1'765'000'000'000};
    base::TimerQueue timers{clock};
    std::mutex mu;
    std::vector<std::pair<std::string, json>> events;
    std::set<json> handed_out;
    app_commands::questions::Registry questions{
        {&clock, &timers, [this](const std::string& e, json p) { record(e, std::move(p)); }, {}}};
};

// What one call gave: the text the model reads, the error flag and the outcome parked for the window.
struct Called {
    ostrel::tools::ToolResult result;
    app_tools::envelope::ToolOutcome outcome;

    const json& data() const { return *outcome.data; }
    // The facts as {"key", "params"} objects.
    json facts() const {
        json out = json::array();
        for (const auto& f : outcome.display.facts)
            out.push_back(f.to_json());
        return out;
    }
    std::string changed() const {
        return std::string(app_tools::display::changed_name(outcome.display.changed));
    }
    json next_actions() const {
        json out = json::array();
        for (const auto& a : outcome.next_actions)
            out.push_back(a.to_json());
        return out;
    }
};

// A tool call that asks at a CardDesk, on a thread of its own while the test answers its cards.
using PendingCall = app_commands::test::AnsweringCall<Called>;

// The error of a call that must have failed, as its JSON (null when it carried none).
inline json error_of(const Called& c) {
    EXPECT_FALSE(c.outcome.ok);
    return c.outcome.error ? c.outcome.error->to_json() : json();
}

inline ostrel::tools::ToolContext tool_context(const std::string& session) {
    ostrel::tools::ToolContext ctx;
    ctx.session_id = session;
    return ctx;
}

// Calls the tool under a fresh tool-use id and takes its parked outcome.
inline Called call_tool(const ostrel::tools::Tool& tool, json input,
                        const ostrel::tools::ToolContext& base = tool_context("s_tools")) {
    static std::atomic<int> seq{0};
    const std::string id = "toolu_nt_" + std::to_string(seq++);
    auto ctx = base.for_call(id);
    auto result = tool.execute(std::move(input), ctx);
    auto parked = app_tools::envelope::take_outcome_for_call(id);
    EXPECT_TRUE(parked) << tool.name();
    return Called{std::move(result), parked ? std::move(*parked) : app_tools::envelope::ToolOutcome{}};
}

}  // namespace tolm::net_tools::test
