// Test-only: the assistant's turns as the page runs them. Commands go through the command dispatcher over a
// service object; a scripted OpenAI-compatible model service is the active AI service; the events of the
// process's one window and the tool-call audit rows of a tolm.db are there to be read. A test fixture derives
// from AssistantTurns, sets `turn_services` and `audit_db`, and calls use_model() once the process-wide
// store is set.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/shell/recording_shell.hpp"
#include "src/ai_session/ai_state.hpp"
#include "src/app_commands/app_handle.hpp"
#include "src/commands/bodies.hpp"
#include "src/commands/commands_test_support.hpp"
#include "src/commands/dispatch.hpp"
#include "src/secrets/store.hpp"
#include "src/services/services.hpp"
#include "src/services/services_test_support.hpp"
#include "src/store/db.hpp"
#include "testing/model_server.hpp"

namespace tolm::net_tools::test {

// The one window of the test process: every test's events land here.
inline std::shared_ptr<shell::RecordingShell> window() {
    static auto shell = std::make_shared<shell::RecordingShell>();
    return shell;
}

class AssistantTurns {
  public:
    AssistantTurns() {
        model.http.on("POST", "/v1/chat/completions", [this](const testing::RecordedRequest&) {
            const auto i = model.next++;
            if (on_request)
                on_request(i);
            return testing::stream(
                testing::openai_body(model.replies[std::min(i, model.replies.size() - 1)]));
        });
    }

    // As at start-up: `w`'s stores and the window's event channel become the process's, `install_tools`
    // registers the tools, and turns run on `w`'s services with the model service active. False, with nothing
    // done, when another test has set the process's stores already.
    bool adopt(services::test::World& w, const std::function<void()>& install_tools) {
        if (!store::GLOBAL.set(w.db) || !secrets::install_store(std::move(w.secrets)))
            return false;
        app_commands::app_handle::set(window());
        install_tools();
        turn_services = w.services;
        audit_db = w.db->path();
        use_model();
        return true;
    }

    // Makes the model service the active AI service.
    void use_model() const {
        ai_session::AiState::global()->set_credentials(ai_services::LlmCredentials{
            "deepseek", "openai", "sk-test", model.http.base_url(), "deepseek-chat"});
    }

    // A command as the page sends it; its answer ({"ok", "value"}).
    nlohmann::json invoke(const std::string& name, nlohmann::json args) {
        auto promise = std::make_shared<std::promise<nlohmann::json>>();
        commands::Context context{nullptr, turn_services, nullptr};
        EXPECT_TRUE(commands::handle_invoke(
            *commands::built_registry(), context,
            commands::Invocation{name, std::move(args),
                                 commands::Reply(name, [promise, name](bool ok, nlohmann::json value) {
                                     if (ok)
                                         commands::test::expect_reply_fits(name, value);
                                     promise->set_value(nlohmann::json{{"ok", ok}, {"value", value}});
                                 })}));
        auto future = promise->get_future();
        EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        return future.get();
    }
    // Starts a turn; its request id.
    std::string send(const std::string& session, const std::string& text) {
        const auto answer = invoke("ai_send_message", nlohmann::json{{"sessionId", session}, {"text", text}});
        EXPECT_TRUE(answer.at("ok").get<bool>()) << answer;
        return answer.at("value").value("request_id", "");
    }

    // The events sent so far that match.
    static std::vector<nlohmann::json> events(const std::string& name,
                                              const std::function<bool(const nlohmann::json&)>& match = {}) {
        std::vector<nlohmann::json> out;
        for (const auto& e : window()->events())
            if (e.name == name && (!match || match(e.payload)))
                out.push_back(e.payload);
        return out;
    }
    // The last matching event, waiting for one up to `limit`.
    static nlohmann::json wait_event(const std::string& name,
                                     const std::function<bool(const nlohmann::json&)>& match,
                                     std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto all = events(name, match);
            if (!all.empty())
                return all.back();
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "no event " << name;
                return nlohmann::json();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    static nlohmann::json request_end(const std::string& request_id) {
        return wait_event(
            "ai-request-end", [&](const nlohmann::json& p) { return p.at("request_id") == request_id; },
            std::chrono::seconds(120));
    }
    static nlohmann::json tool_end(const std::string& call_id) {
        return wait_event("tool-call-end",
                          [&](const nlohmann::json& p) { return p.at("tool_call_id") == call_id; });
    }

    // (tool name, is_error, result) of the request's audit rows, in the order they were written.
    std::vector<std::tuple<std::string, int, std::string>> audit_rows(const std::string& request_id) const {
        SQLite::Database db(audit_db.string(), SQLite::OPEN_READONLY);
        SQLite::Statement q(db,
                            "SELECT tool_name, is_error, result_json FROM tool_calls WHERE request_id = ? "
                            "ORDER BY created_at, tool_name");
        q.bind(1, request_id);
        std::vector<std::tuple<std::string, int, std::string>> rows;
        while (q.executeStep())
            rows.emplace_back(q.getColumn(0).getString(), q.getColumn(1).getInt(),
                              q.getColumn(2).getString());
        return rows;
    }

    testing::ModelServer model{"/unused", testing::openai_body};
    // Runs before the i-th model request is answered (on the server's thread).
    std::function<void(std::size_t)> on_request;
    std::shared_ptr<services::VpnToolServices> turn_services;
    std::filesystem::path audit_db;
};

}  // namespace tolm::net_tools::test
