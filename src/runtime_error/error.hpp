// The error of the proxy-core installer, the supervisor, the configuration builder and the runtime's file
// helpers: an English display text for logs and a fixed upper-case wire code per kind, which is what reaches
// the UI. A library of its own so that the configuration builder uses it without linking the installer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

namespace tolm::runtime {

enum class RuntimeErrorKind {
    PlatformNotSupported,
    ReleaseNotFound,
    Http,
    Download,
    ChecksumMismatch,
    SizeMismatch,
    UnsafeEntry,
    Archive,
    Io,
    Process,
    StartTimeout,
    InvalidState,
    Clash,
    NotInstalled,
    RuntimeUnavailable,
    InstallAborted,
    Config,
    ConfigInvalid,
    Proxy,
    StateFile,
    Unsupported,
    Precondition,
};

// One record for every kind; only the fields a kind names are meaningful (see the named constructors).
struct RuntimeError {
    RuntimeErrorKind kind = RuntimeErrorKind::Config;
    std::string message;  // message; platform; entry; expected digest; current state; precondition reason
    std::string second;   // arch; reason of an unsafe entry; actual digest; action
    std::filesystem::path path;
    std::error_code io;
    std::uint64_t expected = 0;  // sizes; milliseconds waited
    std::uint64_t actual = 0;
    nlohmann::json details;

    static RuntimeError platform_not_supported(std::string platform, std::string arch);
    static RuntimeError release_not_found(std::string platform, std::string arch);
    static RuntimeError http(std::string m) { return simple(RuntimeErrorKind::Http, std::move(m)); }
    static RuntimeError download(std::string m) { return simple(RuntimeErrorKind::Download, std::move(m)); }
    static RuntimeError checksum_mismatch(std::string expected_hex, std::string actual_hex);
    static RuntimeError size_mismatch(std::uint64_t expected, std::uint64_t actual);
    static RuntimeError unsafe_entry(std::string entry, std::string reason);
    static RuntimeError archive(std::string m) { return simple(RuntimeErrorKind::Archive, std::move(m)); }
    static RuntimeError io_error(std::filesystem::path p, std::error_code ec);
    static RuntimeError process(std::string m) { return simple(RuntimeErrorKind::Process, std::move(m)); }
    static RuntimeError start_timeout(std::uint64_t waited_ms);
    static RuntimeError invalid_state(std::string current, std::string action);
    static RuntimeError clash(std::string m) { return simple(RuntimeErrorKind::Clash, std::move(m)); }
    static RuntimeError not_installed() { return simple(RuntimeErrorKind::NotInstalled, {}); }
    static RuntimeError unavailable(std::string m) {
        return simple(RuntimeErrorKind::RuntimeUnavailable, std::move(m));
    }
    static RuntimeError install_aborted() { return simple(RuntimeErrorKind::InstallAborted, {}); }
    static RuntimeError config(std::string m) { return simple(RuntimeErrorKind::Config, std::move(m)); }
    static RuntimeError config_invalid(std::string m) {
        return simple(RuntimeErrorKind::ConfigInvalid, std::move(m));
    }
    static RuntimeError proxy(std::string m) { return simple(RuntimeErrorKind::Proxy, std::move(m)); }
    static RuntimeError state_file(std::string m) {
        return simple(RuntimeErrorKind::StateFile, std::move(m));
    }
    static RuntimeError unsupported(std::string m, nlohmann::json details);
    static RuntimeError precondition(std::string reason, std::string m);

    // The wire code, e.g. "INVALID_ARGUMENT".
    const char* code() const;
    // The English display text, e.g. "config error: clash_port must not be zero".
    std::string display() const;

  private:
    static RuntimeError simple(RuntimeErrorKind k, std::string m) {
        RuntimeError e;
        e.kind = k;
        e.message = std::move(m);
        return e;
    }
    // An error that names two texts: the message and `second`.
    static RuntimeError two_texts(RuntimeErrorKind k, std::string m, std::string second) {
        RuntimeError e = simple(k, std::move(m));
        e.second = std::move(second);
        return e;
    }
};

// The debug form of a path: in double quotes, with quotes, backslashes and control characters escaped.
std::string quoted_path(const std::filesystem::path& p);

}  // namespace tolm::runtime
