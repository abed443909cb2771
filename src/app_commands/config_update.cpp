/*
 * Checks the arguments of a config update and builds the record to apply. The checks go from the
 * payload's shape to the id, the capture mode and the two lists, and a failure leaves through one
 * helper that logs the reason with its text but answers with the reason alone. Fields are copied
 * only after every check has passed, so a refusal never carries a partial record.
 */
#include "src/app_commands/config_update.hpp"

#include <string_view>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "src/app_commands/commands.hpp"
#include "src/app_commands/errors.hpp"

namespace tolm::app_commands::commands {

using nlohmann::json;

namespace {

// The value under the camelCase key when the object has it (null included), else under the snake_case key.
const json* either_key(const json& object, const char* camel, const char* snake) {
    // For {"nodeIds": null, "node_ids": ["a"]} this gives the null, which text_list then refuses;
    // the second key is not consulted.
    if (const auto it = object.find(camel); it != object.end())
        return &*it;
    if (const auto it = object.find(snake); it != object.end())
        return &*it;
    return nullptr;
}

json invalid(std::string_view reason, std::string_view message) {
    base::log::warn(kTarget, "[config_update] {}: {}", reason, message);
    return errors::value("INVALID_ARGUMENT", errors::reason(reason));
}

// An absent field passes because it is optional, and so does an empty array; an explicit null does
// not.
bool text_list(const json* value) {
    if (value == nullptr)
        return true;
    if (!value->is_array())
        return false;
    for (const auto& item : *value)
        if (!item.is_string())
            return false;
    return true;
}

}  // namespace

base::Result<ConfigUpdateRequest, json> config_update_request(const json& payload) {
    if (!payload.is_object())
        return base::err(invalid("invalid_payload", "参数必须是 JSON 对象"));
    const json* id = either_key(payload, "configId", "config_id");
    const std::string_view trimmed =
        id && id->is_string() ? base::utf8::trim(id->get_ref<const std::string&>()) : std::string_view();
    // A missing id, one that is not a string and one of blanks only all arrive here as an empty
    // view.
    if (trimmed.empty())
        return base::err(invalid("invalid_config_id", "config_id 不能为空"));
    // The key's presence is enough to refuse, whatever its value, null included.
    if (payload.contains("connectMode") || payload.contains("connect_mode"))
        return base::err(invalid("use_config_set_mode", "改接管方式请到设置里切换"));
    const json* node_ids = either_key(payload, "nodeIds", "node_ids");
    if (!text_list(node_ids))
        return base::err(invalid("invalid_node_ids", "node_ids 必须是字符串数组"));
    const json* excludes = either_key(payload, "tunExcludes", "tun_excludes");
    if (!text_list(excludes))
        return base::err(invalid("invalid_tun_excludes", "tun_excludes 必须是字符串数组"));
    json input = json::object();
    // A name that is not a string is left out without a refusal, as is the routing mode; dns is
    // passed on with whatever type it has.
    if (const auto it = payload.find("name"); it != payload.end() && it->is_string())
        input["name"] = *it;
    if (const json* mode = either_key(payload, "routingMode", "routing_mode"); mode && mode->is_string())
        input["routing_mode"] = *mode;
    if (const auto it = payload.find("dns"); it != payload.end())
        input["dns"] = *it;
    if (excludes)
        input["tun_excludes"] = *excludes;
    if (node_ids)
        input["node_ids"] = *node_ids;
    return ConfigUpdateRequest{std::string(trimmed), std::move(input)};
}

}  // namespace tolm::app_commands::commands
