/*
 * Takes an application update from the feed check through download and install to the restart, as
 * a state machine in inner_ guarded by mu_. check() either reuses a package already on disk or
 * hands run_download() to a blocking task, which stores the package and its pending record and
 * moves to Ready. install() starts only from Ready, verifies the stored package again and then
 * restarts. run_startup() deals with a record left by an earlier run and has to finish before the
 * first automatic check. Events for the UI are sent while mu_ is not held.
 */
#include "src/update/manager.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/fs.hpp"
#include "base/http.hpp"
#include "base/json_optional.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/time.hpp"
#include "base/ui_event.hpp"
#include "base/utf8.hpp"
#include "platform/updater/minisign.hpp"
#include "src/runtime/archive.hpp"
#include "src/runtime/semver.hpp"

namespace tolm::update {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Shortest gap between two progress reports; chunks that arrive sooner are counted but not
// reported.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// A version that does not parse as semver, on either side, never counts as newer. Neither does an
// equal one: 1.2.0 against 1.2.0 compares as 0 and fails the > 0 test.
bool newer_version(std::string_view offered, std::string_view current) {
    const auto a = runtime::parse_semver(offered);
    const auto b = runtime::parse_semver(current);
    return a && b && runtime::compare_precedence(*a, *b) > 0;
}

// Adapts the archive extraction to the updater's unpack callback: the error becomes text and the
// result of a successful extraction is dropped.
base::Result<void, std::string> unpack_tar_gz(const fs::path& archive, const fs::path& dest) {
    auto files = runtime::archive::extract(archive, dest, runtime::ArchiveFormat::TarGz);
    if (!files)
        return base::err(files.error().display());
    return {};
}

// The package written beside its final name and renamed over it; the text of the first failure.
std::optional<std::string> store_package(const fs::path& dir, const fs::path& final_path,
                                         const std::string& bytes) {
    if (auto made = base::ensure_dir(dir); !made)
        return base::io_error_text(dir, made.error().message());
    // The temporary file lies in the same directory, so the rename replaces the final name in one
    // step and a reader finds either the old package or the complete new one.
    const fs::path tmp = final_path.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // An explicit flush brings out a late write error, such as a full disk, which the stream's
        // destructor would swallow.
        if (!out.flush())
            return base::io_error_text(tmp, "write failed");
    }
    // Synced before the rename; otherwise a crash could leave the final name on a file whose
    // contents never reached the disk.
    if (auto synced = base::fsync_file(tmp); !synced)
        return base::io_error_text(tmp, synced.error().message());
    std::error_code ec;
    fs::rename(tmp, final_path, ec);
    if (ec) {
        fs::remove(tmp, ec);
        return base::io_error_text(final_path, ec.message());
    }
    (void)base::fsync_dir(dir);
    return std::nullopt;
}

}  // namespace

std::string_view status_word(Status status) {
    switch (status) {
        case Status::Idle:
            return "idle";
        case Status::Checking:
            return "checking";
        case Status::Downloading:
            return "downloading";
        case Status::Ready:
            return "ready";
        case Status::Installing:
            return "installing";
        case Status::Error:
            return "error";
    }
    // Not reached for the values listed above; it gives any other value cast to Status a defined
    // answer.
    return "idle";
}

UpdateManager::UpdateManager(ManagerOptions options) : options_(std::move(options)) {
    // The real application restart is the default, and options that bring their own function keep
    // it. The closure copies app and parts, so it does not refer back to this object.
    if (!options_.restart) {
        options_.restart = [app = options_.app, parts = options_.parts](lifecycle::RestartHook hook) {
            lifecycle::restart_for_update(app, parts, std::move(hook));
        };
    }
}

// The manager has to be owned by a shared_ptr, because check(), install_and_restart() and
// spawn_startup() call shared_from_this(), which throws when there is no such owner.
std::shared_ptr<UpdateManager> UpdateManager::create(ManagerOptions options) {
    return std::shared_ptr<UpdateManager>(new UpdateManager(std::move(options)));
}

// ---- Snapshot and events

ordered_json UpdateManager::snapshot_locked() const {
    // The caller must hold mu_. All eight keys are always present, with null for an absent value,
    // and ordered_json keeps them in this order.
    ordered_json out = ordered_json::object();
    out["status"] = status_word(inner_.status);
    out["currentVersion"] = options_.current_version;
    out["version"] = inner_.version ? ordered_json(*inner_.version) : ordered_json();
    out["notes"] = inner_.notes ? ordered_json(*inner_.notes) : ordered_json();
    out["size"] = inner_.size ? ordered_json(*inner_.size) : ordered_json();
    out["percent"] = inner_.percent ? ordered_json(*inner_.percent) : ordered_json();
    out["error"] = inner_.error ? ordered_json(*inner_.error) : ordered_json();
    out["errorReason"] = inner_.error_reason ? ordered_json(*inner_.error_reason) : ordered_json();
    return out;
}

ordered_json UpdateManager::snapshot() const {
    std::lock_guard lock(mu_);
    return snapshot_locked();
}

// Without an app handle nothing is sent. A failed send is only logged, so no state change depends
// on the event arriving.
void UpdateManager::emit(base::UiEvent event, json payload) const {
    payload = base::ui_event_payload(std::move(payload));
    if (!options_.app)
        return;
    if (auto sent = options_.app->emit(event, payload); !sent)
        base::log::warn(kTarget, "自动升级：emit {} 失败：{}", event.name(), sent.error());
}

void UpdateManager::emit_ready(const std::string& version, const std::optional<std::string>& notes,
                               std::uint64_t size) const {
    emit(base::UiEvents::kAppUpdateReady,
         json{{"version", version}, {"notes", base::or_null(notes)}, {"size", size}});
}

void UpdateManager::emit_failed(std::string_view code, const std::string& message, bool manual,
                                std::string_view reason) const {
    emit(base::UiEvents::kAppUpdateFailed,
         json{{"code", code}, {"message", message}, {"manual", manual}, {"reason", reason}});
}

// Reports a failure and settles the state. A manual request ends in Error with its message kept
// for snapshots; an automatic one falls back to Idle with the details wiped, though the event goes
// out in both cases. An empty reason becomes the code in lower case, so CHECK_FAILED gives
// check_failed. It locks mu_ itself, so callers must not hold it.
void UpdateManager::fail(std::string_view code, const std::string& message, bool manual,
                         std::string_view reason) {
    std::string word(reason);
    if (word.empty())
        std::transform(code.begin(), code.end(), std::back_inserter(word),
                       [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    base::log::warn(kTarget, "自动升级：{}：{}", code, message);
    emit_failed(code, message, manual, word);
    std::lock_guard lock(mu_);
    inner_.percent.reset();
    inner_.update.reset();
    if (manual) {
        inner_.status = Status::Error;
        inner_.error = message;
        inner_.error_reason = word;
    } else {
        inner_.status = Status::Idle;
        inner_.error.reset();
        inner_.error_reason.reset();
        inner_.version.reset();
        inner_.notes.reset();
        inner_.size.reset();
    }
}

// Resets everything except download_running, which belongs to the background task. Losing it would
// let check() start a second download while the first is still running.
void UpdateManager::set_idle() {
    std::lock_guard lock(mu_);
    const bool running = inner_.download_running;
    inner_ = Inner{};
    inner_.download_running = running;
}

// Returns to Ready after an install that did not go through, so that it can be tried again. The
// values are copied under the lock and the event is sent after its release. The event needs both
// version and size; if one is missing, the state still becomes Ready and only a warning is logged.
void UpdateManager::revert_ready() {
    std::optional<std::string> version;
    std::optional<std::string> notes;
    std::optional<std::uint64_t> size;
    {
        std::lock_guard lock(mu_);
        inner_.status = Status::Ready;
        inner_.percent = 100.0;
        inner_.error.reset();
        inner_.error_reason.reset();
        version = inner_.version;
        notes = inner_.notes;
        size = inner_.size;
    }
    if (!version)
        base::log::warn(kTarget, "自动升级：缺版本号，未重发 ready 事件");
    else if (size)
        emit_ready(*version, notes, *size);
    else
        base::log::warn(kTarget, "自动升级：{} 缺 size，未重发 ready 事件", *version);
}

// ---- The facility

updater::Result<updater::Updater> UpdateManager::build_updater() const {
    // Parsed only to turn a malformed address into a readable build error; the settings receive
    // the original text.
    if (auto url = base::parse_url(options_.feed_url); !url)
        return base::err(updater::Error{updater::ErrorKind::build, "端点解析失败：" + url.error().message()});
    updater::Settings settings;
    settings.endpoint = options_.feed_url;
    settings.pubkey = options_.pubkey;
    settings.current_version = options_.current_version;
    settings.target = options_.target;
    settings.newer = newer_version;
    settings.unpack = unpack_tar_gz;
    settings.program = options_.program;
    settings.ca_file = options_.ca_file;
    return updater::Updater::build(std::move(settings));
}

// A missing or blank public key refuses every package instead of letting it through unchecked.
bool UpdateManager::verify_signature(std::string_view package, std::string_view signature) const {
    const auto key = base::utf8::trim(options_.pubkey);
    if (key.empty()) {
        base::log::warn(kTarget, "自动升级：未配置可用的签名公钥，拒绝安装");
        return false;
    }
    return static_cast<bool>(updater::minisign::verify_encoded(key, signature, package));
}

// ---- Check and download

ordered_json UpdateManager::check(bool manual) {
    {
        // Testing the state and claiming Checking happen under one lock, so of two simultaneous
        // calls one goes on and the other just gets the snapshot. A check can start only from Idle
        // or Error.
        std::lock_guard lock(mu_);
        // A download that still runs after a refused install counts as running: no second one starts.
        if (inner_.status == Status::Checking || inner_.status == Status::Downloading ||
            inner_.status == Status::Ready || inner_.status == Status::Installing || inner_.download_running)
            return snapshot_locked();
        inner_.status = Status::Checking;
        inner_.error.reset();
        inner_.error_reason.reset();
    }
    base::log::info(kTarget, "自动升级：开始检查（manual={}）", manual);
    auto updater = build_updater();
    if (!updater) {
        fail("CHECK_FAILED", updater.error().text, manual);
        return snapshot();
    }
    auto offered = updater->check();
    // Three outcomes are told apart: an error, a success without a release (already up to date)
    // and a success with one. A feed that gave no answer is reported with the reason
    // "unreachable"; other errors use the lower-cased code.
    if (!offered) {
        fail("CHECK_FAILED", offered.error().text, manual, offered.error().unanswered ? "unreachable" : "");
        return snapshot();
    }
    if (!*offered) {
        base::log::info(kTarget, "自动升级：已是最新版本");
        set_idle();
        return snapshot();
    }
    const updater::Release release = **offered;
    // On true, the state is already Ready and the event already sent.
    if (reuse_pending(release))
        return snapshot();
    const fs::path dir = updates_dir();
    // Only a record for another version is cleared. One for the offered version whose package
    // could not be reused stays until the finished download overwrites it.
    if (auto pending = store::read_pending(dir); pending && pending->version != release.version) {
        base::log::info(kTarget, "自动升级：磁盘上的旧包 {} 已过期，删除", pending->version);
        store::clear(dir, *pending);
    }
    // A manual check forgets the recorded failure and tries again. An automatic one stops at that
    // version, since otherwise a package that cannot be installed would be downloaded again and
    // again.
    if (manual) {
        store::clear_failed(dir);
    } else if (store::failed_version(dir) == release.version) {
        base::log::warn(kTarget, "自动升级：{} 上次安装失败，自动检查跳过（手动检查可重试）",
                        release.version);
        set_idle();
        return snapshot();
    }
    {
        std::lock_guard lock(mu_);
        inner_.status = Status::Downloading;
        inner_.version = release.version;
        inner_.notes = release.notes;
        inner_.size.reset();
        inner_.percent.reset();
        inner_.error.reset();
        inner_.error_reason.reset();
        inner_.update = release;
        // Set in the same locked step as Downloading and before the task is queued, so no other
        // check can slip in between.
        inner_.download_running = true;
    }
    base::log::info(kTarget, "自动升级：发现新版本 {}", release.version);
    // The task owns a shared_ptr, so the manager lives until the download ends. check() does not
    // wait for it; the snapshot returned here usually still says "downloading", and later progress
    // arrives through events.
    base::spawn_blocking([self = shared_from_this(), updater = std::move(*updater), release,
                          manual]() mutable { self->run_download(std::move(updater), release, manual); });
    return snapshot();
}

void UpdateManager::run_download(updater::Updater updater, updater::Release release, bool manual) {
    // The callback below refers to these locals by reference, so it must not be called once this
    // function has returned.
    std::atomic<std::uint64_t> downloaded{0};
    std::mutex last_mu;
    std::optional<std::chrono::steady_clock::time_point> last;
    const auto on_chunk = [&](std::size_t chunk, std::optional<std::uint64_t> total) {
        // fetch_add returns the sum before the addition, hence the second + chunk: after chunks of
        // 400 and 600 the second call gets 400 and reports 1000. Counting comes before the
        // throttle, so skipped reports lose no bytes.
        const std::uint64_t so_far = downloaded.fetch_add(chunk) + chunk;
        {
            std::lock_guard lock(last_mu);
            const auto now = std::chrono::steady_clock::now();
            if (last && now - *last < kProgressInterval)
                return;
            last = now;
        }
        // Stays empty when the total size is unknown. Otherwise it is a whole number from 0 to
        // 100: 1 of 3 bytes gives 33, more bytes than announced are capped at 100, and a total of
        // 0 gives 0 instead of a division by zero.
        std::optional<double> percent;
        if (total)
            percent = *total == 0 ? 0.0
                                  : std::floor(static_cast<double>(std::min(so_far, *total)) /
                                               static_cast<double>(*total) * 100.0);
        {
            std::lock_guard lock(mu_);
            inner_.percent = percent;
            if (total)
                inner_.size = *total;
        }
        emit(base::UiEvents::kAppUpdateProgress, json{{"downloaded", so_far},
                                                      {"percent", base::or_null(percent)},
                                                      {"total", base::or_null(total)}});
    };
    auto bytes = updater.download(release, on_chunk);
    if (bytes)
        finish_download(release, *bytes, manual);
    else
        fail(bytes.error().kind == updater::ErrorKind::signature ? "SIGNATURE_INVALID" : "DOWNLOAD_FAILED",
             bytes.error().text, manual);
    // Cleared last, when finish_download() or fail() has already settled the state, so no new
    // check can start while the package or its record is still being written.
    std::lock_guard lock(mu_);
    inner_.download_running = false;
}

void UpdateManager::finish_download(const updater::Release& release, const std::string& bytes, bool manual) {
    const fs::path dir = updates_dir();
    // The package is stored first and its record second, so a written record refers to a complete
    // file. A crash between the two leaves a package without a record, which run_startup() treats
    // as an orphan.
    const fs::path final_path = dir / store::package_file_name(release.version, options_.target);
    if (auto failed = store_package(dir, final_path, bytes)) {
        fail("DOWNLOAD_FAILED", *failed, manual);
        return;
    }
    // The signature is kept with the record so that install() or a later run can verify the
    // package again.
    store::PendingUpdate pending{release.version, final_path.string(), bytes.size(), 0,
                                 base::now_ms(),  release.signature};
    if (auto written = store::write_pending(dir, pending); !written) {
        fail("DOWNLOAD_FAILED", base::io_error_text(dir / "pending.json", written.error().message()), manual);
        return;
    }
    {
        // Version and notes are not set here because check() filled them in before the task
        // started.
        std::lock_guard lock(mu_);
        inner_.status = Status::Ready;
        inner_.size = bytes.size();
        inner_.percent = 100.0;
        inner_.error.reset();
        inner_.error_reason.reset();
    }
    store::clear_failed(dir);
    base::log::info(kTarget, "自动升级：{} 已下载完成（{} 字节）", release.version, bytes.size());
    emit_ready(release.version, release.notes, bytes.size());
}

// Saves a download when the offered version is already on disk. The size and signature are checked
// again because the file may have changed since it was written. On false, neither the state nor
// the disk has been touched, and the caller goes on to download.
bool UpdateManager::reuse_pending(const updater::Release& release) {
    const fs::path dir = updates_dir();
    const auto pending = store::read_pending(dir);
    if (!pending || pending->version != release.version)
        return false;
    const auto path = store::resolve_package(dir, *pending);
    if (!path)
        return false;
    const auto bytes = base::read_file(*path);
    if (!bytes || bytes->size() != pending->size || !verify_signature(*bytes, pending->signature))
        return false;
    {
        std::lock_guard lock(mu_);
        inner_.status = Status::Ready;
        inner_.version = pending->version;
        inner_.notes = release.notes;
        inner_.size = pending->size;
        inner_.percent = 100.0;
        inner_.error.reset();
        inner_.error_reason.reset();
        inner_.update = release;
    }
    store::clear_failed(dir);
    base::log::info(kTarget, "自动升级：复用已下载的 {}，跳过下载", pending->version);
    emit_ready(pending->version, release.notes, pending->size);
    return true;
}

// ---- Install

UpdateManager::Lookup UpdateManager::update_for(const store::PendingUpdate& pending) {
    {
        // Finds the release that belongs to the pending package: the one remembered from a check
        // in this run if the version matches, otherwise a fresh answer from the feed. feed_failed
        // separates a feed that could not be asked, after which the callers keep the package, from
        // one that no longer offers this version, after which they delete it.
        std::lock_guard lock(mu_);
        if (inner_.update && inner_.update->version == pending.version)
            return Lookup{inner_.update, false, {}};
    }
    auto updater = build_updater();
    if (!updater)
        return Lookup{std::nullopt, true, updater.error().text};
    auto offered = updater->check();
    if (!offered)
        return Lookup{std::nullopt, true, "取更新清单失败：" + offered.error().text};
    if (!*offered)
        return Lookup{std::nullopt, false, "清单里已没有待安装的版本"};
    if ((*offered)->version != pending.version)
        return Lookup{std::nullopt, false, "清单版本已变为 " + (*offered)->version};
    return Lookup{**offered, false, {}};
}

bool UpdateManager::bump_attempts(const store::PendingUpdate& pending) {
    // Saved before the install begins, so that if the new version never comes up, the next start
    // finds a count other than 0 and does not install again. The count stops at UINT32_MAX,
    // because wrapping to 0 would look like a package never tried.
    store::PendingUpdate bumped = pending;
    if (bumped.attempts < UINT32_MAX)
        ++bumped.attempts;
    if (auto written = store::write_pending(updates_dir(), bumped); !written) {
        base::log::error(kTarget, "自动升级：写待安装标记失败：{}", written.error().message());
        return false;
    }
    return true;
}

void UpdateManager::install_and_restart(const updater::Release& release, std::string_view bytes,
                                        const std::string& version) {
    base::log::info(kTarget, "自动升级：开始安装 {}", version);
    auto updater = build_updater();
    // Starts as a failure, carrying the build error if there is one, and is replaced only when an
    // updater exists to do the work.
    updater::Result<void> installed = base::err(updater ? updater::Error{} : updater.error());
    if (updater)
        installed = updater->install(release, bytes);
    if (installed) {
        base::log::info(kTarget, "自动升级：安装完成，撤销网络后重启");
        // The hook holds a weak reference so that it does not keep the manager alive. When it is
        // called, the restart did not happen and the state goes back to Ready.
        std::weak_ptr<UpdateManager> weak = shared_from_this();
        options_.restart(std::make_shared<std::function<void()>>([weak] {
            base::log::warn(kTarget, "自动升级：重启未执行，状态退回 ready");
            if (auto self = weak.lock())
                self->revert_ready();
        }));
        return;
    }
    // A failed install drops the package and records the version, so automatic checks skip it
    // until a manual check clears the mark.
    const fs::path dir = updates_dir();
    if (auto pending = store::read_pending(dir))
        store::clear(dir, *pending);
    store::record_failed(dir, version);
    fail("INSTALL_FAILED", installed.error().text, true);
}

void UpdateManager::install() {
    {
        // Moving from Ready to Installing under the lock lets one call through; a second one
        // returns silently. The lock is released before fail(), which takes mu_ itself.
        std::unique_lock lock(mu_);
        if (inner_.status == Status::Installing)
            return;
        if (inner_.status != Status::Ready) {
            lock.unlock();
            fail("UPDATE_NOT_READY", "更新还没有准备就绪", true);
            return;
        }
        inner_.status = Status::Installing;
    }
    const fs::path dir = updates_dir();
    const auto pending = store::read_pending(dir);
    if (!pending) {
        fail("UPDATE_NOT_READY", "没有待安装的更新", true);
        return;
    }
    const auto path = store::resolve_package(dir, *pending);
    if (!path) {
        // Only the record is removed, as there is no resolved package path to work with.
        store::remove_pending(dir);
        fail("UPDATE_NOT_READY", "待安装标记指向非法路径", true);
        return;
    }
    // The bytes read here are the same ones that are verified and handed to the installer, so a
    // later change to the file has no effect on this install.
    const auto bytes = base::read_file(*path);
    if (!bytes) {
        store::clear(dir, *pending);
        fail("UPDATE_NOT_READY", "安装包读取失败：" + base::io_error_text(*path, bytes.error().message()),
             true);
        return;
    }
    if (bytes->size() != pending->size) {
        store::clear(dir, *pending);
        fail("UPDATE_NOT_READY", "安装包大小与标记不一致", true);
        return;
    }
    if (!verify_signature(*bytes, pending->signature)) {
        // Unlike an unreadable file or a wrong size, a bad signature also marks the version as
        // failed, which keeps automatic checks from fetching it again.
        store::clear(dir, *pending);
        store::record_failed(dir, pending->version);
        fail("SIGNATURE_INVALID", "安装包签名校验失败", true);
        return;
    }
    const auto lookup = update_for(*pending);
    if (lookup.feed_failed) {
        // Uses emit_failed() and not fail(), because the package has passed its checks and stays
        // usable: fail() would leave Error and forget the release, while revert_ready() allows
        // another try.
        emit_failed("INSTALL_FAILED", lookup.reason, true, "install_failed");
        revert_ready();
        return;
    }
    if (!lookup.release) {
        store::clear(dir, *pending);
        fail("UPDATE_NOT_READY", lookup.reason, true);
        return;
    }
    // Without a saved attempt there is no install, as the next start could not tell that this
    // package had been tried.
    if (!bump_attempts(*pending)) {
        emit_failed("INSTALL_FAILED", "写入待安装标记失败", true, "install_failed");
        revert_ready();
        return;
    }
    install_and_restart(*lookup.release, *bytes, pending->version);
}

// ---- Start-up

void UpdateManager::run_startup() {
    // Installs a package left by an earlier run, at most once: the version must differ from the
    // running one, the attempt count must be 0 and the file size must match. A record with one
    // attempt whose version is still not running is taken as an install without effect, so the
    // version is marked as failed and the record cleared.
    const fs::path dir = updates_dir();
    const auto pending = store::read_pending(dir);
    if (!pending) {
        store::remove_orphan_packages(dir);
        return;
    }
    const auto& running = options_.current_version;
    const auto resolved = store::resolve_package(dir, *pending);
    std::error_code ec;
    // The order matters: an unresolved path is not dereferenced, and ec is read after file_size()
    // has set it. A missing file therefore counts as a mismatch.
    const bool size_matches = resolved && fs::file_size(*resolved, ec) == pending->size && !ec;
    if (pending->version == running || pending->attempts != 0 || !size_matches) {
        const char* reason = pending->version == running ? "已安装"
                             : pending->attempts == 0    ? "安装包丢失或大小不符"
                                                         : "上次安装未生效，不再自动重试";
        base::log::info(kTarget, "自动升级：清理待安装标记（{}）", reason);
        if (pending->version != running && pending->attempts >= 1)
            store::record_failed(dir, pending->version);
        store::clear(dir, *pending);
        set_idle();
        return;
    }
    {
        std::lock_guard lock(mu_);
        // While this is set, install() returns at once and check() only hands back a snapshot.
        inner_.status = Status::Installing;
    }
    const auto path = store::resolve_package(dir, *pending);
    if (!path) {
        base::log::warn(kTarget, "自动升级：启动安装的标记路径非法，放弃");
        store::remove_pending(dir);
        set_idle();
        return;
    }
    const auto bytes = base::read_file(*path);
    if (!bytes) {
        base::log::warn(kTarget, "自动升级：启动安装读包失败：{}",
                        base::io_error_text(*path, bytes.error().message()));
        store::clear(dir, *pending);
        set_idle();
        return;
    }
    if (bytes->size() != pending->size) {
        base::log::warn(kTarget, "自动升级：启动安装包大小不符，放弃");
        store::clear(dir, *pending);
        set_idle();
        return;
    }
    if (!verify_signature(*bytes, pending->signature)) {
        base::log::warn(kTarget, "自动升级：启动安装签名校验失败，放弃");
        store::clear(dir, *pending);
        store::record_failed(dir, pending->version);
        set_idle();
        return;
    }
    const auto lookup = update_for(*pending);
    // The package and its record stay on disk with the attempt not counted, so the check that
    // follows can reuse them or the next start can try again.
    if (lookup.feed_failed) {
        base::log::warn(kTarget, "自动升级：启动安装未执行：{}", lookup.reason);
        set_idle();
    } else if (!lookup.release) {
        base::log::info(kTarget, "自动升级：旧包作废（{}），回到正常检查流程", lookup.reason);
        store::clear(dir, *pending);
        set_idle();
    } else if (bump_attempts(*pending)) {
        install_and_restart(*lookup.release, *bytes, pending->version);
    } else {
        set_idle();
    }
}

void UpdateManager::spawn_startup() {
    // Both steps run one after the other on one task because they work on the same pending record.
    // The delay blocks that task, not the caller.
    base::spawn_blocking([self = shared_from_this()] {
        self->run_startup();
        std::this_thread::sleep_for(self->options_.startup_delay);
        (void)self->check(false);
    });
}

std::shared_ptr<UpdateManager> make_manager(const shell::AppHandle& app, const fs::path& data_dir,
                                            const lifecycle::Parts& parts,
                                            const ordered_json& updater_settings, std::string version,
                                            fs::path program) {
    ManagerOptions o;
    o.app = app;
    o.data_dir = data_dir;
    o.parts = parts;
    o.current_version = std::move(version);
    o.program = std::move(program);
    if (updater_settings.is_object()) {
        // Only the first endpoint is used. A missing or wrongly typed setting leaves the field as
        // ManagerOptions initialises it.
        const auto endpoints = updater_settings.find("endpoints");
        if (endpoints != updater_settings.end() && endpoints->is_array() && !endpoints->empty() &&
            endpoints->front().is_string())
            o.feed_url = endpoints->front().get<std::string>();
        const auto pubkey = updater_settings.find("pubkey");
        if (pubkey != updater_settings.end() && pubkey->is_string())
            o.pubkey = pubkey->get<std::string>();
    }
    // Replaces the configured feed address, with https fixed; an unset or empty variable changes
    // nothing. The public key stays as configured, so packages announced by this host must still
    // verify against it.
    if (const char* host = std::getenv(kFeedHostEnv); host != nullptr && *host != '\0')
        o.feed_url = std::string("https://") + host + "/v1/update/latest";
    return UpdateManager::create(std::move(o));
}

}  // namespace tolm::update
