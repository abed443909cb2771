/*
 * Tells whether a newer release can be installed, using a signed manifest fetched over HTTPS or,
 * if that fails, the copy kept on disk. check_updates drives the path: fetch_manifest_once
 * downloads through open and verifies, write_cache stores the result, and candidates and
 * known_versions filter and sort its releases. read_cache repeats the verification, so a stored
 * copy can still be refused. Settings, HTTP client, clock and job table sit in one Shared block
 * used by all copies of a manager, and the job methods forward to that table.
 */
#include "src/runtime/updates_check.hpp"

#include <algorithm>
#include <charconv>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "src/runtime/fsutil.hpp"
#include "src/runtime/install.hpp"
#include "src/runtime/manifest.hpp"
#include "src/runtime/semver.hpp"

// The host of the maker's update service, a build setting.
#ifndef TOLM_UPDATES_HOST
#define TOLM_UPDATES_HOST "updates.tolm.app"
#endif

namespace tolm::runtime {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kMaxVisitedAddresses = 3;  // the first request and two redirects
constexpr std::chrono::milliseconds kConnectTimeout{5'000};
constexpr std::chrono::milliseconds kRequestTimeout{60'000};

const char* const kCacheFile = "manifest-v1.json";
const char* const kCacheSigFile = "manifest-v1.sig";
const char* const kTooLarge = "更新信息超出大小上限";

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Time-outs and failures to reach the host (name, TCP or TLS) mean the service is out of reach; anything
// else is a fault of the source.
bool unreachable(const base::HttpError& e) {
    using C = base::HttpErrorCode;
    return e.code == C::timeout || e.code == C::connect_failed || e.code == C::resolve_failed ||
           e.code == C::tls;
}

std::string status_text(int status) {
    std::string out = std::to_string(status);
    if (auto reason = base::http_reason_phrase(status); !reason.empty()) {
        out += ' ';
        out += reason;
    }
    return out;
}

// Yields a length only when the whole header value is a decimal number that fits 64 bits: "65537"
// gives 65537, while "12abc", a signed value or an overflow gives nothing. That is no error,
// because the caller also counts the bytes as they arrive.
std::optional<std::uint64_t> declared_length(const base::HttpStream& stream) {
    auto value = stream.header("content-length");
    if (!value)
        return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
    if (ec != std::errc() || end != value->data() + value->size())
        return std::nullopt;
    return n;
}

// Releases for the host pair that are not yanked and carry a semantic version, in manifest order.
std::vector<std::pair<SemVer, const UpdateRelease*>> usable_releases(const UpdateManifest& manifest,
                                                                     const UpdateManagerOptions& options) {
    // The pointers refer into the manifest, so it has to outlive the returned list.
    std::vector<std::pair<SemVer, const UpdateRelease*>> out;
    for (const UpdateRelease& r : manifest.releases) {
        if (r.platform != options.platform || r.arch != options.arch || r.yanked)
            continue;
        auto v = parse_semver(r.version);
        if (!v)
            continue;
        out.emplace_back(std::move(*v), &r);
    }
    // Newest first by semantic order, which puts 1.10.0 above 1.9.3 where text order would not.
    // The sort is stable, so releases of equal version keep their manifest order.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    return out;
}

// A broken store only widens the candidates, so its errors count as no active install.
std::optional<std::string> active_install_version(const fs::path& data_dir) {
    // Two layers are unpacked: active() can fail, or succeed with no active install. Both give
    // nothing, which candidates takes as no lower bound.
    auto active = Installer(data_dir).active();
    if (!active || !*active)
        return std::nullopt;
    return (*active)->version;
}

}  // namespace

const char* built_in_updates_host() {
    return TOLM_UPDATES_HOST;
}

nlohmann::json to_json(const Candidate& c) {
    return nlohmann::json{{"sha256", c.sha256}, {"size", c.size}, {"version", c.version}};
}

nlohmann::json to_json(const UpdateCheck& check) {
    nlohmann::json candidates = nlohmann::json::array();
    for (const Candidate& c : check.candidates)
        candidates.push_back(to_json(c));
    nlohmann::json out{{"cached", check.cached},
                       {"candidates", std::move(candidates)},
                       {"known_versions", check.known_versions},
                       {"network", check.network}};
    if (check.message)
        out["message"] = *check.message;
    return out;
}

// Held as const, so the settings stay fixed after construction, yet the job table can still change
// because only the pointer to it is const. Member order matters: clock is initialised from the
// options member, which must be declared before it.
struct UpdateManager::Shared {
    fs::path data_dir;
    UpdateManagerOptions options;
    std::string manifest_url;
    std::string updates_host_name;  // the host part alone, what redirects must stay on
    base::HttpClient http;
    std::shared_ptr<UpgradeJobs> jobs;
    const base::Clock& clock;

    Shared(fs::path dir, UpdateManagerOptions opts)
        : data_dir(std::move(dir)),
          options(std::move(opts)),
          clock(options.clock ? *options.clock : base::SystemClock::instance()) {
        const auto [host_platform, host_arch] = RuntimeManifest::host_platform();
        if (options.platform.empty())
            options.platform = host_platform;
        if (options.arch.empty())
            options.arch = host_arch;
        if (!options.active_version)
            options.active_version = active_install_version;
        manifest_url = "https://" + options.updates_host + UPDATE_MANIFEST_PATH;
        if (auto url = base::parse_url(manifest_url))
            updates_host_name = url->host;
        base::HttpClientOptions client;
        client.ca_file = options.ca_file;
        client.connect_timeout = kConnectTimeout;
        client.total_timeout = kRequestTimeout;
        auto built = base::HttpClient::create(client);
        http = built ? std::move(*built) : base::HttpClient{};
        jobs = std::make_shared<UpgradeJobs>(options.emitter, clock);
    }
};

UpdateManager::UpdateManager(fs::path data_dir, UpdateManagerOptions options)
    : shared_(std::make_shared<const Shared>(std::move(data_dir), std::move(options))) {}

const fs::path& UpdateManager::data_dir() const {
    return shared_->data_dir;
}
const std::string& UpdateManager::manifest_url() const {
    return shared_->manifest_url;
}
const UpdateManagerOptions& UpdateManager::options() const {
    return shared_->options;
}
const base::HttpClient& UpdateManager::http() const {
    return shared_->http;
}
std::shared_ptr<UpgradeJobs> UpdateManager::shared_jobs() const {
    return shared_->jobs;
}
UpgradeJobs& UpdateManager::jobs() const {
    return *shared_->jobs;
}
std::vector<TrustedKey> UpdateManager::trusted_keys() const {
    return parse_keys(shared_->options.trusted_keys);
}
std::int64_t UpdateManager::now_ms() const {
    return shared_->clock.now_ms();
}

// Follows redirects here, one request per hop, so that host, scheme, hop count and remaining time
// are checked before the next address is contacted. A redirect that is not followed is returned as
// a success with its 3xx status, which the caller has to check.
base::Result<base::HttpStream, base::HttpError> UpdateManager::open(
    const std::string& url, base::HttpHeaders headers, std::optional<std::chrono::milliseconds> total_timeout,
    const base::CancellationToken& cancel) const {
    const auto limit = total_timeout.value_or(kRequestTimeout);
    // One end point for all hops: with 5,000 ms in total and 1,200 ms spent on the first hop, the
    // second gets 3,800 ms. A steady clock keeps changes of the system time out of this.
    const auto deadline = Clock::now() + limit;
    base::HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.headers = std::move(headers);
    request.headers.emplace_back("user-agent", "tolm/" + shared_->options.app_version);
    int visited = 1;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Keeps a zero or negative time-out from reaching the client. A total_timeout of zero ends
        // here without any request.
        if (left <= std::chrono::milliseconds::zero()) {
            return base::err(base::HttpError{base::HttpErrorCode::timeout, "request deadline passed", false});
        }
        request.total_timeout = left;
        auto stream = shared_->http.open_stream(request, cancel);
        // Leaves on a transport error, a final answer, or a redirect received at the third
        // address. visited is 1, 2 and 3 for the first request and its two redirects, so a third
        // redirect goes back to the caller.
        if (!stream || !is_redirect(stream->status()) || visited >= kMaxVisitedAddresses)
            return stream;
        auto location = stream->header("location");
        if (!location)
            return stream;
        auto from = base::parse_url(request.url);
        if (!from)
            return stream;
        // Location may be relative, so it is resolved against the address that sent it: "/hop2"
        // keeps the current scheme, host and port.
        auto to = base::resolve_url(*from, *location);
        // Never off the updates host, and never down to plain HTTP.
        if (!to || to->host != shared_->updates_host_name || to->scheme != "https")
            return stream;
        // 303 asks for a GET, which this already is; the method never changes here.
        request.url = to->text;
        ++visited;
    }
}

UpdateResult<VerifiedManifest> UpdateManager::fetch_manifest_once(
    bool no_cache, const base::CancellationToken& cancel) const {
    auto url = checked_url(shared_->manifest_url);
    if (!url)
        return base::err(std::move(url).error());

    base::HttpHeaders headers;
    if (no_cache)
        headers.emplace_back("cache-control", "no-cache");
    auto stream = open(url->text, std::move(headers), shared_->options.fetch_timeout, cancel);
    if (!stream) {
        const base::HttpError& e = stream.error();
        // Gives an oversize answer the same message whether the client, the declared length or the
        // byte count below finds it.
        if (e.code == base::HttpErrorCode::too_large)
            return base::err(UpdateError::source(kTooLarge));
        if (unreachable(e)) {
            return base::err(
                UpdateError::make(update_code::NETWORK_UNREACHABLE, "无法连接更新服务：" + e.message()));
        }
        return base::err(UpdateError::source("请求更新服务失败：" + e.message()));
    }
    // Redirects that open did not follow end here too, for example as "HTTP 302 Found".
    if (stream->status() < 200 || stream->status() > 299) {
        return base::err(UpdateError::source("更新服务返回 HTTP " + status_text(stream->status())));
    }
    // Refuses before any of the body is read. The count below is still needed, since a response
    // may declare no length.
    if (auto length = declared_length(*stream); length && *length > UPDATE_MANIFEST_MAX_BYTES) {
        return base::err(UpdateError::source(kTooLarge));
    }
    std::string body;
    while (true) {
        auto chunk = stream->next_chunk();
        if (!chunk) {
            if (chunk.error().code == base::HttpErrorCode::too_large)
                return base::err(UpdateError::source(kTooLarge));
            // A time-out at this point is a source error, not an unreachable network, because the
            // host has already answered with a response head.
            return base::err(UpdateError::source("读取更新信息失败：" + chunk.error().message()));
        }
        if (chunk->kind == base::StreamRead::Kind::end)
            break;
        if (chunk->kind != base::StreamRead::Kind::data)
            continue;
        // Checked before appending, so body stays within the cap: exactly 65,536 bytes are
        // accepted, and with that many held one more byte is refused.
        if (body.size() + chunk->bytes.size() > UPDATE_MANIFEST_MAX_BYTES) {
            return base::err(UpdateError::source(kTooLarge));
        }
        body += chunk->bytes;
    }
    return verify_envelope(body, trusted_keys(), now_ms(), shared_->options.app_version);
}

// Stores the envelope text as received, so that read_cache can put it through the same
// verification as a fresh download.
void UpdateManager::write_cache(const VerifiedManifest& verified) const {
    const fs::path dir = shared_->data_dir / "runtime";
    if (auto made = fsutil::ensure_dir(dir); !made) {
        base::log::warn(UPDATES_LOG_TARGET, "写更新缓存失败：{}", made.error().display());
        return;
    }
    // The cache is only an offline fallback; a failed write leaves the previous copy, which is re-verified
    // before use anyway.
    (void)fsutil::write_atomic_private(dir / kCacheFile, verified.bytes);
    (void)fsutil::write_atomic_private(dir / kCacheSigFile, verified.envelope.sig);
}

UpdateResult<UpdateManifest> UpdateManager::read_cache() const {
    auto bytes = base::read_file(shared_->data_dir / "runtime" / kCacheFile);
    if (!bytes)
        return base::err(UpdateError::source("本地没有可用的更新信息"));
    // Uses the present keys, time and app version, so a copy that was accepted when stored may be
    // refused later, for instance once it is too old.
    auto verified = verify_envelope(*bytes, trusted_keys(), now_ms(), shared_->options.app_version);
    if (!verified)
        return base::err(std::move(verified).error());
    return std::move(verified->manifest);
}

std::vector<Candidate> UpdateManager::candidates(const UpdateManifest& manifest) const {
    std::optional<SemVer> active;
    if (shared_->options.active_version) {
        // Asked on each call, so an install made since the last check counts. With no version, or
        // one that does not parse, active stays empty and every usable release becomes a
        // candidate.
        if (auto text = shared_->options.active_version(shared_->data_dir))
            active = parse_semver(*text);
    }
    std::vector<Candidate> out;
    for (const auto& [version, release] : usable_releases(manifest, shared_->options)) {
        // Strictly newer: with 1.10.0 active, release 1.10.0 is left out, but with 1.10.0-rc.1
        // active it is offered.
        if (active && !(version > *active))
            continue;
        out.push_back(Candidate{release->version, release->sha256, release->size.value_or(0)});
    }
    return out;
}

std::vector<std::string> UpdateManager::known_versions(const UpdateManifest& manifest) const {
    std::vector<std::string> out;
    for (const auto& entry : usable_releases(manifest, shared_->options))
        out.push_back(entry.second->version);
    return out;
}

// Every failed fetch leads to the cache, not just an unreachable host. The result is then a
// success marked as cached, with the fetch error in message; the call fails when neither source
// gives a manifest.
UpdateResult<UpdateCheck> UpdateManager::check_updates(const base::CancellationToken& cancel) const {
    auto fetched = fetch_manifest_once(false, cancel);
    if (fetched) {
        write_cache(*fetched);
        UpdateCheck check;
        check.candidates = candidates(fetched->manifest);
        check.known_versions = known_versions(fetched->manifest);
        return check;
    }
    auto cached = read_cache();
    // The fetch error is returned and the cache's own error dropped, so the caller learns why the
    // service gave no answer rather than that the cache was missing or expired.
    if (!cached)
        return base::err(std::move(fetched).error());
    const UpdateError& e = fetched.error();
    UpdateCheck check;
    // code is a C string, and the string_view makes this a comparison of text; == on two pointers
    // would compare addresses.
    check.network =
        std::string_view(e.code) == update_code::NETWORK_UNREACHABLE ? "unreachable" : "source_error";
    check.cached = true;
    check.message = e.message;
    check.candidates = candidates(*cached);
    check.known_versions = known_versions(*cached);
    return check;
}

void UpdateManager::record_start(const std::string& job_id, const std::string& origin,
                                 const std::string& current_version,
                                 const std::string& target_version) const {
    jobs().record_start(job_id, origin, current_version, target_version);
}
std::optional<nlohmann::json> UpdateManager::job(const std::string& job_id) const {
    return jobs().job(job_id);
}
std::string UpdateManager::job_origin(const std::string& job_id) const {
    return jobs().job_origin(job_id);
}
double UpdateManager::job_progress(const std::string& job_id) const {
    return jobs().job_progress(job_id);
}
std::optional<std::string> UpdateManager::active_job_id() const {
    return jobs().active_job_id();
}
bool UpdateManager::busy() const {
    return jobs().busy();
}
bool UpdateManager::cancel(const std::string& job_id) const {
    return jobs().cancel(job_id);
}
void UpdateManager::emit_progress(const std::string& job_id, const std::string& phase, std::uint64_t received,
                                  std::optional<std::uint64_t> total) const {
    jobs().emit_progress(job_id, phase, received, total);
}
void UpdateManager::emit_job_progress(const std::string& job_id, const std::string& state,
                                      const std::string& stage, double progress,
                                      const std::optional<std::string>& message,
                                      const std::optional<nlohmann::json>& error) const {
    jobs().emit_job_progress(job_id, state, stage, progress, message, error);
}
void UpdateManager::finish(const UpdateResult<void>& outcome, const std::string& job_id,
                           const std::string& target_version) const {
    jobs().finish(outcome, job_id, target_version);
}

}  // namespace tolm::runtime
