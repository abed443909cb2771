#include "src/store/error.hpp"

#include <fmt/format.h>

namespace tolm::store {
namespace {

// The path as a double-quoted literal with quotes, backslashes and control characters escaped, so that a
// file name with odd characters cannot forge the rest of a log line.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace

StoreError StoreError::sqlite(std::string message, int extended_code) {
    return StoreError{StoreErrorKind::Sqlite, std::move(message), {}, extended_code};
}

StoreError StoreError::io(std::string path, const std::error_code& ec) {
    return StoreError{StoreErrorKind::Io, ec.message(), std::move(path), 0};
}

StoreError StoreError::invalid(std::string text) {
    return StoreError{StoreErrorKind::Invalid, std::move(text), {}, 0};
}

StoreError StoreError::not_found(std::string text) {
    return StoreError{StoreErrorKind::NotFound, std::move(text), {}, 0};
}

std::string StoreError::display() const {
    switch (kind) {
        case StoreErrorKind::Sqlite:
            return "sqlite error: " + message;
        case StoreErrorKind::Io:
            return fmt::format("io error at {}: {}", quoted(path), message);
        case StoreErrorKind::Invalid:
            return "数据不合法：" + message;
        case StoreErrorKind::NotFound:
            return "找不到记录：" + message;
    }
    return message;
}

std::string StoreError::debug() const {
    switch (kind) {
        case StoreErrorKind::Sqlite:
            return fmt::format("Sqlite({}, code {})", quoted(message), sqlite_code);
        case StoreErrorKind::Io:
            return fmt::format("Io {{ path: {}, source: {} }}", quoted(path), quoted(message));
        case StoreErrorKind::Invalid:
            return fmt::format("Invalid({})", quoted(message));
        case StoreErrorKind::NotFound:
            return fmt::format("NotFound({})", quoted(message));
    }
    return message;
}

}  // namespace tolm::store
