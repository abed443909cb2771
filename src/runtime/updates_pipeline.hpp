// The proxy-core upgrade pipeline: from a release of the signed update manifest to a new active version of
// the runtime store. The download is streamed to disk and checked against the manifest's SHA-256 and the
// length the server declares; the archive is unpacked with the extractor's path checks, and the executable
// must carry a valid detached signature and report the release's version before it is activated. A running
// proxy core is never touched; the new version is used at its next start.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "base/http.hpp"
#include "src/runtime/error.hpp"
#include "src/runtime/updates_jobs.hpp"

namespace tolm::runtime::updates {

namespace fs = std::filesystem;

// "core-" and 16 lower-case hex digits of a fresh random 64-bit value.
std::string new_job_id();

// The sing-box executable of an unpacked release: `<dir>/sing-box`, else `<entry>/sing-box` for the first
// sub-directory (in listing order) that holds one. Only one level deep, and never through a symbolic link to
// a directory, so that an archive cannot point the search elsewhere.
std::optional<fs::path> locate_binary(const fs::path& dir);

// A failed write of the downloaded archive: "DISK_FULL" for ENOSPC (and the Windows code 112), else
// "INTERNAL".
UpdateError write_error(const std::error_code& ec);

// A RuntimeError as an "INTERNAL" UpdateError carrying its display text.
UpdateError internal(const RuntimeError& e);

// What the download step needs of the update manager: its HTTP client, the job table that takes the progress
// events, and how often download progress is reported.
struct DownloadContext {
    base::HttpClient http;
    std::shared_ptr<UpgradeJobs> jobs;
    std::chrono::milliseconds progress_interval{200};
};

// Streams `url` into `archive` (created or truncated) and returns the archive's SHA-256. A declared
// Content-Length bounds the body and must be met exactly; without one there is no size check. The cancel
// flag is polled before every piece of the body, also while the server is silent. On a failure after the
// file was created the file is deleted.
UpdateResult<std::string> download(const DownloadContext& ctx, const std::string& job_id,
                                   const base::Url& url, const fs::path& archive,
                                   const std::atomic<bool>& cancel);

}  // namespace tolm::runtime::updates
