/*
 * Runs an upgrade of the sing-box runtime from request to activation. begin claims the single
 * active-job slot, prepares the upgrade on the caller's thread (fetches the manifest, picks the
 * release, compares versions) and spawns run_job. That task downloads into a staging directory,
 * checks the archive's hash, unpacks it, checks the executable's signature and reported version,
 * and activates it. The manager and options are shared through state_, and a cancel flag travels
 * with the job. The slot must be emptied on every path, since a claimed slot makes further
 * upgrades fail as busy.
 */
#include "src/runtime/updates_pipeline.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>

#include "base/guard.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "src/runtime/archive.hpp"
#include "src/runtime/fsutil.hpp"
#include "src/runtime/semver.hpp"
#include "src/runtime/signature.hpp"

namespace tolm::runtime::updates {

namespace {

// How long one wait for the body may last before the cancel flag is looked at again.
constexpr std::chrono::milliseconds kCancelPoll{250};

UpdateError cancelled() {
    return UpdateError::make(update_code::CANCELLED, "已取消");
}

// Returns a length only when the whole header value is one decimal number that fits 64 bits. Text
// such as "12, 12", an empty value or an overflow gives nullopt, and the download then runs
// without a length check.
std::optional<std::uint64_t> declared_length(const base::HttpStream& stream) {
    auto text = stream.header("content-length");
    if (!text)
        return std::nullopt;
    std::uint64_t n = 0;
    const char* end = text->data() + text->size();
    auto [p, ec] = std::from_chars(text->data(), end, n);
    if (ec != std::errc() || p != end)
        return std::nullopt;
    return n;
}

std::string status_text(int status) {
    std::string_view reason = base::http_reason_phrase(status);
    return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

// libcurl reports a body that stopped before its declared length as an error ("transfer closed with N bytes
// remaining to read"); for the download that is a short body, which the length check reports with both
// counts, not a broken connection.
bool is_short_body(const base::HttpError& e) {
    return e.code == base::HttpErrorCode::receive_failed &&
           e.detail.find("transfer closed with") != std::string::npos;
}

// Has to be called right after the failing system call, before anything else can change errno.
std::error_code last_error() {
    return {errno, std::system_category()};
}

// Folds only A to Z, independent of the locale. Hex digests are compared with it, so "AB12" equals
// "ab12".
bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// Loops because write may take only part of the bytes, and starts again when a signal interrupts
// it. On false, errno still describes the failed write, which the caller reads through last_error.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::string new_job_id() {
    return fmt::format("core-{:016x}", base::random_u64());
}

// Looks for the executable in the directory itself and then one level down, which covers archives
// that wrap their content in a top folder. Deeper levels are not searched.
std::optional<fs::path> locate_binary(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_regular_file(dir / "sing-box", ec))
        return dir / "sing-box";
    fs::directory_iterator it(dir, ec);
    if (ec)
        return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            return std::nullopt;
        // An entry whose type cannot be read cannot hold the executable; the others still may.
        std::error_code type_ec;
        // symlink_status does not follow links, so a link to a directory is not entered. Plain
        // files, such as the downloaded archive lying in the same directory, are passed over too.
        const fs::file_status status = it->symlink_status(type_ec);
        if (type_ec || !fs::is_directory(status))
            continue;
        const fs::path candidate = it->path() / "sing-box";
        std::error_code file_ec;
        if (fs::is_regular_file(candidate, file_ec))
            return candidate;
    }
    return std::nullopt;
}

// The two numeric values are compared only for system and generic error codes, since the same
// number in another category would mean something else.
UpdateError write_error(const std::error_code& ec) {
    const bool os_error = ec.category() == std::system_category() || ec.category() == std::generic_category();
    if (os_error && (ec.value() == 28 || ec.value() == 112))
        return UpdateError::make(update_code::DISK_FULL, "磁盘空间不足：" + ec.message());
    return UpdateError::make(update_code::INTERNAL, "写入临时文件失败：" + ec.message());
}

UpdateError internal(const RuntimeError& e) {
    return UpdateError::make(update_code::INTERNAL, e.display());
}

// An explicit format wins over the address: "ZIP" gives Zip and any other text gives TarGz.
// Without a format, the end of the URL decides.
ArchiveFormat archive_format_of(const UpdateRelease& release) {
    if (release.format)
        return iequals_ascii(*release.format, "zip") ? ArchiveFormat::Zip : ArchiveFormat::TarGz;
    return release.url.ends_with(".zip") ? ArchiveFormat::Zip : ArchiveFormat::TarGz;
}

// Guards against the release changing between the moment the user confirmed it and the start of
// the upgrade. Without an expected hash there is nothing to compare and the release passes. On a
// mismatch, details carries both hashes and both versions so that the caller can ask again.
UpdateResult<void> ensure_artifact_matches(const std::optional<std::string>& expected_sha256,
                                           const UpdateRelease& release, const std::string& current_version) {
    if (!expected_sha256 || iequals_ascii(*expected_sha256, release.sha256))
        return {};
    UpdateError e =
        UpdateError::make(update_code::PRECONDITION_FAILED,
                          fmt::format("目标版本 {} 的更新内容已变化，需要重新确认", release.version));
    e.details = nlohmann::json{{"actual_sha256", release.sha256},
                               {"current_version", current_version},
                               {"expected_sha256", *expected_sha256},
                               {"reason", "artifact_changed"},
                               {"target_version", release.version}};
    return base::err(std::move(e));
}

// The state is const and held by a shared_ptr, so copies of the pipeline are cheap and share it.
// The spawned task relies on this: its own copy keeps the manager alive after the caller's
// pipeline is gone.
UpgradePipeline::UpgradePipeline(UpdateManager manager, UpgradeOptions options)
    : state_(std::make_shared<const State>(State{std::move(manager), std::move(options)})) {}

UpdateResult<std::string> UpgradePipeline::start(const std::string& version, const std::string& origin,
                                                 const std::optional<std::string>& expected_sha256) const {
    auto started = begin(version, origin, expected_sha256);
    if (!started)
        return base::err(std::move(started).error());
    return std::move(started->job_id);
}

UpdateResult<StartedUpgrade> UpgradePipeline::begin(const std::string& version, const std::string& origin,
                                                    const std::optional<std::string>& expected_sha256) const {
    // Checked before the slot is claimed, so a malformed version is refused without touching a
    // running job or the network.
    if (!parse_semver(version))
        return base::err(UpdateError::make(update_code::NOT_FOUND, "版本号格式不对"));
    const std::string job_id = new_job_id();
    ActiveJob active{job_id, std::make_shared<std::atomic<bool>>(false)};
    // Taken before active is moved into the job table; the task and the table then share one flag,
    // and setting it there reaches the download.
    auto cancel = active.cancel_flag;
    UpgradeJobs& jobs = state_->manager.jobs();
    if (!jobs.try_claim_active(std::move(active)))
        return base::err(UpdateError::busy());
    // Until the task owns the slot, every way out of here empties it again.
    auto release_slot = base::make_scope_guard([&jobs] { jobs.clear_active(); });
    auto prepared = prepare(version, expected_sha256);
    if (!prepared)
        return base::err(std::move(prepared).error());
    // Recorded only once prepare has succeeded, so a refused request leaves no started job behind,
    // and before the spawn, so the task cannot finish a job that was not yet recorded.
    jobs.record_start(job_id, origin, prepared->current_version, prepared->release.version);
    StartedUpgrade started{job_id, prepared->current_version, prepared->release.version};
    base::Runtime& runtime =
        state_->options.runtime != nullptr ? *state_->options.runtime : base::Runtime::global();
    // The handle is dropped: the task closes the job and empties the slot on its own.
    (void)runtime.spawn([self = *this, job_id, release = std::move(prepared->release), cancel] {
        self.run_job(job_id, release, cancel);
    });
    // From here the task empties the slot. Had spawn thrown, the guard would still be armed and
    // would have done it.
    release_slot.dismiss();
    return started;
}

// Tries once, and a second time only after NETWORK_UNREACHABLE and while check_window is still
// open. The window is looked at between attempts and does not cut one short. A manifest that
// arrives late is still returned; a late failure is reported as a timeout instead of its own
// error.
UpdateResult<VerifiedManifest> UpgradePipeline::fetch_manifest() const {
    const auto started = std::chrono::steady_clock::now();
    auto late = [&] { return std::chrono::steady_clock::now() - started > state_->options.check_window; };
    const auto timed_out = [] { return UpdateError::make(update_code::NETWORK_UNREACHABLE, "检查更新超时"); };
    auto first = state_->manager.fetch_manifest_once(true);
    if (first)
        return first;
    if (std::string_view(first.error().code) == update_code::NETWORK_UNREACHABLE) {
        if (std::chrono::steady_clock::now() - started >= state_->options.check_window)
            return base::err(timed_out());
        auto second = state_->manager.fetch_manifest_once(true);
        if (second)
            return second;
        if (late())
            return base::err(timed_out());
        return second;
    }
    if (late())
        return base::err(timed_out());
    return first;
}

// Decides everything that can be decided before downloading. The order sets which error the user
// sees: no matching release, no current version, not newer, changed artifact, bad address.
UpdateResult<PreparedUpgrade> UpgradePipeline::prepare(
    const std::string& version, const std::optional<std::string>& expected_sha256) const {
    auto verified = fetch_manifest();
    if (!verified)
        return base::err(std::move(verified).error());

    auto [platform, arch] = RuntimeManifest::host_platform();
    // Options override the detected host values one by one, so setting only arch keeps the
    // detected platform.
    if (!state_->manager.options().platform.empty())
        platform = state_->manager.options().platform;
    if (!state_->manager.options().arch.empty())
        arch = state_->manager.options().arch;
    const UpdateRelease* chosen = nullptr;
    for (const auto& r : verified->manifest.releases) {
        // The version is matched as exact text and yanked releases are passed over. The first
        // match in manifest order is taken.
        if (r.platform == platform && r.arch == arch && !r.yanked && r.version == version) {
            chosen = &r;
            break;
        }
    }
    if (chosen == nullptr)
        return base::err(UpdateError::make(update_code::NOT_FOUND, "清单里没有可用版本 " + version));

    auto current = current_version();
    if (!current)
        return base::err(UpdateError::make(update_code::NOT_FOUND, "没有可用的当前版本"));
    auto current_semver = parse_semver(*current);
    if (!current_semver)
        return base::err(UpdateError::make(update_code::INTERNAL, "当前版本号不是 semver，无法比较"));
    auto target_semver = parse_semver(chosen->version);
    if (!target_semver)
        return base::err(UpdateError::source("更新信息里的版本号不合法"));
    // Equal versions are refused as well, so reinstalling the current version is not possible this
    // way. Numbers compare as numbers: 1.10.0 is newer than 1.9.0.
    if (!(*target_semver > *current_semver))
        return base::err(UpdateError::not_newer(*current, chosen->version));
    if (auto matches = ensure_artifact_matches(expected_sha256, *chosen, *current); !matches)
        return base::err(std::move(matches).error());
    if (auto url = checked_url(chosen->url); !url)
        return base::err(std::move(url).error());
    // Copies the release, because chosen points into verified, which ends with this function.
    return PreparedUpgrade{*chosen, *current};
}

// An activated install takes precedence over the bundled version. A failure to read the active
// install is treated like having none.
std::optional<std::string> UpgradePipeline::current_version() const {
    install::Installer installer(state_->manager.data_dir(), state_->options.installer);
    if (auto active = installer.active(); active && active->has_value())
        return (*active)->version;
    return installer.bundled_version();
}

void UpgradePipeline::run_job(const std::string& job_id, const UpdateRelease& release,
                              const std::shared_ptr<std::atomic<bool>>& cancel) const {
    auto steps = [&]() -> UpdateResult<void> {
        // Parsed again because the task is handed the release and not the url that prepare
        // checked; the download needs the parsed form.
        auto url = checked_url(release.url);
        if (!url)
            return base::err(std::move(url).error());
        if (cancel->load())
            return base::err(cancelled());
        const fs::path staging = state_->manager.data_dir() / "runtime" / ".staging" / release.version;
        // Leftovers from an earlier attempt at the same version must go first, or locate_binary
        // could find an old executable among the new files.
        if (auto r = fsutil::remove_dir_if_exists(staging); !r)
            return base::err(internal(r.error()));
        if (auto r = fsutil::ensure_dir(staging); !r)
            return base::err(internal(r.error()));
        auto installed = download_and_install(job_id, staging, release, *url, *cancel);
        // Covers every failed step of the installation, cancellation included. After a success the
        // directory is left alone, since it was handed to the installer.
        if (!installed)
            (void)fsutil::remove_dir_if_exists(staging);
        return installed;
    };
    // The task is detached: whatever happens, the job must be closed and the slot emptied, or every later
    // upgrade would be refused as busy.
    UpdateResult<void> outcome = [&]() -> UpdateResult<void> {
        // An exception is turned into an ordinary INTERNAL outcome, so that the two closing calls
        // below still run.
        try {
            return steps();
        } catch (const std::exception& e) {
            return base::err(UpdateError::make(update_code::INTERNAL, e.what()));
        }
    }();
    // The job is closed before the slot is emptied, so no new job can claim the slot while this
    // one is still open.
    state_->manager.finish(outcome, job_id, release.version);
    state_->manager.jobs().clear_active();
}

UpdateResult<void> UpgradePipeline::download_and_install(const std::string& job_id, const fs::path& staging,
                                                         const UpdateRelease& release, const base::Url& url,
                                                         const std::atomic<bool>& cancel) const {
    const UpdateManager& jobs = state_->manager;
    const ArchiveFormat format = archive_format_of(release);
    const fs::path archive = staging / (format == ArchiveFormat::Zip ? "download.zip" : "download.tar.gz");

    auto digest = download(job_id, url, archive, cancel);
    if (!digest)
        return base::err(std::move(digest).error());
    // The archive is compared with the hash from the signed manifest before anything is unpacked,
    // so the extractor does not see altered bytes.
    if (!iequals_ascii(*digest, release.sha256))
        return base::err(UpdateError::make(
            update_code::HASH_MISMATCH,
            fmt::format("下载文件的 sha256 与清单不符（期望 {}，实际 {}）", release.sha256, *digest)));
    if (cancel.load())
        return base::err(cancelled());
    jobs.emit_progress(job_id, "verifying", 0, std::nullopt);
    jobs.emit_progress(job_id, "unpacking", 0, std::nullopt);

    if (auto extracted = archive::extract(archive, staging, format); !extracted)
        return base::err(UpdateError::source("解压更新包失败：" + extracted.error().display()));
    auto executable = locate_binary(staging);
    if (!executable)
        return base::err(UpdateError::source("更新包里没有 sing-box"));
    // Must come before read_binary_version, whose failure is reported as the package being unable
    // to run: the signature is settled before the executable is put to use.
    if (auto signed_ok =
            signature::verify_downloaded_runtime(*executable, state_->options.installer.signature);
        !signed_ok)
        return base::err(
            UpdateError::make(update_code::SIGNATURE_INVALID, "更新包未通过签名校验：" + signed_ok.error()));
    auto reported = install::read_binary_version(*executable);
    if (!reported)
        return base::err(UpdateError::source("更新包无法运行：" + reported.error().display()));
    // Compared as exact text. It catches an archive that matches its hash but holds another
    // version than the manifest says.
    if (*reported != release.version)
        return base::err(UpdateError::source(
            fmt::format("更新包报告版本 {}，与清单的 {} 不一致", *reported, release.version)));
    if (auto r = fsutil::set_executable(*executable); !r)
        return base::err(internal(r.error()));
    // This is the hash of the unpacked executable, which the installer gets. It differs from
    // release.sha256, which covers the archive.
    auto binary_sha = fsutil::sha256_file(*executable);
    if (!binary_sha)
        return base::err(
            UpdateError::make(update_code::INTERNAL, "计算运行时哈希失败：" + binary_sha.error().message()));
    // The staging directory itself is handed to activate, so the archive is removed first. A
    // failed removal is ignored and does not stop the upgrade.
    std::error_code ignored;
    fs::remove(archive, ignored);
    // The last look at the flag: a cancel that arrives after this no longer stops the activation.
    if (cancel.load())
        return base::err(cancelled());
    jobs.emit_progress(job_id, "installing", 0, std::nullopt);

    install::Installer installer(state_->manager.data_dir(), state_->options.installer);
    auto activated = installer.activate(staging, *executable, release.version, std::move(binary_sha).value(),
                                        install::default_source());
    if (!activated)
        return base::err(
            UpdateError::make(update_code::INTERNAL, "激活新版本失败：" + activated.error().display()));
    base::log::info(UPDATES_LOG_TARGET, "运行库已升级到 {}（签名校验通过）", release.version);
    return {};
}

// Streams the body into the archive file and returns the file's sha256. The caller compares the
// digest; here only the transfer itself is judged, by HTTP status, declared length and write
// errors.
UpdateResult<std::string> UpgradePipeline::download(const std::string& job_id, const base::Url& url,
                                                    const fs::path& archive,
                                                    const std::atomic<bool>& cancel) const {
    const UpdateManager& manager = state_->manager;
    auto stream = manager.open(url.text, {}, state_->options.download_timeout);
    if (!stream) {
        const auto code = stream.error().code;
        // Failures to reach the server are kept apart from other request errors. This code is not
        // retried here, unlike in fetch_manifest.
        const bool unreachable = code == base::HttpErrorCode::timeout ||
                                 code == base::HttpErrorCode::connect_failed ||
                                 code == base::HttpErrorCode::resolve_failed;
        if (unreachable)
            return base::err(UpdateError::make(update_code::NETWORK_UNREACHABLE,
                                               "无法连接更新服务：" + stream.error().message()));
        return base::err(UpdateError::source("请求更新服务失败：" + stream.error().message()));
    }
    if (stream->status() < 200 || stream->status() > 299)
        return base::err(UpdateError::source("下载地址返回 HTTP " + status_text(stream->status())));
    const std::optional<std::uint64_t> total = declared_length(*stream);

    base::UniqueFd file(::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file)
        return base::err(write_error(last_error()));
    // Removes the partial file on every early return below. The returned error is built before the
    // guard runs, so its system calls cannot change the errno being reported.
    auto discard = base::make_scope_guard([&] {
        file.reset();
        std::error_code ignored;
        fs::remove(archive, ignored);
    });

    std::uint64_t received = 0;
    auto last_progress = std::chrono::steady_clock::now();
    for (;;) {
        if (cancel.load())
            return base::err(cancelled());
        // Waits at most 250 ms, so a cancel is noticed even when the server sends nothing.
        // Reaching the deadline is not a failure; the loop simply goes round again.
        auto piece = stream->next_chunk(std::chrono::steady_clock::now() + kCancelPoll);
        if (!piece) {
            // Leaves the loop as if the body had ended, and the comparison after it reports the
            // shortfall with both counts.
            if (total && received < *total && is_short_body(piece.error()))
                break;
            return base::err(UpdateError::source("下载中断：" + piece.error().message()));
        }
        if (piece->kind == base::StreamRead::Kind::end)
            break;
        if (piece->kind == base::StreamRead::Kind::deadline || piece->bytes.empty())
            continue;
        const std::uint64_t size = piece->bytes.size();
        // Saturates instead of wrapping, so an overflowing count cannot become small and slip
        // under the declared length.
        received = size > std::numeric_limits<std::uint64_t>::max() - received
                       ? std::numeric_limits<std::uint64_t>::max()
                       : received + size;
        // Checked before the write, so bytes beyond the declared length do not reach the disk.
        if (total && received > *total)
            return base::err(UpdateError::source("下载内容超过服务端声明的长度，已停止"));
        if (!write_all(file.get(), piece->bytes))
            return base::err(write_error(last_error()));
        const auto now = std::chrono::steady_clock::now();
        if (now - last_progress >= state_->options.progress_interval) {
            manager.emit_progress(job_id, "downloading", received, total);
            last_progress = now;
        }
    }
    if (::fsync(file.get()) != 0)
        return base::err(write_error(last_error()));
    // Closed by hand because close can report a write error that a destructor would swallow.
    // release() gives up the descriptor first, so the guard's reset does not close it a second
    // time.
    if (::close(file.release()) != 0)
        return base::err(write_error(last_error()));
    if (total && received != *total)
        return base::err(
            UpdateError::source(fmt::format("下载不完整（期望 {} 字节，实际 {}）", *total, received)));
    discard.dismiss();

    // Sent regardless of progress_interval, so the final byte count is reported even when the last
    // chunk came too soon after the previous event.
    manager.emit_progress(job_id, "downloading", received, total);
    // Read back from the finished file, so the digest describes what is on disk and will be
    // unpacked.
    auto digest = fsutil::sha256_file(archive);
    if (!digest)
        return base::err(
            UpdateError::make(update_code::INTERNAL, "计算下载文件哈希失败：" + digest.error().message()));
    return std::move(digest).value();
}

}  // namespace tolm::runtime::updates
