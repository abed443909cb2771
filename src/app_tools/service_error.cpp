#include "src/app_tools/service_error.hpp"

#include <algorithm>
#include <array>

namespace tolm::app_tools {

std::optional<std::pair<std::string, std::string>> split_code(std::string_view text) {
    const auto at = text.find(": ");
    if (at == std::string_view::npos || at == 0)
        return std::nullopt;
    const auto code = text.substr(0, at);
    for (const char c : code) {
        if (!((c >= 'A' && c <= 'Z') || c == '_'))
            return std::nullopt;
    }
    return std::make_pair(std::string(code), std::string(text.substr(at + 2)));
}

envelope::OrvenError service_error(const services::Error& error) {
    if (const auto* s = error.service()) {
        auto out = envelope::OrvenError::make(s->code, s->message);
        out.retryable = s->retryable;
        out.details = s->details;
        return out;
    }
    return tool_error(error);
}

envelope::OrvenError tool_error(const services::Error& error) {
    const std::string text = error.display();
    if (auto split = split_code(text))
        return envelope::OrvenError::make(std::move(split->first), std::move(split->second));
    return envelope::OrvenError::make("INTERNAL", text);
}

bool refused_before_writing(const envelope::OrvenError& error) {
    static constexpr std::array<std::string_view, 6> kRefusals = {
        "INVALID_ARGUMENT", "NOT_FOUND", "PRECONDITION_FAILED", "CONFLICT", "UPSTREAM_ERROR", "UNSUPPORTED"};
    if (std::find(kRefusals.begin(), kRefusals.end(), error.code) == kRefusals.end())
        return false;
    if (!error.details || !error.details->is_object())
        return false;
    const auto reason = error.details->find("reason");
    return reason != error.details->end() && reason->is_string();
}

bool refused_before_writing(const services::Error& error) {
    return refused_before_writing(service_error(error));
}

}  // namespace tolm::app_tools
