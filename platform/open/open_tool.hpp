// The `open` stand-in: what the application asks of macOS's open tool, done the Linux way.
//   open -R PATH   shows PATH selected in the file manager (org.freedesktop.FileManager1 on the session bus,
//                  else xdg-open on its folder);
//   open TARGET    opens a URL or a file with the desktop's default program (xdg-open).
// Arguments are argv entries; nothing is read by a shell. With TOLM_PLATFORM_STATE_DIR set (tests), nothing
// is launched: each run is appended to "open.jsonl" there as {"args": [...]}, and "open.json" may stage a
// failure: {"fail": {"message": "...", "exit_code": 1}}.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolm::open_tool {

inline constexpr const char* kStateDirVar = "TOLM_PLATFORM_STATE_DIR";

struct Outcome {
    int exit_code = 0;
    std::string error;  // for the standard error stream
};

// The whole run. `state_dir` is the test record's folder, when there is one.
Outcome run(const std::vector<std::string>& args, const std::optional<std::filesystem::path>& state_dir);

// "file://" and the absolute path with every byte outside the unreserved set and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& absolute);

}  // namespace tolm::open_tool
