/*
 * Builds the JSON error values that commands answer with. The other builders end in value(), which
 * fixes the set of keys, while command_error and error_value also write the explaining text to the
 * log, because the "message" they return stays empty.
 */
#include "src/agent/errors.hpp"

#include "base/log.hpp"
#include "src/store/db.hpp"

namespace tolm::agent::errors {
namespace {
constexpr std::string_view kTarget = "tolm_lib::agent::commands";
}

nlohmann::json value(std::string_view code, nlohmann::json details, bool retryable) {
    return nlohmann::json{{"code", code},
                          {"contract_version", kContractVersion},
                          {"details", std::move(details)},
                          {"message", ""},
                          {"request_id", ""},
                          {"retryable", retryable}};
}

nlohmann::json reason(std::string_view reason) {
    return nlohmann::json{{"reason", reason}};
}

nlohmann::json command_error(std::string_view code, std::string_view text, nlohmann::json details) {
    if (!text.empty())
        base::log::warn(kTarget, "[command] {}: {}", code, text);
    return value(code, std::move(details));
}

nlohmann::json error_value(std::string_view text) {
    base::log::warn(kTarget, "[command] {}", text);
    std::string_view code = "INTERNAL";
    // A code is taken from the first ": " only, so "NOT_FOUND: no row" gives NOT_FOUND, while
    // "open failed: no row" has lower-case letters before it and stays INTERNAL.
    auto colon = text.find(": ");
    // Without the check for a position above 0, a text starting with ": " would pass the letter
    // loop untested and give an empty code.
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

base::Result<std::shared_ptr<store::Store>, nlohmann::json> global_store() {
    auto store = store::GLOBAL.get();
    if (!store)
        return base::err(value("INTERNAL", reason("store_unavailable")));
    return store;
}

}  // namespace tolm::agent::errors
