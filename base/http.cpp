/*
 * Runs HTTP requests over libcurl, with the thread that waits for the head or the next body chunk
 * driving the transfer itself. A request is validated, then each redirect hop gets its own easy
 * and multi handle; curl's callbacks fill the hop's head and pending buffer while a drive loop
 * runs curl until there is something to take. Redirects are followed here and not by curl, so
 * method, credentials and pinned addresses can change between hops. The last hop moves into a
 * stream that hands out chunks until it reaches its end or a lasting failure. Another thread
 * cancels through a shared state that sets a flag and wakes the poll.
 */
#include "base/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/http_answer.hpp"

namespace tolm::base {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Unread body bytes beyond which the transfer pauses until the consumer has taken them.
constexpr std::size_t kPauseThreshold = 128 * 1024;

// A function-local static is initialized once even when several threads arrive together, so
// curl_global_init runs a single time and later calls cost only a check.
void ensure_curl_initialized() {
    static const bool initialized = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)initialized;
}

using http_answer::iequals;
using http_answer::trim_ows;

HttpError make_error(HttpErrorCode code, std::string detail = {}, bool in_body = false) {
    return HttpError{code, std::move(detail), in_body};
}

// Prefers curl's error buffer, which tends to name the cause, and uses the generic text for the
// code when the buffer is empty. A code without a case of its own becomes `other` but keeps its
// text.
HttpError error_from_curl(CURLcode rc, const char* errbuf, bool in_body) {
    std::string detail = (errbuf != nullptr && errbuf[0] != '\0') ? errbuf : curl_easy_strerror(rc);
    HttpErrorCode code = HttpErrorCode::other;
    switch (rc) {
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            code = HttpErrorCode::invalid_url;
            break;
        case CURLE_COULDNT_RESOLVE_HOST:
            code = HttpErrorCode::resolve_failed;
            break;
        case CURLE_COULDNT_CONNECT:
            code = HttpErrorCode::connect_failed;
            break;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_PROXY:
            code = HttpErrorCode::proxy_failed;
            break;
        case CURLE_OPERATION_TIMEDOUT:
            code = HttpErrorCode::timeout;
            break;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
            code = HttpErrorCode::tls;
            break;
        // CURLE_READ_ERROR is about reading the data to upload, not about reading from the
        // network, so it belongs with the sending errors.
        case CURLE_SEND_ERROR:
        case CURLE_READ_ERROR:
            code = HttpErrorCode::send_failed;
            break;
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_BAD_CONTENT_ENCODING:
            code = HttpErrorCode::receive_failed;
            break;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP3:
            code = HttpErrorCode::protocol;
            break;
        case CURLE_ABORTED_BY_CALLBACK:
            code = HttpErrorCode::cancelled;
            break;
        default:
            break;
    }
    return make_error(code, std::move(detail), in_body);
}

// Owns one curl URL handle. `h` is null when curl could not allocate it, so users test it before
// setting a part; copying is deleted because two owners would free the same handle.
struct CurlUrl {
    CURLU* h = curl_url();
    ~CurlUrl() { curl_url_cleanup(h); }
    CurlUrl() = default;
    CurlUrl(const CurlUrl&) = delete;
    CurlUrl& operator=(const CurlUrl&) = delete;

    // curl allocates the text it returns, so it is copied and given back with curl_free. An absent
    // part and a failed read both give nullopt.
    std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
        char* out = nullptr;
        if (curl_url_get(h, part, &out, flags) != CURLUE_OK || out == nullptr)
            return std::nullopt;
        std::string s(out);
        curl_free(out);
        return s;
    }
};

// Parses an absolute http(s) URL; the scheme check keeps file:, ftp: and the like out.
Result<void, HttpError> check_url(const std::string& url) {
    CurlUrl u;
    if (u.h == nullptr)
        return err(make_error(HttpErrorCode::other, "out of memory"));
    // Without a flag that supplies a scheme, curl refuses text such as "host/path", so only
    // absolute URLs get past this call.
    if (curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return err(make_error(HttpErrorCode::invalid_url, "malformed URL"));
    }
    auto scheme = u.get(CURLUPART_SCHEME);
    if (!scheme || (*scheme != "http" && *scheme != "https")) {
        return err(make_error(HttpErrorCode::invalid_url, "only http and https URLs are supported"));
    }
    return {};
}

// `location` resolved against `base`; nullopt when it makes no http(s) URL.
std::optional<std::string> resolve_location(const std::string& base, std::string_view location) {
    CurlUrl u;
    if (u.h == nullptr || curl_url_set(u.h, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    std::string loc(location);
    // Setting a URL on a handle that already holds one resolves the new text against it: with a
    // base path of /x/y, "z" gives /x/z. An absolute location replaces the base entirely, which is
    // why the result goes through check_url again.
    if (curl_url_set(u.h, CURLUPART_URL, loc.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    auto full = u.get(CURLUPART_URL);
    if (!full || !check_url(*full))
        return std::nullopt;
    return full;
}

// Builds scheme, host and port as one comparable string. CURLU_DEFAULT_PORT fills in the scheme's
// port, so an https URL without a port and the same one with :443 give equal results. An
// unparsable URL gives an empty string; the two URLs compared on a redirect have both passed
// check_url before.
std::string origin_of(const std::string& url) {
    CurlUrl u;
    if (u.h == nullptr || curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return {};
    return u.get(CURLUPART_SCHEME).value_or("") + "://" + u.get(CURLUPART_HOST).value_or("") + ":" +
           u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
}

// Callers append ":port" to the result, so an IPv6 address needs brackets to keep its own colons
// apart: "::1" becomes "[::1]". Names and IPv4 addresses have no colon and pass unchanged, as does
// a host that is bracketed already.
std::string bracket_if_v6(const std::string& host) {
    if (host.find(':') != std::string::npos && (host.empty() || host.front() != '['))
        return "[" + host + "]";
    return host;
}

bool has_header(const HttpHeaders& headers, std::string_view name) {
    return find_header(headers, name).has_value();
}

// Removes all matches and not just the first, so a header that was given twice leaves no second
// copy behind.
void remove_header(HttpHeaders& headers, std::string_view name) {
    std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
}

// HTTP methods share the token grammar of header names, so "GET /x" is refused for its space
// before it can reach the request line.
bool is_token(std::string_view s) {
    return is_valid_header_name(s);
}

// Stops at the first problem, before a transfer is created. Names and values are checked because
// they are later joined into raw header lines, where a line break in a value would begin another
// header.
Result<void, HttpError> check_request(const HttpRequest& request) {
    if (!is_token(request.method)) {
        return err(make_error(HttpErrorCode::invalid_method, "invalid method"));
    }
    for (const auto& [name, value] : request.headers) {
        if (!is_valid_header_name(name)) {
            return err(make_error(HttpErrorCode::invalid_header, "invalid header name"));
        }
        if (!is_valid_header_value(value)) {
            // The value may be a secret (an API key), so only the name is reported.
            return err(make_error(HttpErrorCode::invalid_header, "invalid value for header " + name));
        }
    }
    return check_url(request.url);
}

// Links the thread that drives a transfer with the one that cancels it. `multi` is set only while
// a transfer can be woken, and its owner must set it back to null before cleaning the handle up;
// the mutex makes that wait for a wakeup already in progress.
struct CancelState {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    CURLM* multi = nullptr;

    void set_multi(CURLM* m) {
        std::lock_guard lock(mutex);
        multi = m;
    }
    // The flag is set before the wakeup, so a drive loop that wakes finds it set. With no transfer
    // registered the flag alone does the work, since drive tests it before it runs curl.
    // curl_multi_wakeup is the multi call that curl allows from another thread.
    void fire() {
        cancelled = true;
        std::lock_guard lock(mutex);
        if (multi != nullptr)
            curl_multi_wakeup(multi);
    }
};

// Adds every certificate of `pem` to `store` (when given); false when the text holds none or one is broken.
bool add_pem_certificates(const std::string& pem, X509_STORE* store) {
    // OpenSSL's error queue belongs to the thread and keeps old entries. An earlier error left in
    // it would be mistaken below for the reason the reading loop ended.
    ERR_clear_error();
    // The BIO reads straight from `pem` without copying, so the string must stay unchanged until
    // BIO_free.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr)
        return false;
    int added = 0;
    bool broken = false;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        // The store takes its own reference to the certificate, so the one held here is freed
        // whether or not it was added. A null store turns the function into a plain syntax check.
        if (store != nullptr && X509_STORE_add_cert(store, cert) != 1)
            broken = true;
        X509_free(cert);
        ++added;
    }
    // The loop ends on the text's end (a "no start line" error) or on a broken certificate.
    const unsigned long last = ERR_peek_last_error();
    // Text with one good certificate followed by a damaged one has `added` at 1 but a last error
    // other than "no start line", so the result is false. The good certificate is in the store by
    // then, so a caller that gets false should not go on with that store.
    if (added == 0 || (last != 0 && ERR_GET_REASON(last) != PEM_R_NO_START_LINE))
        broken = true;
    ERR_clear_error();
    BIO_free(bio);
    return !broken;
}

}  // namespace

// Wraps a curl share handle, through which transfers on separate multi handles can reuse
// connections and TLS sessions. curl calls back into this object to lock the shared data, so the
// pool must outlive the easy handles attached to it.
class HttpConnectionPool {
  public:
    HttpConnectionPool() : share_(curl_share_init()) {
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &HttpConnectionPool::lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &HttpConnectionPool::unlock);
        // curl keeps this address and passes it to the lock functions, so the object must stay
        // where it was built; the deleted copy operations see to that.
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    // curl refuses to free a share that an easy handle still uses. The cleanup may also call the
    // lock functions, which works because `locks_` is destroyed only after this body has run.
    ~HttpConnectionPool() { curl_share_cleanup(share_); }
    HttpConnectionPool(const HttpConnectionPool&) = delete;
    HttpConnectionPool& operator=(const HttpConnectionPool&) = delete;

    CURLSH* share() const { return share_; }

  private:
    // curl says whether it wants shared or exclusive access, but that argument is ignored and both
    // kinds take the mutex exclusively.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<HttpConnectionPool*>(user)->locks_.at(static_cast<std::size_t>(data)).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<HttpConnectionPool*>(user)->locks_.at(static_cast<std::size_t>(data)).unlock();
    }

    CURLSH* share_;
    // Indexed by curl's data kind. CURL_LOCK_DATA_LAST is the end marker of that enum, so the
    // kinds before it all have a slot.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

// The global initialization has to come before the constructor's curl_share_init.
std::shared_ptr<HttpConnectionPool> make_connection_pool() {
    ensure_curl_initialized();
    return std::make_shared<HttpConnectionPool>();
}

namespace {

using http_answer::is_chunked;

// One request: one easy handle driven through its own multi handle by whichever thread is waiting for it, on
// a connection of its own or one of the client's pool.
struct Hop {
    // Released last: the easy handle must leave the pool before the pool may go.
    std::shared_ptr<HttpConnectionPool> pool;
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    // curl keeps pointers to these three lists instead of copying them, so they belong to the hop
    // and are freed only after the easy handle.
    curl_slist* header_list = nullptr;
    curl_slist* resolve_list = nullptr;
    curl_slist* connect_to_list = nullptr;
    // CURLOPT_POSTFIELDS does not copy the data, so the hop holds its own copy of the body for as
    // long as curl may read it.
    std::string request_body;
    std::string proxy_url;
    // curl writes here while the easy handle lives. Hop can be neither copied nor moved, so the
    // address given to curl stays valid.
    char errbuf[CURL_ERROR_SIZE] = {};
    // TLS settings the OpenSSL context callback applies; pin_mismatch is set by the certificate check.
    const std::string* extra_root_pem = nullptr;
    // Like extra_root_pem, this borrows from the client's options and is not owned. What it points
    // to must still exist whenever a handshake runs.
    const std::array<std::uint8_t, 32>* pinned_leaf = nullptr;
    bool pin_mismatch = false;
    bool require_close_notify = false;
    bool tls = false;               // the connection spoke TLS (its context was seen)
    bool saw_close_notify = false;  // the server's close_notify alert arrived

    http_answer::Head head;

    // Body bytes that curl has delivered and the consumer has not taken yet. `received` counts all
    // kept bytes of the body, including those handed out already, and is what the limit is
    // measured against.
    std::string pending;
    bool paused = false;
    std::uint64_t received = 0;
    std::optional<std::uint64_t> limit;
    bool limit_hit = false;

    // Set by drive when curl reports the transfer as done; `result` means nothing before that.
    bool finished = false;
    CURLcode result = CURLE_OK;

    Hop() = default;
    Hop(const Hop&) = delete;
    Hop& operator=(const Hop&) = delete;
    // Order matters: the easy handle leaves the multi handle before either is cleaned up, and the
    // lists go last because curl refers to them until then. The null tests cover a hop that
    // start_hop gave up on halfway. Members are destroyed after this body, so the pool reference
    // is still held while the easy handle is cleaned up.
    ~Hop() {
        if (multi != nullptr && easy != nullptr)
            curl_multi_remove_handle(multi, easy);
        if (easy != nullptr)
            curl_easy_cleanup(easy);
        if (multi != nullptr)
            curl_multi_cleanup(multi);
        curl_slist_free_all(header_list);
        curl_slist_free_all(resolve_list);
        curl_slist_free_all(connect_to_list);
    }

    // curl passes one complete header line per call, without a terminating null, hence the view
    // with an explicit length. Returning anything other than `n` would make curl abort the
    // transfer.
    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        auto& hop = *static_cast<Hop*>(user);
        const size_t n = size * count;
        hop.head.take_line(std::string_view(data, n));
        return n;
    }

    static size_t on_body(char* data, size_t size, size_t count, void* user) {
        auto& hop = *static_cast<Hop*>(user);
        const size_t n = size * count;
        // curl keeps the refused data and delivers the same bytes again after the pause, so
        // nothing may be appended before this return or it would appear twice. The test looks at
        // what is already stored, so the buffer can pass the threshold by one write: at 131071
        // bytes a write of 16384 is still taken, giving 147455, and the next one pauses.
        if (hop.pending.size() >= kPauseThreshold) {
            hop.paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        // With a limit of 100 and 90 bytes received, a write of 20 keeps 10, sets limit_hit and
        // returns 0, which curl reports as a write error. limit_hit is what tells this deliberate
        // stop from a real failure. A body of exactly 100 bytes does not trip it. `received` stays
        // at or below the limit, so the subtraction cannot wrap.
        if (hop.limit && hop.received + n > *hop.limit) {
            const auto keep = static_cast<size_t>(*hop.limit - hop.received);
            hop.pending.append(data, keep);
            hop.received += keep;
            hop.limit_hit = true;
            return 0;  // stops the transfer: nothing past the limit is read
        }
        hop.pending.append(data, n);
        hop.received += n;
        return n;
    }

    // The pin is tested first because curl itself would report only a general handshake failure
    // for it.
    HttpError error(bool in_body) const {
        if (pin_mismatch)
            return make_error(HttpErrorCode::tls, "server certificate does not match the pinned fingerprint",
                              in_body);
        return error_from_curl(result, errbuf, in_body);
    }

    // Compares the server's end-entity certificate with the pin; the chain is not looked at.
    static int check_pinned_leaf(X509_STORE_CTX* store, void* user) {
        auto& hop = *static_cast<Hop*>(user);
        // The returned certificate is still owned by the verification context and must not be
        // freed here. The SHA-256 digest covers the whole encoded certificate, so a renewed one
        // has a different fingerprint even when its key is the same.
        X509* leaf = X509_STORE_CTX_get0_cert(store);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        const bool matches = leaf != nullptr && X509_digest(leaf, EVP_sha256(), digest, &length) == 1 &&
                             length == hop.pinned_leaf->size() &&
                             std::memcmp(digest, hop.pinned_leaf->data(), length) == 0;
        if (matches)
            return 1;
        hop.pin_mismatch = true;
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
        return 0;
    }

    // curl calls this while setting up a new TLS connection, before the handshake. A pin takes
    // precedence over an extra root, because the pin callback replaces OpenSSL's chain
    // verification and roots would not be consulted. Any return other than CURLE_OK stops the
    // connection, and the code used here maps to a tls error.
    static CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
        auto& hop = *static_cast<Hop*>(user);
        auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
        if (hop.pinned_leaf != nullptr) {
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
            SSL_CTX_set_cert_verify_callback(ctx, &Hop::check_pinned_leaf, &hop);
        } else if (hop.extra_root_pem != nullptr) {
            X509_STORE* roots = SSL_CTX_get_cert_store(ctx);
            if (roots == nullptr || !add_pem_certificates(*hop.extra_root_pem, roots))
                return CURLE_SSL_CACERT_BADFILE;
        }
        // curl takes a TCP close as the end of the TLS stream, close_notify or not (OpenSSL's error for a
        // close without it is taken for the end too), so the alert is watched for here. Each connection
        // has a context of its own, and none is shared (no pool goes with this).
        if (hop.require_close_notify) {
            // Stays false for plain http, so the close_notify test does not apply to a connection
            // that could not have sent the alert.
            hop.tls = true;
            SSL_CTX_set_msg_callback(ctx, &Hop::on_tls_message);
            SSL_CTX_set_msg_callback_arg(ctx, &hop);
        }
        return CURLE_OK;
    }

    static void on_tls_message(int write_p, int, int content_type, const void* buf, size_t len, SSL*,
                               void* user) {
        const auto* bytes = static_cast<const unsigned char*>(buf);
        // write_p is 0 for received messages. A TLS alert consists of a level byte and a
        // description byte, so the kind of alert is in the second one.
        if (write_p == 0 && content_type == SSL3_RT_ALERT && len >= 2 && bytes[1] == SSL_AD_CLOSE_NOTIFY)
            static_cast<Hop*>(user)->saw_close_notify = true;
    }

    // A finished HTTP/1 body that only the connection's close delimited (no length, not chunked) and whose
    // TLS stream ended without close_notify: it may have been cut anywhere.
    bool ended_without_close_notify(bool head_request, const HttpHeaders& response_headers) const {
        // Replies to HEAD and those with status 204 or 304 carry no body, so there is nothing that
        // could have been cut.
        const int status = head.status();
        if (!require_close_notify || !tls || saw_close_notify || head_request || status == 204 ||
            status == 304 || status < 200)
            return false;
        long version = 0;
        // curl reports -1 for an unknown length, and the same value remains if the query fails. A
        // body with a known length needs no test here, since curl reports a short one as
        // CURLE_PARTIAL_FILE.
        curl_off_t length = -1;
        curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
        curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if ((version != CURL_HTTP_VERSION_1_0 && version != CURL_HTTP_VERSION_1_1) || length >= 0)
            return false;
        return !is_chunked(response_headers);
    }
};

// curl_easy_setopt is variadic, so the type of T decides what is actually passed. Callers must
// give exactly the type the option expects, such as 0L for a long or a cast to curl_off_t; a plain
// int would be read wrongly where long is wider.
template <class T>
void setopt(CURL* easy, CURLoption option, T value) {
    curl_easy_setopt(easy, option, value);
}

// Configures one transfer and queues it; no network traffic starts until drive runs it. The hop is
// on the heap because curl stores its address as callback data, and an early error return releases
// whatever was created so far through its destructor.
Result<std::unique_ptr<Hop>, HttpError> start_hop(const HttpClientOptions& options,
                                                  const HttpRequest& request,
                                                  const std::vector<PinnedAddress>& pinned,
                                                  std::optional<std::chrono::milliseconds> remaining,
                                                  std::chrono::milliseconds connect_timeout) {
    auto hop = std::make_unique<Hop>();
    hop->multi = curl_multi_init();
    hop->easy = curl_easy_init();
    if (hop->multi == nullptr || hop->easy == nullptr) {
        return err(make_error(HttpErrorCode::other, "could not create a transfer"));
    }
    CURL* e = hop->easy;
    setopt(e, CURLOPT_URL, request.url.c_str());
    setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // open_stream follows redirects itself, so curl must hand a redirect response back as it is.
    setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for time-outs, which would disturb a program with several
    // threads.
    setopt(e, CURLOPT_NOSIGNAL, 1L);
    setopt(e, CURLOPT_ERRORBUFFER, hop->errbuf);
    setopt(e, CURLOPT_HEADERFUNCTION, &Hop::on_header);
    setopt(e, CURLOPT_HEADERDATA, hop.get());
    setopt(e, CURLOPT_WRITEFUNCTION, &Hop::on_body);
    setopt(e, CURLOPT_WRITEDATA, hop.get());
    // The 2 makes curl match the host name against the certificate. With a pin the name check is
    // off as well, because the fingerprint alone identifies the server.
    setopt(e, CURLOPT_SSL_VERIFYPEER, options.pinned_leaf_sha256 ? 0L : 1L);
    setopt(e, CURLOPT_SSL_VERIFYHOST, options.pinned_leaf_sha256 ? 0L : 2L);
    // Without this, a proxy's reply to CONNECT would also be passed to on_header and mixed with
    // the server's own head.
    setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // HTTP/1.1 tells every end from a cut (a length, the last chunk, close_notify); HTTP/2 through curl does
    // not, where a server resets the stream with NO_ERROR before it ended.
    if (options.require_known_end)
        setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    if (options.pinned_leaf_sha256 || options.extra_root_pem || options.require_known_end) {
        // curl's own peer check is off in pin mode; the callback turns OpenSSL's back on with the pin as
        // the only test, so the handshake still fails on a mismatch. An extra root goes into this
        // transfer's own store: the shared CA cache would carry it to other transfers.
        hop->pinned_leaf = options.pinned_leaf_sha256 ? &*options.pinned_leaf_sha256 : nullptr;
        hop->extra_root_pem = options.extra_root_pem ? &*options.extra_root_pem : nullptr;
        hop->require_close_notify = options.require_known_end;
        if (options.pinned_leaf_sha256 || options.extra_root_pem)
            setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
        setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Hop::on_ssl_context);
        setopt(e, CURLOPT_SSL_CTX_DATA, hop.get());
    }
    // Clearing CAPATH drops curl's default certificate directory, which would otherwise remain a
    // source of roots beside the given file.
    if (options.ca_file) {
        setopt(e, CURLOPT_CAINFO, options.ca_file->c_str());
        setopt(e, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    if (options.connection_pool && !options.pinned_leaf_sha256 && !options.extra_root_pem) {
        hop->pool = options.connection_pool;
        setopt(e, CURLOPT_SHARE, hop->pool->share());
    }
    if (options.proxy) {
        const auto& p = *options.proxy;
        // "socks5h" sends the host name to the proxy to be resolved there, while "socks5" resolves
        // it locally and sends an address.
        const char* scheme = p.kind == HttpProxy::Kind::http ? "http" : (p.remote_dns ? "socks5h" : "socks5");
        hop->proxy_url = std::string(scheme) + "://" + bracket_if_v6(p.host) + ":" + std::to_string(p.port);
        setopt(e, CURLOPT_PROXY, hop->proxy_url.c_str());
        setopt(e, CURLOPT_NOPROXY, "");  // the environment's no_proxy must not bypass the given proxy
    } else {
        // An empty proxy overrides http_proxy / https_proxy / all_proxy from the environment.
        setopt(e, CURLOPT_PROXY, "");
        setopt(e, CURLOPT_NOPROXY, "*");
    }
    // Builds curl's "host:port:address,address" form. curl then connects to these addresses
    // without a name lookup for that host and port. curl_slist_append copies the text, so the
    // local string may go.
    for (const auto& pin : pinned) {
        std::string entry = pin.host + ":" + std::to_string(pin.port) + ":";
        for (std::size_t i = 0; i < pin.addresses.size(); ++i) {
            if (i > 0)
                entry += ",";
            entry += bracket_if_v6(pin.addresses[i]);
        }
        hop->resolve_list = curl_slist_append(hop->resolve_list, entry.c_str());
    }
    if (hop->resolve_list != nullptr)
        setopt(e, CURLOPT_RESOLVE, hop->resolve_list);
    // Changes only where the connection goes. The Host header and the TLS host name still come
    // from the URL.
    for (const auto& c : options.connect_to) {
        std::string entry = c.host + ":" + std::to_string(c.port) + ":" + bracket_if_v6(c.connect_host) +
                            ":" + std::to_string(c.connect_port);
        hop->connect_to_list = curl_slist_append(hop->connect_to_list, entry.c_str());
    }
    if (hop->connect_to_list != nullptr)
        setopt(e, CURLOPT_CONNECT_TO, hop->connect_to_list);
    // A value of zero or less leaves curl's built-in connect time-out in force.
    if (connect_timeout.count() > 0)
        setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
    // To curl a time-out of 0 means no limit at all, so the value is kept at 1 or more. This limit
    // covers the whole transfer, including the later reading of the body through the stream.
    if (remaining)
        setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, remaining->count())));

    bool sends_body = false;
    // NOBODY tells curl that no body follows. With only the method name changed, it would wait for
    // the bytes that a Content-Length in the reply announces.
    if (request.method == "HEAD") {
        setopt(e, CURLOPT_NOBODY, 1L);
    } else if (request.method == "GET" && request.body.empty()) {
        setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
        // The remaining cases use curl's POST path with the method name replaced, so a GET with a
        // body and a DELETE without one both come here. The size is given explicitly because a
        // body may contain null bytes.
        sends_body = true;
        hop->request_body = request.body;
        setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop->request_body.size()));
        setopt(e, CURLOPT_POSTFIELDS, hop->request_body.data());
        if (request.method != "POST")
            setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    for (const auto& [name, value] : request.headers) {
        // "Name;" is curl's way of sending a header with an empty value ("Name:" would remove it).
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        hop->header_list = curl_slist_append(hop->header_list, line.c_str());
    }
    // A name with nothing after the colon removes a header that curl would add itself. Otherwise
    // curl may send "Expect: 100-continue" with a larger body and wait for the server's go-ahead
    // before sending it.
    if (!has_header(request.headers, "Expect"))
        hop->header_list = curl_slist_append(hop->header_list, "Expect:");
    // curl's POST path adds a form content type by default, which would mislabel the body; the
    // caller's own header is left alone.
    if (sends_body && !has_header(request.headers, "Content-Type")) {
        hop->header_list = curl_slist_append(hop->header_list, "Content-Type:");
    }
    setopt(e, CURLOPT_HTTPHEADER, hop->header_list);

    if (curl_multi_add_handle(hop->multi, e) != CURLM_OK) {
        return err(make_error(HttpErrorCode::other, "could not start the transfer"));
    }
    return hop;
}

// `ready` also covers a transfer that has finished, even one that finished with an error, so
// callers must look at `finished` and `result` afterwards. `failed` means that the multi interface
// itself did not work.
enum class DriveOutcome { ready, deadline, cancelled, failed };

// Runs the transfer until `ready()` holds or it finishes, the deadline passes or the token fires. Only this
// thread touches the handles; a cancel from elsewhere only wakes the poll.
template <class Ready>
DriveOutcome drive(Hop& hop, CancelState& cancel, SteadyClock::time_point deadline, Ready ready) {
    for (;;) {
        if (cancel.cancelled)
            return DriveOutcome::cancelled;
        // Resumes only once the consumer has emptied the buffer. The flag is cleared first because
        // curl_easy_pause may call on_body, which can pause again; clearing it afterwards would
        // lose that new pause and the transfer would stall.
        if (hop.paused && hop.pending.empty()) {
            hop.paused = false;
            curl_easy_pause(hop.easy, CURLPAUSE_CONT);  // may hand data to on_body right away
        }
        int running = 0;
        if (curl_multi_perform(hop.multi, &running) != CURLM_OK)
            return DriveOutcome::failed;
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(hop.multi, &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == hop.easy) {
                hop.finished = true;
                hop.result = msg->data.result;
            }
        }
        // Tested after curl has run and before the deadline, so a call whose deadline has already
        // passed still makes one step of progress and can return data.
        if (ready() || hop.finished)
            return DriveOutcome::ready;
        if (cancel.cancelled)
            return DriveOutcome::cancelled;
        auto now = SteadyClock::now();
        if (now >= deadline)
            return DriveOutcome::deadline;
        // curl_multi_poll also wakes for curl's own timers (its time-outs), so a long wait is safe.
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        // Without a deadline the difference is far beyond the range of int, so a single wait is
        // capped at one minute and the loop simply goes round again. The 1 added above rounds up:
        // 0.4 ms left would otherwise truncate to a zero wait and spin.
        int wait_ms = static_cast<int>(std::min<std::int64_t>(wait, 60'000));
        // A wakeup sent before the poll begins is remembered and ends it at once, so a cancel that
        // falls between the flag test and this call is not lost.
        if (curl_multi_poll(hop.multi, nullptr, 0, wait_ms, nullptr) != CURLM_OK)
            return DriveOutcome::failed;
    }
}

using http_answer::declared_length;
using http_answer::DeclaredLength;

// Other 3xx codes, such as 300 and 304, go back to the caller as ordinary responses even when they
// carry a Location.
bool is_followed_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A later pin replaces an earlier one for the same host and port, so curl does not get two
// competing entries. Pins for other hosts or ports stay; within `extra` itself the last duplicate
// wins.
void merge_pins(std::vector<PinnedAddress>& pins, const std::vector<PinnedAddress>& extra) {
    for (const auto& p : extra) {
        std::erase_if(pins,
                      [&](const PinnedAddress& q) { return iequals(q.host, p.host) && q.port == p.port; });
        pins.push_back(p);
    }
}

}  // namespace

// ---- errors, phrases, headers
// ------------------------------------------------------------------------------

std::string_view http_error_text(HttpErrorCode code) {
    switch (code) {
        case HttpErrorCode::invalid_url:
            return "invalid URL";
        case HttpErrorCode::invalid_method:
            return "invalid request method";
        case HttpErrorCode::invalid_header:
            return "invalid header";
        case HttpErrorCode::invalid_option:
            return "invalid client setting";
        case HttpErrorCode::resolve_failed:
            return "could not resolve host";
        case HttpErrorCode::connect_failed:
            return "connection failed";
        case HttpErrorCode::proxy_failed:
            return "proxy failed";
        case HttpErrorCode::tls:
            return "TLS error";
        case HttpErrorCode::timeout:
            return "timed out";
        case HttpErrorCode::send_failed:
            return "sending the request failed";
        case HttpErrorCode::receive_failed:
            return "receiving the response failed";
        case HttpErrorCode::protocol:
            return "invalid HTTP response";
        case HttpErrorCode::too_large:
            return "response body too large";
        case HttpErrorCode::too_many_redirects:
            return "too many redirects";
        case HttpErrorCode::redirect_refused:
            return "redirect refused";
        case HttpErrorCode::cancelled:
            return "cancelled";
        case HttpErrorCode::other:
            break;
    }
    return "HTTP error";
}

// Joins the general text and the detail, for example "too many redirects: more than 5"; without a
// detail there is no colon.
std::string HttpError::message() const {
    std::string text(http_error_text(code));
    if (!detail.empty())
        text += ": " + detail;
    return text;
}

// An unlisted status, such as 299 or 306, gives an empty view.
std::string_view http_reason_phrase(int status) {
    static constexpr std::pair<int, std::string_view> kPhrases[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    for (const auto& [code, phrase] : kPhrases) {
        if (code == status)
            return phrase;
    }
    return {};
}

// Accepts letters, digits and the listed punctuation only, so an empty name, a space, a colon or a
// line break fails. The ranges are spelled out so that the result does not depend on the locale.
bool is_valid_header_name(std::string_view name) {
    if (name.empty())
        return false;
    for (unsigned char c : name) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum &&
            std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// The explicit length of 3 keeps the null character in the search set; without it the literal
// would end there and a null byte in a value would pass. An empty value, tabs and bytes above 127
// are accepted.
bool is_valid_header_value(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Returns the first match when a header occurs more than once. The view points into `headers`, so
// it is valid only while that entry exists unchanged.
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name) {
    for (const auto& [n, v] : headers) {
        if (iequals(n, name))
            return std::string_view(v);
    }
    return std::nullopt;
}

// ---- stream
// ------------------------------------------------------------------------------------------------

struct HttpStream::Impl {
    // Shared with the cancel callback, which may still be running on another thread while the
    // stream is being destroyed.
    std::shared_ptr<CancelState> cancel_state;
    std::unique_ptr<Hop> hop;
    CancelRegistration registration;  // declared last: unregistered before the hop goes away
    int status = 0;
    HttpHeaders headers;
    std::string url;
    int redirects = 0;
    bool head_request = false;
    std::optional<std::uint64_t> limit;
    BodyLimitMode limit_mode = BodyLimitMode::fail;
    bool require_known_end = false;
    // The declared length is judged once, on the first read, since the headers do not change
    // afterwards.
    bool declared_length_checked = false;
    bool ended = false;
    bool truncated = false;
    std::optional<HttpError> failure;

    // Unregistering comes first, then the multi handle is withdrawn, and only then do the members
    // go. A cancel from another thread thus finds either a live handle or null.
    ~Impl() {
        registration.reset();
        if (cancel_state)
            cancel_state->set_multi(nullptr);
    }

    // Drops the transfer and its connection; the canceller must no longer reach its multi handle.
    void drop_hop() {
        cancel_state->set_multi(nullptr);
        hop.reset();
    }

    // Makes the failure permanent: the stored copy is returned again by later reads, which no
    // longer have a hop to work with.
    Result<StreamRead, HttpError> fail(HttpError e) {
        failure = e;
        drop_hop();
        return err(std::move(e));
    }

    // The order of the tests is the contract. An end or failure reached earlier comes first,
    // because the hop is gone by then. Buffered bytes are handed out before the transfer's own
    // result is looked at, so data that arrived ahead of a network error still reaches the caller.
    // A passed deadline is not a failure and the next call carries on.
    Result<StreamRead, HttpError> next(SteadyClock::time_point deadline) {
        for (;;) {
            if (failure)
                return err(*failure);
            if (ended)
                return StreamRead{StreamRead::Kind::end, {}};
            if (cancel_state->cancelled)
                return fail(make_error(HttpErrorCode::cancelled, {}, true));
            if (!declared_length_checked) {
                declared_length_checked = true;
                // The reply to a HEAD may state the length that a GET would have had, so its
                // Content-Length must not be measured against the limit.
                const bool has_body = !head_request && status != 204 && status != 304;
                const DeclaredLength declared = has_body ? declared_length(headers) : DeclaredLength{};
                // A chunked body ends at its last chunk, whatever length stands beside it.
                if (require_known_end && declared.present && !declared.length && !is_chunked(headers))
                    return fail(make_error(HttpErrorCode::receive_failed,
                                           "the declared Content-Length is not one valid number, so the "
                                           "end of the body cannot be told from a cut",
                                           true));
                // Fails before any body byte is handed out: a declared 5000 with a limit of 1000
                // is refused on the first read. In the other limit mode the body is read and cut
                // instead.
                if (limit && limit_mode == BodyLimitMode::fail && declared.length &&
                    *declared.length > *limit)
                    return fail(make_error(
                        HttpErrorCode::too_large,
                        fmt::format("declared length {} exceeds {}", *declared.length, *limit), true));
            }
            // Stands ahead of the pending data, so in fail mode the last kept piece of an
            // oversized body is not handed out.
            if (hop->limit_hit && limit_mode == BodyLimitMode::fail) {
                return fail(
                    make_error(HttpErrorCode::too_large, fmt::format("body exceeds {} bytes", *limit), true));
            }
            if (!hop->pending.empty()) {
                StreamRead read{StreamRead::Kind::data, {}};
                // The swap passes the buffer on without copying and leaves `pending` empty, which
                // lets drive resume a paused transfer. The new buffer has room for the threshold
                // plus one largest write, so appending up to the pause needs no reallocation.
                read.bytes.swap(hop->pending);
                hop->pending.reserve(kPauseThreshold + CURL_MAX_WRITE_SIZE);
                return read;
            }
            if (hop->finished) {
                if (hop->result == CURLE_OK && !hop->limit_hit &&
                    hop->ended_without_close_notify(head_request, headers))
                    return fail(make_error(HttpErrorCode::receive_failed,
                                           "the connection closed without TLS close_notify before a body of "
                                           "unknown length was shown to be complete",
                                           true));
                // After a cut at the limit curl's result is a write error, yet here it counts as a
                // normal end with `truncated` set. The loop then returns the end from the top.
                if (hop->result == CURLE_OK || hop->limit_hit) {
                    truncated = hop->limit_hit;
                    ended = true;
                    drop_hop();
                    continue;
                }
                return fail(hop->error(true));
            }
            // limit_hit is tested as well because a limit of 0 stops the transfer with nothing
            // pending.
            switch (drive(*hop, *cancel_state, deadline,
                          [this] { return !hop->pending.empty() || hop->limit_hit; })) {
                case DriveOutcome::ready:
                    break;
                case DriveOutcome::deadline:
                    return StreamRead{StreamRead::Kind::deadline, {}};
                case DriveOutcome::cancelled:
                    return fail(make_error(HttpErrorCode::cancelled, {}, true));
                case DriveOutcome::failed:
                    return fail(make_error(HttpErrorCode::other, "transfer engine failed", true));
            }
        }
    }
};

// These members are defined here, where Impl is a complete type, because destroying the unique_ptr
// needs it. A moved-from stream holds no Impl, so its accessors and next_chunk must not be called.
HttpStream::HttpStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpStream::HttpStream(HttpStream&&) noexcept = default;
HttpStream& HttpStream::operator=(HttpStream&&) noexcept = default;
HttpStream::~HttpStream() = default;

int HttpStream::status() const {
    return impl_->status;
}
const HttpHeaders& HttpStream::headers() const {
    return impl_->headers;
}
const std::string& HttpStream::url() const {
    return impl_->url;
}
int HttpStream::redirects_followed() const {
    return impl_->redirects;
}
// Becomes true only when a read reaches the end, so ask after next_chunk has reported it.
bool HttpStream::truncated() const {
    return impl_->truncated;
}

// Runs the transfer on the calling thread. Between calls the body does not advance, while curl's
// total time limit keeps counting.
Result<StreamRead, HttpError> HttpStream::next_chunk(std::chrono::steady_clock::time_point deadline) {
    return impl_->next(deadline);
}

// ---- client
// ------------------------------------------------------------------------------------------------

Result<HttpClient, HttpError> HttpClient::create(HttpClientOptions options) {
    // Shows only that the file can be opened. Its contents are parsed when a TLS connection is set
    // up.
    if (options.ca_file) {
        std::ifstream in(*options.ca_file);
        if (!in)
            return err(
                make_error(HttpErrorCode::invalid_option, "CA file cannot be read: " + *options.ca_file));
    }
    // Parsing without a store reports a damaged PEM text here and not at the first handshake.
    if (options.extra_root_pem && !add_pem_certificates(*options.extra_root_pem, nullptr))
        return err(make_error(HttpErrorCode::invalid_option, "extra root certificate cannot be read"));
    // A reused connection runs no new handshake, so the context callback that applies these three
    // settings would not be called for it.
    if (options.connection_pool &&
        (options.pinned_leaf_sha256 || options.extra_root_pem || options.require_known_end))
        return err(make_error(HttpErrorCode::invalid_option,
                              "a connection pool cannot be used with a pinned leaf, an extra root or a "
                              "required known end"));
    if (options.proxy && (options.proxy->host.empty() || options.proxy->port == 0)) {
        return err(make_error(HttpErrorCode::invalid_option, "proxy needs a host and a port"));
    }
    // An empty field would leave a gap in the colon-separated entries that start_hop builds from
    // these values.
    for (const auto& pin : options.pinned) {
        if (pin.host.empty() || pin.port == 0 || pin.addresses.empty()) {
            return err(make_error(HttpErrorCode::invalid_option,
                                  "pinned address needs a host, a port and addresses"));
        }
    }
    for (const auto& c : options.connect_to) {
        if (c.host.empty() || c.connect_host.empty() || c.port == 0 || c.connect_port == 0) {
            return err(make_error(HttpErrorCode::invalid_option, "connect-to entry is incomplete"));
        }
    }
    return HttpClient(std::move(options));
}

// Returns as soon as the final response head is in; the body is left for the stream to read. Each
// turn of the loop is one hop with a transfer of its own. `request` stays as given and supplies
// the redirect rules and limits, while `current` changes from hop to hop.
Result<HttpStream, HttpError> HttpClient::open_stream(const HttpRequest& request,
                                                      const CancellationToken& cancel) const {
    ensure_curl_initialized();
    if (auto checked = check_request(request); !checked)
        return err(checked.error());

    auto state = std::make_shared<CancelState>();
    // Registered before the first hop, so one registration covers the whole chain of redirects and
    // later the stream. The callback shares ownership of the state.
    auto registration = cancel.on_cancel([state] { state->fire(); });
    if (state->cancelled)
        return err(make_error(HttpErrorCode::cancelled));

    const auto total = request.total_timeout.value_or(options_.total_timeout);
    const auto connect_timeout = request.connect_timeout.value_or(options_.connect_timeout);
    // A total of zero or less means no limit. The deadline is fixed once for all hops: with 10
    // seconds in total and 4 spent on the first, the second gets about 6.
    const bool limited = total.count() > 0;
    const auto deadline = limited ? SteadyClock::now() + total : SteadyClock::time_point::max();

    HttpRequest current = request;
    std::vector<PinnedAddress> pins = options_.pinned;
    for (int redirects = 0;; ++redirects) {
        std::optional<std::chrono::milliseconds> remaining;
        if (limited) {
            remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
            if (remaining->count() <= 0)
                return err(make_error(HttpErrorCode::timeout, "request time limit reached"));
        }
        auto started = start_hop(options_, current, pins, remaining, connect_timeout);
        if (!started)
            return err(started.error());
        auto hop = std::move(started).value();
        // Must be set before drive, since body bytes can arrive in the same step as the end of the
        // head.
        hop->limit = request.max_body_bytes;
        // From here on a cancel may touch this handle. An exit that destroys the hop therefore has
        // to set it back to null first, as the returns and the redirect branch below do.
        state->set_multi(hop->multi);
        // curl enforces the time limits itself; the wait here ends with the head, the transfer or a cancel.
        auto outcome = drive(*hop, *state, SteadyClock::time_point::max(), [&] { return hop->head.done(); });
        if (outcome == DriveOutcome::cancelled) {
            state->set_multi(nullptr);
            return err(make_error(HttpErrorCode::cancelled));
        }
        if (outcome == DriveOutcome::failed) {
            state->set_multi(nullptr);
            return err(make_error(HttpErrorCode::other, "transfer engine failed"));
        }
        // drive also returns when the transfer ends before a full head. A clean end without a head
        // is a protocol error; otherwise curl's result gives the reason.
        if (!hop->head.done()) {
            state->set_multi(nullptr);
            if (hop->finished && hop->result == CURLE_OK) {
                return err(make_error(HttpErrorCode::protocol, "no response head"));
            }
            return err(hop->error(false));
        }

        // A view into the hop's own headers, so it must be used before they are moved out or the
        // hop is destroyed.
        auto location = find_header(hop->head.headers(), "Location");
        if (request.redirects && is_followed_redirect(hop->head.status()) && location) {
            state->set_multi(nullptr);
            const int number = redirects + 1;
            // With max_redirects at 5 the fifth redirect is followed and the sixth fails; at 0 the
            // first one fails.
            if (number > request.redirects->max_redirects) {
                return err(make_error(HttpErrorCode::too_many_redirects,
                                      fmt::format("more than {}", request.redirects->max_redirects)));
            }
            auto target = resolve_location(current.url, *location);
            if (!target)
                return err(make_error(HttpErrorCode::invalid_url, "redirect location is not a URL"));
            // The check sees the resolved target before any connection to it is made. Addresses it
            // returns are merged into `pins`, so the coming hop and later ones connect to them
            // without a fresh lookup.
            if (request.redirects->check) {
                auto decision =
                    request.redirects->check(RedirectHop{hop->head.status(), current.url, *target, number});
                if (!decision.allow)
                    return err(make_error(HttpErrorCode::redirect_refused, decision.reason));
                merge_pins(pins, decision.pinned);
            }
            // A 303 turns any method but HEAD into GET, and 301 or 302 do so only for POST. A PUT
            // answered with 302 is therefore sent again as PUT with its body, and 307 and 308 keep
            // method and body in all cases.
            const bool to_get =
                (hop->head.status() == 303 && current.method != "HEAD") ||
                ((hop->head.status() == 301 || hop->head.status() == 302) && current.method == "POST");
            if (to_get) {
                current.method = "GET";
                current.body.clear();
                // These headers describe the body just dropped; a leftover Content-Length would
                // make the server wait for bytes that are not sent.
                remove_header(current.headers, "Content-Type");
                remove_header(current.headers, "Content-Length");
            }
            // A different port or a step from https to http on the same host counts as another
            // origin too. The headers are removed from `current` for good, so they do not come
            // back when a later hop returns to the first origin.
            if (origin_of(current.url) != origin_of(*target)) {
                remove_header(current.headers, "Authorization");
                remove_header(current.headers, "Proxy-Authorization");
                remove_header(current.headers, "Cookie");
            }
            current.url = *target;
            continue;
        }

        auto impl = std::make_unique<HttpStream::Impl>();
        impl->cancel_state = state;
        impl->status = hop->head.status();
        impl->headers = std::move(hop->head.headers());
        impl->url = current.url;
        impl->redirects = redirects;
        // Uses the method of the last hop, which a redirect may have changed from that of the
        // request.
        impl->head_request = current.method == "HEAD";
        impl->limit = request.max_body_bytes;
        impl->limit_mode = request.body_limit_mode;
        impl->require_known_end = options_.require_known_end;
        // Body bytes that arrived together with the head are already in the hop's buffer and move
        // along with it.
        impl->hop = std::move(hop);
        impl->registration = std::move(registration);
        return HttpStream(std::move(impl));
    }
}

// Collects the whole body in memory, bounded only by the request's body limit. An error in
// mid-body gives just the error; the bytes read so far are dropped.
Result<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request,
                                                 const CancellationToken& cancel) const {
    auto opened = open_stream(request, cancel);
    if (!opened)
        return err(opened.error());
    auto& stream = opened.value();
    HttpResponse response;
    response.status = stream.status();
    response.headers = stream.headers();
    response.url = stream.url();
    response.redirects_followed = stream.redirects_followed();
    for (;;) {
        auto read = stream.next_chunk();
        if (!read)
            return err(read.error());
        if (read->kind == StreamRead::Kind::end)
            break;
        response.body += read->bytes;
    }
    // Read after the loop because the stream settles this value only on reaching the end.
    response.truncated = stream.truncated();
    return response;
}

// ---- URLs
// --------------------------------------------------------------------------------------------------

namespace {

Result<Url, HttpError> url_from(const CurlUrl& u) {
    Url url;
    // This is the URL as curl writes it back from its parts, so it can differ in spelling from the
    // text that was parsed.
    auto text = u.get(CURLUPART_URL);
    auto scheme = u.get(CURLUPART_SCHEME);
    if (!text || !scheme)
        return err(make_error(HttpErrorCode::invalid_url, "malformed URL"));
    url.text = *text;
    url.scheme = *scheme;
    url.user = u.get(CURLUPART_USER);
    url.password = u.get(CURLUPART_PASSWORD);
    url.host = u.get(CURLUPART_HOST).value_or("");
    // The port stays unset when the URL names none. Port 0 is refused here, and the upper bound
    // makes the narrowing to 16 bits lossless.
    if (auto port = u.get(CURLUPART_PORT)) {
        const long n = std::strtol(port->c_str(), nullptr, 10);
        if (n <= 0 || n > 65535)
            return err(make_error(HttpErrorCode::invalid_url, "bad port"));
        url.port = static_cast<std::uint16_t>(n);
    }
    url.path = u.get(CURLUPART_PATH).value_or("/");
    url.query = u.get(CURLUPART_QUERY);
    return url;
}

}  // namespace

// A port written in the URL wins; 0 means that the scheme has no default known here.
std::uint16_t Url::port_or_default() const {
    if (port)
        return *port;
    if (scheme == "https")
        return 443;
    if (scheme == "http")
        return 80;
    return 0;
}

Result<Url, HttpError> parse_url(std::string_view text) {
    // Unlike check_url this accepts schemes that curl cannot transfer, so a parsed URL is not
    // necessarily one that open_stream will take.
    CurlUrl u;
    const std::string owned(text);
    if (u.h == nullptr ||
        curl_url_set(u.h, CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return err(make_error(HttpErrorCode::invalid_url, "malformed URL"));
    }
    return url_from(u);
}

Result<Url, HttpError> resolve_url(const Url& base, std::string_view reference) {
    CurlUrl u;
    // curl needs null-terminated text, which a string_view does not guarantee.
    const std::string owned(reference);
    if (u.h == nullptr ||
        curl_url_set(u.h, CURLUPART_URL, base.text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
        curl_url_set(u.h, CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return err(make_error(HttpErrorCode::invalid_url, "malformed URL"));
    }
    return url_from(u);
}

// ---- name resolution
// ---------------------------------------------------------------------------------------

Result<std::vector<std::string>, HttpError> resolve_host(const std::string& host, std::uint16_t port,
                                                         std::chrono::milliseconds timeout,
                                                         const CancellationToken& cancel) {
    if (host.empty())
        return err(make_error(HttpErrorCode::resolve_failed, "empty host name"));
    // Owned jointly by the lookup thread, the waiting caller and the cancel callback. A lookup
    // that ends after the caller has given up still writes to live memory, and its result is then
    // discarded.
    struct Lookup {
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
        int rc = 0;
        std::vector<std::string> addresses;
    };
    auto lookup = std::make_shared<Lookup>();
    // Detached: getaddrinfo cannot be interrupted, and the lookup must not hold the caller past its time-out.
    std::thread([lookup, host, port] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        // Without a socket type, getaddrinfo would list the same address once for each kind of
        // socket.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* result = nullptr;
        const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &result);
        std::vector<std::string> addresses;
        // `result` is meaningful only when the call succeeded, hence the test of rc in the loop
        // condition.
        for (addrinfo* ai = result; rc == 0 && ai != nullptr; ai = ai->ai_next) {
            char text[INET6_ADDRSTRLEN] = {};
            const void* raw = nullptr;
            if (ai->ai_family == AF_INET) {
                raw = &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr;
            } else if (ai->ai_family == AF_INET6) {
                raw = &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr;
            }
            if (raw == nullptr || inet_ntop(ai->ai_family, raw, text, sizeof text) == nullptr)
                continue;
            // Drops repeated addresses but keeps the resolver's order, which expresses its
            // preference.
            if (std::find(addresses.begin(), addresses.end(), text) == addresses.end())
                addresses.emplace_back(text);
        }
        if (result != nullptr)
            freeaddrinfo(result);
        // Code, addresses and flag are published under one lock, so a waiter that sees `done` also
        // sees the finished result.
        std::lock_guard lock(lookup->mutex);
        lookup->rc = rc;
        lookup->addresses = std::move(addresses);
        lookup->done = true;
        lookup->done_cv.notify_all();
    }).detach();

    // Taking the mutex keeps the notification from falling between the waiter's test and its
    // sleep. The registration is made before the lock below, which the callback also needs; on
    // return the lock is released first, so unregistering happens without it.
    auto registration = cancel.on_cancel([lookup] {
        std::lock_guard lock(lookup->mutex);
        lookup->done_cv.notify_all();
    });
    std::unique_lock lock(lookup->mutex);
    // wait_for returns the condition's last value, so false means the time ran out. A lookup that
    // completed is used even if a cancel came at the same moment, since `done` is tested first.
    const bool finished =
        lookup->done_cv.wait_for(lock, timeout, [&] { return lookup->done || cancel.is_cancelled(); });
    if (!lookup->done) {
        if (finished)
            return err(make_error(HttpErrorCode::cancelled));
        return err(make_error(HttpErrorCode::timeout, "name resolution of " + host));
    }
    if (lookup->rc != 0)
        return err(make_error(HttpErrorCode::resolve_failed, gai_strerror(lookup->rc)));
    // The list can be empty without an error when the lookup succeeded but gave no IPv4 or IPv6
    // address.
    return lookup->addresses;
}

}  // namespace tolm::base
