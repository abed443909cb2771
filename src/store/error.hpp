// The one error type of the local store. Every operation of every table module returns it; the display
// texts are what the application logs and, for Invalid and NotFound, what the user reads.
#pragma once

#include <string>
#include <system_error>

#include "base/result.hpp"

namespace tolm::store {

enum class StoreErrorKind {
    Sqlite,    // any failure of the SQLite layer (constraint, busy, bad column type, ...)
    Io,        // a file or directory operation failed
    Invalid,   // data the store refuses, with a message for the user
    NotFound,  // a row the operation needed is missing
};

struct StoreError {
    StoreErrorKind kind = StoreErrorKind::Sqlite;
    // Sqlite: the library's message; Io: the operating system's error text; Invalid / NotFound: the text.
    std::string message;
    // Io only: the file or directory concerned.
    std::string path;
    // Sqlite only: SQLite's extended result code (0 for errors raised by the store's own row readers).
    int sqlite_code = 0;
    // The operating system's error number behind a failed file operation or SQLite I/O (0 when none).
    int system_errno = 0;

    static StoreError sqlite(std::string message, int extended_code = 0, int system_errno = 0);
    static StoreError io(std::string path, const std::error_code& ec);
    static StoreError invalid(std::string text);
    static StoreError not_found(std::string text);

    bool is(StoreErrorKind k) const { return kind == k; }
    // The write failed for want of space: SQLite found the disk full, or the system said so (ENOSPC,
    // EDQUOT). Whatever the write was part of was rolled back.
    bool disk_full() const;
    // "sqlite error: …", "io error at \"/p\": …", "数据不合法：…", "找不到记录：…".
    std::string display() const;
    // Names the variant and its fields, for logs written by developers.
    std::string debug() const;

    friend bool operator==(const StoreError&, const StoreError&) = default;
};

template <class T>
using StoreResult = base::Result<T, StoreError>;

}  // namespace tolm::store
