// The application's updater facility: one feed endpoint, the release it offers for this platform, the package
// download (streamed, capped, with a callback per chunk) checked against a minisign public key, and the
// install of a package (a tar.gz holding the program) over the running program's file. Feed and package
// travel over HTTPS only, never through a proxy, and a redirect may only lead to HTTPS. What it needs of the
// layers above it (which version is newer, how an archive is unpacked safely) it is given.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.hpp"
#include "base/result.hpp"

namespace tolm::updater {

inline constexpr std::uint64_t kMaxFeedBytes = 1024 * 1024;
inline constexpr std::uint64_t kMaxPackageBytes = 256ull * 1024 * 1024;
// The platform name the feed lists packages under.
inline constexpr const char* kLinuxTarget = "linux-x86_64";
// The program's file name inside a package.
inline constexpr const char* kProgramEntry = "tolm";

enum class ErrorKind {
    build,      // the endpoint or the client settings are unusable
    feed,       // the feed could not be fetched or read
    download,   // the package could not be fetched
    signature,  // the package does not verify against the key
    install,    // the package could not be put in place
};

struct Error {
    ErrorKind kind = ErrorKind::feed;
    std::string text;  // the display text
    // The request got no answer at all (the host was not found or not reached, or the time ran out).
    bool unanswered = false;
};

template <class T>
using Result = base::Result<T, Error>;

// Whether `offered` is a newer version than `current`; false when either does not parse.
using VersionOrder = std::function<bool(std::string_view offered, std::string_view current)>;
// Unpacks the archive file below `dest` (created) by the caller's rules; the error's text otherwise.
using Unpack = std::function<base::Result<void, std::string>(const std::filesystem::path& archive,
                                                             const std::filesystem::path& dest)>;

struct Settings {
    std::string endpoint;  // the feed's URL
    std::string pubkey;    // base64 of the minisign public key document
    std::string current_version;
    std::string target = kLinuxTarget;
    VersionOrder newer;
    Unpack unpack;
    // The file a package replaces: the program as resolved when it started.
    std::filesystem::path program;
    std::chrono::milliseconds connect_timeout{15'000};
    std::chrono::milliseconds read_timeout{30'000};
    // A PEM file of trusted authorities in place of the system's (tests).
    std::optional<std::string> ca_file;
};

// A release the feed offers for this platform.
struct Release {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature;  // base64 of the minisign signature document, as the feed gave it
};

// Chunk length and the declared total length, when the response had one.
using OnChunk = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

class Updater {
  public:
    // Checks the endpoint (an HTTPS URL) and the client settings.
    static Result<Updater> build(Settings settings);

    const Settings& settings() const { return settings_; }

    // The feed's release for this platform when it is newer than the running version; nothing when the feed
    // answers 204 or offers nothing newer.
    Result<std::optional<Release>> check(
        const base::CancellationToken& cancel = base::CancellationToken::none()) const;

    // The package's bytes once they verify against the key. Signature failures have the kind `signature`.
    Result<std::string> download(
        const Release& release, const OnChunk& on_chunk,
        const base::CancellationToken& cancel = base::CancellationToken::none()) const;

    // Unpacks the package beside the program and renames the new program over it (flushed to disk first).
    Result<void> install(const Release& release, std::string_view package) const;

  private:
    explicit Updater(Settings settings) : settings_(std::move(settings)) {}
    Settings settings_;
};

}  // namespace tolm::updater
