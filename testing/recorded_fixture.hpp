// The files the front end's tests read from frontend/fixtures/recorded: a reply of the real dispatcher, or a
// UI event, each marked as recorded. Tests that record write these when TOLM_RECORD_FIXTURES names a folder.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "base/fs.hpp"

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

// With TOLM_RECORD_FIXTURES naming a folder (frontend/fixtures/recorded), keeps `file` there as NAME.json;
// false only when that write failed.
inline bool keep_recorded(const std::string& name, const nlohmann::json& file) {
    const char* folder = std::getenv("TOLM_RECORD_FIXTURES");
    if (folder == nullptr || *folder == '\0')
        return true;
    return base::write_file_atomic(std::filesystem::path(folder) / (name + ".json"), file.dump(2) + "\n")
        .has_value();
}

}  // namespace tolm::testing
