/*
 * Fetches an update feed over HTTPS, picks out the release for one platform, downloads and
 * verifies its package, and swaps the program's file. The caller runs build(), check(), download()
 * and install() in that order and carries each result to the next; the Updater holds only its
 * settings, which the later steps read and never change. check() and download() share fetch(),
 * which hands back a status and a body and leaves judging the status to them. The signature is
 * checked in download(), so install() has to be given the bytes that download() returned.
 */
#include "platform/updater/updater.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>

#include "base/fs.hpp"
#include "base/http.hpp"
#include "base/json_record.hpp"
#include "platform/updater/minisign.hpp"

namespace tolm::updater {

namespace fs = std::filesystem;

namespace {

Error error(ErrorKind kind, std::string text) {
    return Error{kind, std::move(text)};
}

// A URL that does not parse counts as not HTTPS, so callers need no separate check for malformed
// text.
bool is_https(std::string_view url) {
    auto parsed = base::parse_url(url);
    return parsed && parsed->scheme == "https";
}

// Each fetch gets a client of its own. This path has no way to report a bad CA file, which is why
// build() tries the file first.
base::HttpClient client_for(const Settings& settings) {
    base::HttpClientOptions options;
    options.ca_file = settings.ca_file;
    options.connect_timeout = settings.connect_timeout;
    options.total_timeout = std::chrono::milliseconds(0);  // a slow download may take long; reads are bounded
    return base::HttpClient(std::move(options));
}

struct Fetched {
    int status = 0;
    std::string body;
};

// A GET whose body is pulled with a limit per read, capped at `max_bytes`; redirects only to HTTPS.
base::Result<Fetched, base::HttpError> fetch(const Settings& settings, const std::string& url,
                                             std::string_view accept, std::uint64_t max_bytes,
                                             const OnChunk& on_chunk, const base::CancellationToken& cancel) {
    base::HttpRequest request;
    request.url = url;
    request.headers.emplace_back("Accept", std::string(accept));
    // Bounds how far the body can grow in memory, since the whole of it is collected before
    // anything parses or verifies it.
    request.max_body_bytes = max_bytes;
    base::RedirectPolicy redirects;
    // Judges the target of each hop, so a chain that starts on HTTPS is still refused at the hop
    // that would leave it.
    redirects.check = [](const base::RedirectHop& hop) {
        base::RedirectDecision decision;
        decision.allow = is_https(hop.to_url);
        if (!decision.allow)
            decision.reason = "a redirect may only lead to https";
        return decision;
    };
    request.redirects = std::move(redirects);
    auto stream = client_for(settings).open_stream(request, cancel);
    if (!stream)
        return base::err(stream.error());
    Fetched out;
    out.status = stream->status();
    // For these statuses the body is not read: on_chunk never fires for an error page, and the
    // caller sees an empty body with the status.
    if (out.status < 200 || out.status >= 300 || out.status == 204)
        return out;
    // The total stays unset unless the whole header is a number that fits. For "12x" parsing stops
    // at the x, ptr differs from end, and the callback gets no total rather than 12.
    std::optional<std::uint64_t> total;
    if (auto length = stream->header("Content-Length")) {
        std::uint64_t value = 0;
        const auto* end = length->data() + length->size();
        if (auto [ptr, ec] = std::from_chars(length->data(), end, value); ec == std::errc() && ptr == end)
            total = value;
    }
    // The limit applies to each wait, not to the transfer. With the default of 30 seconds, a
    // download that delivers something every 20 seconds goes on for as long as it needs, while one
    // silent for 30 seconds fails.
    for (;;) {
        auto read = stream->next_chunk(settings.read_timeout);
        if (!read)
            return base::err(read.error());
        if (read->kind == base::StreamRead::Kind::end)
            return out;
        if (read->kind == base::StreamRead::Kind::deadline)
            return base::err(
                base::HttpError{base::HttpErrorCode::timeout, "no data within the read time-out", true});
        out.body += read->bytes;
        if (on_chunk)
            on_chunk(read->bytes.size(), total);
    }
}

struct FeedPlatform {
    std::string url;
    std::string signature;
};

base::JsonStatus json_read(const base::JsonNode& node, FeedPlatform& out) {
    return base::JsonRecord("PlatformEntry")
        .required("url", out.url)
        .required("signature", out.signature)
        .read(node);
}

struct Feed {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    // Keyed by platform name, such as "linux-x86_64"; check() looks up the configured target here.
    std::map<std::string, FeedPlatform> platforms;
};

base::JsonStatus json_read(const base::JsonNode& node, Feed& out) {
    return base::JsonRecord("RemoteRelease")
        .required("version", out.version)
        .optional("notes", out.notes)
        .optional("pub_date", out.pub_date)
        .required("platforms", out.platforms)
        .no_array_form()
        .read(node);
}

// A directory removed with everything in it when the guard goes.
struct ScratchDir {
    // Must name a directory this guard alone owns, as the destructor deletes the whole tree; an
    // empty path deletes nothing. A copy of the guard would remove the directory while the other
    // still relied on it.
    fs::path path;
    ~ScratchDir() {
        if (!path.empty())
            (void)base::remove_tree(path);
    }
};

}  // namespace

Result<Updater> Updater::build(Settings settings) {
    if (!is_https(settings.endpoint))
        return base::err(
            error(ErrorKind::build, "the update endpoint must be an https URL: " + settings.endpoint));
    if (!settings.newer || !settings.unpack)
        return base::err(error(ErrorKind::build, "the updater lacks its version order or its unpacker"));
    if (settings.ca_file) {
        base::HttpClientOptions options;
        options.ca_file = settings.ca_file;
        // The client is made only to find out whether the CA file is usable, then dropped. A bad
        // file thus fails here as a build error instead of surfacing during a later request.
        if (auto client = base::HttpClient::create(options); !client)
            return base::err(error(ErrorKind::build, client.error().message()));
    }
    return Updater(std::move(settings));
}

Result<std::optional<Release>> Updater::check(const base::CancellationToken& cancel) const {
    auto fetched = fetch(settings_, settings_.endpoint, "application/json", kMaxFeedBytes, {}, cancel);
    if (!fetched) {
        const auto code = fetched.error().code;
        Error failed = error(ErrorKind::feed, fetched.error().message());
        // Tells "could not reach the feed" from "the feed answered badly". The time-out that
        // fetch() reports for a stalled body has the same code, so it counts as unanswered too.
        failed.unanswered = code == base::HttpErrorCode::resolve_failed ||
                            code == base::HttpErrorCode::connect_failed ||
                            code == base::HttpErrorCode::timeout || code == base::HttpErrorCode::proxy_failed;
        return base::err(std::move(failed));
    }
    // Has to come before the JSON is parsed: 204 lies within 200 to 299, and its empty body would
    // otherwise be reported as an invalid feed.
    if (fetched->status == 204)
        return std::optional<Release>();
    if (fetched->status < 200 || fetched->status >= 300)
        return base::err(error(ErrorKind::feed, "Could not fetch a valid release JSON from the remote"));
    auto feed = base::json_from_text<Feed>(fetched->body);
    if (!feed)
        return base::err(error(ErrorKind::feed, "Could not fetch a valid release JSON from the remote: " +
                                                    feed.error().to_string()));
    // The version is compared before the platform is looked up, so a feed that has nothing newer
    // is no error even when it lacks this platform.
    if (!settings_.newer(feed->version, settings_.current_version))
        return std::optional<Release>();
    const auto entry = feed->platforms.find(settings_.target);
    if (entry == feed->platforms.end())
        return base::err(error(ErrorKind::feed, "the platform `" + settings_.target +
                                                    "` was not found in the response `platforms` object"));
    return std::optional<Release>(
        Release{feed->version, feed->notes, feed->pub_date, entry->second.url, entry->second.signature});
}

Result<std::string> Updater::download(const Release& release, const OnChunk& on_chunk,
                                      const base::CancellationToken& cancel) const {
    // The address comes from the feed's content, so the check build() made on the endpoint says
    // nothing about it.
    if (!is_https(release.url))
        return base::err(error(ErrorKind::download, "the package address must be an https URL"));
    auto fetched =
        fetch(settings_, release.url, "application/octet-stream", kMaxPackageBytes, on_chunk, cancel);
    if (!fetched)
        return base::err(error(ErrorKind::download, fetched.error().message()));
    if (fetched->status < 200 || fetched->status >= 300)
        return base::err(error(ErrorKind::download,
                               "Download request failed with status: " + std::to_string(fetched->status)));
    // All three arguments are string views, so the compiler would not notice a swap: key,
    // signature, message. The callback has already reported the chunks by now, so full progress
    // does not yet mean an accepted package.
    if (auto verified = minisign::verify_encoded(settings_.pubkey, release.signature, fetched->body);
        !verified)
        return base::err(error(ErrorKind::signature, verified.error().message()));
    // Moved, because the body may be as large as 256 MiB.
    return std::move(fetched->body);
}

// Everything up to the rename works inside a scratch directory, so a failure at any earlier step
// leaves the old program untouched.
Result<void> Updater::install(const Release&, std::string_view package) const {
    const fs::path& program = settings_.program;
    if (program.empty() || !program.is_absolute())
        return base::err(
            error(ErrorKind::install, "Failed to install package: the program's path is unknown"));
    // Beside the program, so that the final rename stays on one file system.
    std::string pattern = (program.parent_path() / ".tolm-update-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in pattern, so pattern holds the real
    // path from here on. The guard is created only after success and cleans up on every later
    // return.
    if (::mkdtemp(pattern.data()) == nullptr)
        return base::err(error(ErrorKind::install, "failed to create temporary directory"));
    ScratchDir scratch{pattern};
    const fs::path archive = scratch.path / "package.tar.gz";
    {
        // The inner block closes the file before it is unpacked. A failed open or write leaves the
        // stream in a failed state, so the one test after flush() catches those as well.
        std::ofstream out(archive, std::ios::binary | std::ios::trunc);
        out.write(package.data(), static_cast<std::streamsize>(package.size()));
        if (!out.flush())
            return base::err(
                error(ErrorKind::install, "Failed to install package: the package cannot be written"));
    }
    const fs::path unpacked = scratch.path / "unpacked";
    if (auto done = settings_.unpack(archive, unpacked); !done)
        return base::err(error(ErrorKind::install, "invalid updater binary format: " + done.error()));
    const fs::path entry = unpacked / kProgramEntry;
    std::error_code ec;
    // symlink_status does not follow links, so an archive whose program entry is a symbolic link
    // is refused, as is one where the entry is missing or a directory.
    if (!fs::is_regular_file(fs::symlink_status(entry, ec)))
        return base::err(error(ErrorKind::install, "binary for the current target not found in the archive"));
    // Mode and contents are settled before the rename, so the program's path never names a file
    // that cannot be executed or whose data has not been flushed.
    if (auto mode = base::set_mode(entry, 0755); !mode)
        return base::err(error(ErrorKind::install, "Failed to install package: " + mode.error().message()));
    if (auto synced = base::fsync_file(entry); !synced)
        return base::err(error(ErrorKind::install, "Failed to install package: " + synced.error().message()));
    // The rename replaces the old file in one step. A process still running the old program keeps
    // its open file, and the entry has left the scratch directory before that is deleted.
    fs::rename(entry, program, ec);
    if (ec)
        return base::err(error(ErrorKind::install, "Failed to install package: " + ec.message()));
    // The new program is in place; a failed flush of the directory cannot undo that.
    (void)base::fsync_dir(program.parent_path());
    return {};
}

}  // namespace tolm::updater
