/*
 * Locates build products for tests, with environment variables taking precedence over paths
 * derived from the running program, and assembles a JSON configuration for the proxy core.
 */
#include "testing/build_tree.hpp"

#include <cstdlib>

namespace tolm::testing {

namespace fs = std::filesystem;

fs::path build_dir() {
    if (const char* b = std::getenv("TOLM_BUILD_DIR"))
        return b;
    // For /b/platform/shell/some_test the three steps up give /b. An unreadable link throws.
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path();
}

fs::path standin_core() {
    if (const char* p = std::getenv("TOLM_SINGBOX"))
        return p;
    return build_dir() / "platform/proxy-core/sing-box";
}

nlohmann::json standin_config(std::uint16_t mixed_port, const std::string& controller,
                              const std::string& secret, nlohmann::json outbounds,
                              std::string_view log_level) {
    if (outbounds.empty())
        outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});
    // Copied out before `outbounds` is moved into the document below. A first outbound without a
    // "tag" makes at() throw.
    const std::string final_tag = outbounds.front().at("tag").get<std::string>();
    nlohmann::json doc = {
        {"log", {{"level", std::string(log_level)}}},
        {"inbounds",
         {{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", mixed_port}}}},
        {"outbounds", std::move(outbounds)},
        {"route", {{"final", final_tag}, {"rules", nlohmann::json::array()}}}};
    // Without a controller the whole section is left out and `secret` is ignored.
    if (!controller.empty())
        doc["experimental"] = {{"clash_api", {{"external_controller", controller}, {"secret", secret}}}};
    return doc;
}

}  // namespace tolm::testing
