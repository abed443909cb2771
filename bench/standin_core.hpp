// The stand-in proxy core for the benchmarks that run it directly: where it is (TOLM_SINGBOX names another
// build's) and how one is started from a configuration document written beside the benchmark's files.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/process.hpp"

namespace tolm::bench {

inline std::filesystem::path standin_binary() {
    if (const char* env = std::getenv("TOLM_SINGBOX"))
        return env;
    return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() /
           "platform/proxy-core/sing-box";
}

// Writes `doc` to `config` and runs the stand-in on it, its output discarded and its complaints shown.
inline base::Child start_standin(const std::filesystem::path& config, const nlohmann::json& doc) {
    std::ofstream(config) << doc.dump();
    base::ProcessOptions o;
    o.stdout_mode = base::Output::null;
    o.stderr_mode = base::Output::inherit;
    auto child = base::Child::spawn(standin_binary().string(), {"run", "-c", config.string()}, o);
    if (!child)
        throw std::runtime_error(child.error().message());
    return std::move(child).value();
}

}  // namespace tolm::bench
