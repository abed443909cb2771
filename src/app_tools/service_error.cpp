#include "src/app_tools/service_error.hpp"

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

}  // namespace tolm::app_tools
