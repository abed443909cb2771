/*
 * Signs a request in the fixed order that Signature Version 4 demands: sign_request derives the
 * dates and scope, normalises the headers, builds the canonical request, hashes it into the string
 * to sign and authenticates that with the key from signing_key. Both date forms come from the one
 * request time, so they cannot disagree around midnight. Headers are signed as given and none is
 * added, so the caller must send the same ones.
 */
#include "engine/api/sigv4.hpp"

#include <algorithm>
#include <ctime>

#include "base/ids.hpp"
#include "base/percent.hpp"
#include "base/utf8.hpp"

namespace ostrel::api::sigv4 {

namespace {

std::string utc_format(std::chrono::system_clock::time_point time, const char* format) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    // strftime returns 0 when the result does not fit, which would give an empty string. The
    // longest format used here yields 16 characters.
    char text[32];
    std::size_t n = std::strftime(text, sizeof text, format, &parts);
    return std::string(text, n);
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Passes on the raw digest bytes, not hex. The view borrows the digest, which must outlive it.
std::string_view digest_view(const tolm::base::Digest256& digest) {
    return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

}  // namespace

std::string amz_date(std::chrono::system_clock::time_point time) {
    return utc_format(time, "%Y%m%dT%H%M%SZ");
}

std::string canonical_uri(std::string_view path) {
    if (path.empty())
        return "/";
    std::string out;
    out.reserve(path.size() + 8);
    std::size_t start = 0;
    while (true) {
        std::size_t slash = path.find('/', start);
        // In the last segment `slash` is npos, and substr cuts the oversized count to what is
        // left.
        out += tolm::base::percent_encode(path.substr(start, slash - start));
        if (slash == std::string_view::npos)
            break;
        out += '/';
        start = slash + 1;
    }
    return out;
}

tolm::base::Digest256 signing_key(std::string_view secret_access_key, std::string_view date_stamp,
                                  std::string_view region, std::string_view service) {
    auto key = tolm::base::hmac_sha256("AWS4" + std::string(secret_access_key), date_stamp);
    // Each result keys the next HMAC, so the order of region and service matters.
    key = tolm::base::hmac_sha256(digest_view(key), region);
    key = tolm::base::hmac_sha256(digest_view(key), service);
    return tolm::base::hmac_sha256(digest_view(key), "aws4_request");
}

Signature sign_request(const Request& request, const Credentials& credentials) {
    Signature out;
    out.date_stamp = utc_format(request.time, "%Y%m%d");
    out.amz_date = amz_date(request.time);
    out.scope = out.date_stamp + "/" + request.region + "/" + request.service + "/aws4_request";

    std::vector<std::pair<std::string, std::string>> headers;
    headers.reserve(request.headers.size());
    for (const auto& [name, value] : request.headers)
        headers.emplace_back(lower(name), std::string(tolm::base::utf8::trim(value)));
    // Sorting comes before both lists are built, so they name the headers in the same order. Being
    // stable, it keeps repeated names in the caller's order.
    std::stable_sort(headers.begin(), headers.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string canonical_headers;
    for (const auto& [name, value] : headers) {
        canonical_headers += name + ":" + value + "\n";
        if (!out.signed_headers.empty())
            out.signed_headers += ';';
        out.signed_headers += name;
    }

    // Each header line already ends in a line feed, so the one added after them makes the blank
    // line the format requires.
    out.canonical_request = request.method + "\n" + canonical_uri(request.path) + "\n" + request.query +
                            "\n" + canonical_headers + "\n" + out.signed_headers + "\n" +
                            request.payload_hash;
    out.string_to_sign = "AWS4-HMAC-SHA256\n" + out.amz_date + "\n" + out.scope + "\n" +
                         tolm::base::sha256_hex(out.canonical_request);
    auto key = signing_key(credentials.secret_access_key, out.date_stamp, request.region, request.service);
    out.signature = tolm::base::hex_encode(tolm::base::hmac_sha256(digest_view(key), out.string_to_sign));
    out.authorization = "AWS4-HMAC-SHA256 Credential=" + credentials.access_key_id + "/" + out.scope +
                        ", SignedHeaders=" + out.signed_headers + ", Signature=" + out.signature;
    return out;
}

}  // namespace ostrel::api::sigv4
