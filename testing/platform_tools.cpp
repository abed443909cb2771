#include "testing/platform_tools.hpp"

#include <fstream>
#include <sstream>

#include "base/fs.hpp"
#include "base/lines.hpp"
#include "base/system_command.hpp"
#include "testing/build_tree.hpp"

namespace tolm::testing {

namespace {

// A missing, unreadable or malformed file counts as empty, so the first setter starts from {}.
nlohmann::json read_state(const std::filesystem::path& file) {
    auto text = base::read_file(file);
    if (!text)
        return nlohmann::json::object();
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    return parsed.is_object() ? parsed : nlohmann::json::object();
}

void write_state(const std::filesystem::path& file, const nlohmann::json& state) {
    std::ofstream(file, std::ios::trunc) << state.dump();
}

}  // namespace

PlatformTools::PlatformTools() : dir_(state_.path()), state_env_("TOLM_PLATFORM_STATE_DIR", dir_.c_str()) {
    base::set_system_command_path(
        {(build_dir() / "platform/open").string(), (build_dir() / "platform/sw_vers").string()});
}

PlatformTools::PlatformTools(const std::filesystem::path& shared_state_dir)
    : dir_(shared_state_dir),
      state_env_("TOLM_PLATFORM_STATE_DIR", dir_.c_str()),
      joined_path_(base::system_command_path()) {
    auto dirs = *joined_path_;
    dirs.push_back((build_dir() / "platform/open").string());
    dirs.push_back((build_dir() / "platform/sw_vers").string());
    base::set_system_command_path(std::move(dirs));
}

PlatformTools::~PlatformTools() {
    // Set only by the joining constructor, so it also tells which way to undo.
    if (joined_path_)
        base::set_system_command_path(*joined_path_);
    else
        base::reset_system_command_path();
}

std::vector<std::vector<std::string>> PlatformTools::open_calls() const {
    std::vector<std::vector<std::string>> out;
    auto text = base::read_file(dir_ / "open.jsonl");
    if (!text)
        return out;
    for (const auto line : base::lines_of(*text)) {
        // Without exceptions a broken line parses to a discarded value, which is no object and is
        // skipped.
        auto record = nlohmann::json::parse(line, nullptr, false);
        if (record.is_object() && record.contains("args"))
            out.push_back(record["args"].get<std::vector<std::string>>());
    }
    return out;
}

void PlatformTools::fail_open() const {
    // Replaces the whole file, whereas the sw_vers setters keep what the other one wrote.
    write_state(dir_ / "open.json", {{"fail", {{"message", "no program takes it"}, {"exit_code", 1}}}});
}

void PlatformTools::set_sw_vers_output(const std::string& output) const {
    auto state = read_state(dir_ / "sw_vers.json");
    state["output"] = output;
    write_state(dir_ / "sw_vers.json", state);
}

void PlatformTools::add_sw_vers_fault(const nlohmann::json& fault) const {
    auto state = read_state(dir_ / "sw_vers.json");
    state["faults"].push_back(fault);
    write_state(dir_ / "sw_vers.json", state);
}

}  // namespace tolm::testing
