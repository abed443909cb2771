/*
 * Turns failures from several sources, such as plain texts, service errors, store errors and
 * rejected files, into one uniform command error value. The builders all end in value(), directly
 * or through another builder, so the set of keys is fixed in one place, and reason() supplies the
 * usual details object. Explaining texts are logged on the way and left out of the answer. The
 * code also fetches the global store and a node's subscription, giving such a value on failure,
 * and judges whether a failed server destroy is in doubt.
 */
#include "src/app_commands/errors.hpp"

#include "base/log.hpp"
#include "src/control_plane/error.hpp"
#include "src/services/error.hpp"
#include "src/store/db.hpp"
#include "src/store/error.hpp"
#include "src/store/subscriptions.hpp"

namespace tolm::app_commands::errors {
namespace {
constexpr std::string_view kErrorsLog = "tolm_lib::agent::commands";
}

using nlohmann::json;

// The json type keeps object keys sorted, so the dumped text has them in this order however they
// are listed here.
json value(std::string_view code, json details, bool retryable) {
    return json{{"code", code},
                {"contract_version", kContractVersion},
                {"details", std::move(details)},
                {"message", ""},
                {"request_id", ""},
                {"retryable", retryable}};
}

json reason(std::string_view reason) {
    return json{{"reason", reason}};
}

json command_error(std::string_view code, std::string_view text, json details) {
    if (!text.empty())
        base::log::warn(kErrorsLog, "[command] {}: {}", code, text);
    return value(code, std::move(details));
}

json error_value(std::string_view text) {
    base::log::warn(kErrorsLog, "[command] {}", text);
    std::string_view code = "INTERNAL";
    // The first match counts and the space is part of it: "NOT_FOUND: a: b" yields NOT_FOUND,
    // while "NOT_FOUND:x" has no match and stays INTERNAL.
    auto colon = text.find(": ");
    // A colon at position 0 must be ruled out: the loop would not run for an empty head, and the
    // code would become an empty string.
    if (colon != std::string_view::npos && colon > 0) {
        auto head = text.substr(0, colon);
        bool upper = true;
        for (char c : head)
            upper = upper && ((c >= 'A' && c <= 'Z') || c == '_');
        if (upper)
            code = head;
    }
    return value(code, nullptr);
}

json error_value(const services::Error& error) {
    const auto* service = error.service();
    // Any other error goes through the text overload, which does the logging and looks for a code
    // in the text.
    if (service == nullptr)
        return error_value(error.display());
    if (!service->message.empty())
        base::log::warn(kErrorsLog, "[service] {}: {}", service->code, service->message);
    json details = service->details ? *service->details : json();
    if (service->code != "SECRET_STORE")
        return value(service->code, std::move(details), service->retryable);
    // Writing a key into a json text or array would throw, so anything but an object is replaced
    // by an empty one. An object keeps its other keys: {"reason": "io", "path": "p"} becomes
    // {"reason": "keychain_failed", "path": "p"}.
    if (!details.is_object())
        details = json::object();
    details["reason"] = "keychain_failed";
    return value("INTERNAL", std::move(details), service->retryable);
}

json llm_error(std::string_view kind, std::string_view message) {
    // These defaults serve every kind not matched below: "key_required" gives INVALID_ARGUMENT
    // with reason "key_required". Matching is case-sensitive, so "internal" also ends here, unlike
    // "INTERNAL".
    std::string_view code = "INVALID_ARGUMENT";
    std::string_view why = kind;
    if (kind == "no_key" || kind == "builtin_provider") {
        code = "PRECONDITION_FAILED";
    } else if (kind == "not_found") {
        code = "NOT_FOUND";
    } else if (kind == "INTERNAL") {
        code = "INTERNAL";
        why = "internal";
    } else if (kind == "SECRET_STORE") {
        code = "INTERNAL";
        why = "keychain_failed";
    } else if (kind == "disk_full") {
        code = "INTERNAL";
    }
    base::log::warn(kErrorsLog, "[llm] {}/{}: {}", code, why, message);
    return value(code, reason(why));
}

json report_error_value(std::string_view code, std::string_view message,
                        const std::optional<std::string>& why) {
    return command_error(code, message, why ? reason(*why) : json());
}

json store_error_value(const store::StoreError& error, bool retryable) {
    return value("INTERNAL", reason(error.disk_full() ? "disk_full" : "store_error"), retryable);
}

base::Result<std::shared_ptr<store::Store>, json> global_store() {
    auto store = store::GLOBAL.get();
    if (!store)
        return base::err(subscription_store_missing());
    return store;
}

json subscription_store_missing() {
    // The empty text keeps command_error from logging.
    return command_error("INTERNAL", "", reason("store_unavailable"));
}

json file_error(std::string_view why, std::string_view message, bool too_large) {
    base::log::warn(kErrorsLog, "[node_import_file] {}: {}", why, message);
    json details = reason(why);
    if (too_large)
        details["max_bytes"] = kMaxImportFileBytes;
    return value("INVALID_ARGUMENT", std::move(details));
}

json node_in_subscription_error(std::string_view subscription_id) {
    return value("PRECONDITION_FAILED",
                 json{{"reason", "node_in_subscription"}, {"subscription_id", subscription_id}});
}

base::Result<std::optional<std::string>, json> subscription_owner(store::Store& store,
                                                                  const std::string& node_id) {
    auto conn = store.conn();
    auto owner = store::subscriptions::subscription_for_node(*conn, node_id);
    if (owner)
        return std::move(*owner);
    // store_error_value logs nothing, so the node and the cause have to be logged here.
    base::log::warn(kErrorsLog, "读取节点订阅归属失败 node={}：{}", node_id, owner.error().display());
    return base::err(store_error_value(owner.error(), /*retryable=*/true));
}

bool destroy_outcome_uncertain(const control_plane::CpError& error) {
    if (error.code == "TIMEOUT")
        return true;
    if (!error.details.is_object())
        return false;
    const auto it = error.details.find("transport");
    // The type test must come first, since get<bool>() throws on any other type; a "transport"
    // holding the text "true" therefore counts as false.
    return it != error.details.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace tolm::app_commands::errors
