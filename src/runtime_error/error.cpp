#include "src/runtime_error/error.hpp"

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/quote.hpp"

namespace tolm::runtime {

RuntimeError RuntimeError::platform_not_supported(std::string platform, std::string arch) {
    return two_texts(RuntimeErrorKind::PlatformNotSupported, std::move(platform), std::move(arch));
}

RuntimeError RuntimeError::release_not_found(std::string platform, std::string arch) {
    return two_texts(RuntimeErrorKind::ReleaseNotFound, std::move(platform), std::move(arch));
}

RuntimeError RuntimeError::checksum_mismatch(std::string expected_hex, std::string actual_hex) {
    return two_texts(RuntimeErrorKind::ChecksumMismatch, std::move(expected_hex), std::move(actual_hex));
}

RuntimeError RuntimeError::size_mismatch(std::uint64_t expected, std::uint64_t actual) {
    RuntimeError e = simple(RuntimeErrorKind::SizeMismatch, {});
    e.expected = expected;
    e.actual = actual;
    return e;
}

RuntimeError RuntimeError::unsafe_entry(std::string entry, std::string reason) {
    return two_texts(RuntimeErrorKind::UnsafeEntry, std::move(entry), std::move(reason));
}

RuntimeError RuntimeError::io_error(std::filesystem::path p, std::error_code ec) {
    RuntimeError e = simple(RuntimeErrorKind::Io, {});
    e.path = std::move(p);
    e.io = ec;
    return e;
}

RuntimeError RuntimeError::start_timeout(std::uint64_t waited_ms) {
    RuntimeError e = simple(RuntimeErrorKind::StartTimeout, {});
    e.expected = waited_ms;
    return e;
}

RuntimeError RuntimeError::invalid_state(std::string current, std::string action) {
    return two_texts(RuntimeErrorKind::InvalidState, std::move(current), std::move(action));
}

RuntimeError RuntimeError::unsupported(std::string m, nlohmann::json details) {
    RuntimeError e = simple(RuntimeErrorKind::Unsupported, std::move(m));
    e.details = std::move(details);
    return e;
}

RuntimeError RuntimeError::precondition(std::string reason, std::string m) {
    return two_texts(RuntimeErrorKind::Precondition, std::move(reason), std::move(m));
}

const char* RuntimeError::code() const {
    switch (kind) {
        case RuntimeErrorKind::PlatformNotSupported:
            return "UNSUPPORTED";
        case RuntimeErrorKind::ReleaseNotFound:
            return "RUNTIME_VERSION_UNSUPPORTED";
        case RuntimeErrorKind::Http:
        case RuntimeErrorKind::Download:
            return "UPSTREAM_ERROR";
        case RuntimeErrorKind::ChecksumMismatch:
        case RuntimeErrorKind::SizeMismatch:
        case RuntimeErrorKind::UnsafeEntry:
        case RuntimeErrorKind::Archive:
        case RuntimeErrorKind::Precondition:
            return "PRECONDITION_FAILED";
        case RuntimeErrorKind::Io:
        case RuntimeErrorKind::Proxy:
        case RuntimeErrorKind::StateFile:
            return "INTERNAL";
        case RuntimeErrorKind::Process:
            return message.find("failed to spawn") != std::string::npos ? "RUNTIME_BINARY_NOT_EXECUTABLE"
                                                                        : "RUNTIME_EXITED";
        case RuntimeErrorKind::StartTimeout:
            return "RUNTIME_START_TIMEOUT";
        case RuntimeErrorKind::InvalidState:
            return "RUNTIME_BUSY";
        case RuntimeErrorKind::Clash:
            return "RUNTIME_CLASH_UPSTREAM_ERROR";
        case RuntimeErrorKind::NotInstalled:
        case RuntimeErrorKind::RuntimeUnavailable:
            return "RUNTIME_NOT_INSTALLED";
        case RuntimeErrorKind::InstallAborted:
            return "CANCELLED";
        case RuntimeErrorKind::Config:
            return "INVALID_ARGUMENT";
        case RuntimeErrorKind::ConfigInvalid:
            return "RUNTIME_CONFIG_INVALID";
        case RuntimeErrorKind::Unsupported:
            return "UNSUPPORTED";
    }
    return "INTERNAL";
}

std::string RuntimeError::display() const {
    switch (kind) {
        case RuntimeErrorKind::PlatformNotSupported:
            return fmt::format("platform not supported: {}/{}", message, second);
        case RuntimeErrorKind::ReleaseNotFound:
            return fmt::format("release not found for {}/{}", message, second);
        case RuntimeErrorKind::Http:
            return "http error: " + message;
        case RuntimeErrorKind::Download:
            return "download failed: " + message;
        case RuntimeErrorKind::ChecksumMismatch:
            return fmt::format("checksum mismatch: expected sha256 {}, got {}", message, second);
        case RuntimeErrorKind::SizeMismatch:
            return fmt::format("size mismatch: expected {} bytes, got {}", expected, actual);
        case RuntimeErrorKind::UnsafeEntry:
            return fmt::format("unsafe archive entry {}: {}", message, second);
        case RuntimeErrorKind::Archive:
            return "archive error: " + message;
        case RuntimeErrorKind::Io:
            return base::io_error_text(path, io.message());
        case RuntimeErrorKind::Process:
            return "process error: " + message;
        case RuntimeErrorKind::StartTimeout:
            return fmt::format("runtime startup timed out after {} ms", expected);
        case RuntimeErrorKind::InvalidState:
            return fmt::format("invalid state: current={}, action={}", message, second);
        case RuntimeErrorKind::Clash:
            return "clash api error: " + message;
        case RuntimeErrorKind::NotInstalled:
            return "runtime is not installed";
        case RuntimeErrorKind::RuntimeUnavailable:
            return message;
        case RuntimeErrorKind::InstallAborted:
            return "install aborted";
        case RuntimeErrorKind::Config:
            return "config error: " + message;
        case RuntimeErrorKind::ConfigInvalid:
            return "config validation failed: " + message;
        case RuntimeErrorKind::Proxy:
            return "proxy error: " + message;
        case RuntimeErrorKind::StateFile:
            return "state file error: " + message;
        case RuntimeErrorKind::Unsupported:
            return "unsupported: " + message;
        case RuntimeErrorKind::Precondition:
            return fmt::format("precondition failed ({}): {}", message, second);
    }
    return message;
}

std::string quoted_path(const std::filesystem::path& p) {
    return base::debug_quote(p.native());
}

}  // namespace tolm::runtime
