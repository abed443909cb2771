// The files the front end's tests read from frontend/fixtures/recorded: a reply of the real dispatcher, or a
// UI event, each marked as recorded. Tests that record write these when TOLM_RECORD_FIXTURES names a folder.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace tolm::testing {

inline constexpr const char* kRecordedSource = "recorded from the dispatcher";

// {"source", "command", "reply"}: what `command` answered.
inline nlohmann::json recorded_reply(const std::string& command, nlohmann::json reply) {
    return {{"source", kRecordedSource}, {"command", command}, {"reply", std::move(reply)}};
}

// {"source", "event", "payload"}: a UI event the page reacts to.
inline nlohmann::json recorded_event(const std::string& event, nlohmann::json payload) {
    return {{"source", kRecordedSource}, {"event", event}, {"payload", std::move(payload)}};
}

}  // namespace tolm::testing
