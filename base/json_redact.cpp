#include "base/json_redact.hpp"

#include <string_view>
#include <utility>

#include "base/json_shown.hpp"

namespace tolm::base {

namespace {

// The found value of "invalid type: {found}, expected {what}" reduced to its kind word. The expected part is
// the reader's own text; the last ", expected " starts it even when a quoted value holds those words.
std::string without_found(std::string_view message, std::string_view prefix) {
    const std::size_t tail = message.rfind(", expected ");
    if (tail == std::string_view::npos || tail < prefix.size())
        return std::string(prefix) + "value";
    const std::string_view kind = json_shown_kind(message.substr(prefix.size(), tail - prefix.size()));
    return std::string(prefix) + std::string(kind) + std::string(message.substr(tail));
}

// "unknown variant `{value}`, expected ..." without the value.
std::string without_name(std::string_view message, std::string_view prefix) {
    for (std::string_view end : {std::string_view("`, expected "), std::string_view("`, there are no ")}) {
        const std::size_t at = message.rfind(end);
        if (at != std::string_view::npos && at >= prefix.size())
            return std::string(prefix.substr(0, prefix.size() - 2)) + std::string(message.substr(at + 1));
    }
    return std::string(prefix.substr(0, prefix.size() - 2));
}

}  // namespace

std::string json_error_without_input(const JsonError& error) {
    std::string_view m = error.message;
    JsonError out = error;
    if (m.starts_with("invalid type: "))
        out.message = without_found(m, "invalid type: ");
    else if (m.starts_with("invalid value: "))
        out.message = without_found(m, "invalid value: ");
    else if (m.starts_with("unknown variant `"))
        out.message = without_name(m, "unknown variant `");
    else if (m.starts_with("unknown field `"))
        out.message = without_name(m, "unknown field `");
    return out.to_string();
}

}  // namespace tolm::base
