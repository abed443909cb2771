// Writing a whole buffer to an open descriptor, through base/fs's failable system-call seam (so tests can
// make it fail). For files written in place, such as journals and lock files; whole-file replacement is
// base/fs's write_file_atomic.
#pragma once

#include <string_view>
#include <system_error>

#include "base/result.hpp"

namespace tolm::base {

// Writes all of `bytes` to a descriptor, retrying short and interrupted writes; the error is the system's
// (bytes before the failing write may have been written).
[[nodiscard]] Result<void, std::error_code> write_all(int fd, std::string_view bytes);

}  // namespace tolm::base
