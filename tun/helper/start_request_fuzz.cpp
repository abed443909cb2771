// The step that turns a start request into the configuration the helper runs as root: the configuration
// the application sends (the input, or the "config" of a request the input encodes) goes through the
// allow-list. Nothing it is handed throws; what passes has passed the shape check too, holds TUN inbounds
// only, the helper's own Clash API address and secret, no log file, rule sets pointed at the helper's own
// files, and passes again unchanged when it is sent once more. What is refused carries one of the wire codes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "testing/fuzz_check.hpp"
#include "tun/helper/allow_list.hpp"
#include "tun/helper/supervisor.hpp"
#include "tun/xpc/message.hpp"

namespace helper = tolm::tun::helper;
namespace xpc = tolm::tun::xpc;
using nlohmann::json;

using tolm::testing::fuzz_check;

namespace {

bool wire_code(const std::string& code) {
    for (const char* c : {helper::kBadRequest, helper::kConfigInvalid, helper::kConfigTooLarge,
                          helper::kConfigForbidden, helper::kRuleSetMissing})
        if (code == c)
            return true;
    return false;
}

const std::map<std::string, helper::fs::path> kRuleIndex = {
    {"geoip-cn", "/var/lib/tolm/rules/geoip-cn.srs"}, {"geosite-cn", "/var/lib/tolm/rules/geosite-cn.srs"}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    if (auto request = xpc::decode(std::span(data, size)); request)
        if (auto config = xpc::dict_get_data(*request, "config"))
            text.assign(config->begin(), config->end());
    try {
        const auto shape = helper::check_config_shape(text);
        if (!shape)
            fuzz_check(wire_code(shape.error().code) && !shape.error().message.empty());
        const auto prepared = helper::prepare_config(text, kRuleIndex, 45678, "helper-secret");
        if (!prepared) {
            fuzz_check(wire_code(prepared.error().code) && !prepared.error().message.empty());
            return 0;
        }
        fuzz_check(shape.ok());
        const json& config = *prepared;
        for (const auto& inbound : config.at("inbounds"))
            fuzz_check(inbound.at("type") == "tun");
        fuzz_check(config.at("experimental").at("clash_api") ==
                   json({{"external_controller", "127.0.0.1:45678"}, {"secret", "helper-secret"}}));
        if (config.contains("log") && config["log"].is_object())
            fuzz_check(!config["log"].contains("output"));
        if (config.contains("route") && config["route"].contains("rule_set") &&
            config["route"]["rule_set"].is_array())
            for (const auto& set : config["route"]["rule_set"])
                fuzz_check(set.at("path") == kRuleIndex.at(set.at("tag").get<std::string>()).string() &&
                           set.at("type") == "local" && set.at("format") == "binary");
        const auto again = helper::prepare_config(config.dump(), kRuleIndex, 45678, "helper-secret");
        fuzz_check(again && *again == config);
    } catch (...) {
        std::abort();
    }
    return 0;
}
