// A recording sink for the UI events of a turn, safe to fill from the turn's threads, with waits for an
// event and for a request's end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "src/ai_session/events.hpp"

namespace tolm::ai_session::test {

// Records every event and lets a test wait for the end of a request.
struct EventRecorder {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::string, nlohmann::json>> events;
    events::Sink sink() {
        return [this](const std::string& e, nlohmann::json p) {
            std::lock_guard lock(mu);
            events.emplace_back(e, std::move(p));
            cv.notify_all();
        };
    }
    // Event names, the status events as "ai-status:" and their phase.
    std::vector<std::string> names() {
        std::lock_guard lock(mu);
        std::vector<std::string> out;
        for (const auto& [name, payload] : events)
            out.push_back(name == "ai-status" ? name + ":" + payload.at("phase").get<std::string>() : name);
        return out;
    }
    // The events of one request, and "layout-updated".
    std::vector<std::pair<std::string, nlohmann::json>> of(const std::string& request_id) {
        std::lock_guard lock(mu);
        std::vector<std::pair<std::string, nlohmann::json>> out;
        for (const auto& e : events)
            if (e.second.value("request_id", "") == request_id || e.first == "layout-updated")
                out.push_back(e);
        return out;
    }
    bool wait_event(const std::string& name) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(60), [&] {
            for (const auto& e : events)
                if (e.first == name)
                    return true;
            return false;
        });
    }
    nlohmann::json wait_end(const std::string& request_id) {
        std::unique_lock lock(mu);
        nlohmann::json found;
        cv.wait_for(lock, std::chrono::seconds(60), [&] {
            for (const auto& [name, payload] : events)
                if (name == "ai-request-end" && payload.value("request_id", "") == request_id) {
                    found = payload;
                    return true;
                }
            return false;
        });
        return found;
    }
};

}  // namespace tolm::ai_session::test
