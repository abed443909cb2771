/*
 * Builds the store's errors and turns them into text. The factories fill in only the fields that
 * their kind uses, leaving the rest empty or zero, and disk_full, display and debug choose by kind
 * which of those fields to read.
 */
#include "src/store/error.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include "base/fs.hpp"
#include "base/quote.hpp"

namespace tolm::store {
namespace {}  // namespace

StoreError StoreError::sqlite(std::string message, int extended_code, int system_errno) {
    return StoreError{StoreErrorKind::Sqlite, std::move(message), {}, extended_code, system_errno};
}

StoreError StoreError::io(std::string path, const std::error_code& ec) {
    // Only these two categories carry operating system error numbers. A value from another one is
    // stored as 0, so that disk_full cannot mistake it for an errno.
    const bool os = ec.category() == std::generic_category() || ec.category() == std::system_category();
    return StoreError{StoreErrorKind::Io, ec.message(), std::move(path), 0, os ? ec.value() : 0};
}

StoreError StoreError::invalid(std::string text) {
    return StoreError{StoreErrorKind::Invalid, std::move(text), {}, 0, 0};
}

StoreError StoreError::not_found(std::string text) {
    return StoreError{StoreErrorKind::NotFound, std::move(text), {}, 0, 0};
}

bool StoreError::disk_full() const {
    // The low byte of an extended code is the primary code. SQLITE_IOERR_WRITE, 778, gives 10, a
    // general I/O error and not SQLITE_FULL, so the errno below decides.
    if (kind == StoreErrorKind::Sqlite && (sqlite_code & 0xff) == SQLITE_FULL)
        return true;
    return (kind == StoreErrorKind::Sqlite || kind == StoreErrorKind::Io) && base::is_disk_full(system_errno);
}

std::string StoreError::display() const {
    switch (kind) {
        case StoreErrorKind::Sqlite:
            return "sqlite error: " + message;
        case StoreErrorKind::Io:
            return base::io_error_text(path, message);
        case StoreErrorKind::Invalid:
            return "数据不合法：" + message;
        case StoreErrorKind::NotFound:
            return "找不到记录：" + message;
    }
    // Reached only if kind holds none of the four enumerators.
    return message;
}

std::string StoreError::debug() const {
    switch (kind) {
        case StoreErrorKind::Sqlite:
            return fmt::format("Sqlite({}, code {})", base::debug_quote(message), sqlite_code);
        case StoreErrorKind::Io:
            // Doubled braces print as single ones in a fmt format string.
            return fmt::format("Io {{ path: {}, source: {} }}", base::debug_quote(path),
                               base::debug_quote(message));
        case StoreErrorKind::Invalid:
            return fmt::format("Invalid({})", base::debug_quote(message));
        case StoreErrorKind::NotFound:
            return fmt::format("NotFound({})", base::debug_quote(message));
    }
    return message;
}

}  // namespace tolm::store
