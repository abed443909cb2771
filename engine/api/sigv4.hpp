// AWS Signature Version 4 (algorithm "AWS4-HMAC-SHA256") as one generic signer: the caller names the method,
// the path as sent, the canonical query, the headers to sign, the payload hash, the service, the region and
// the time, and gets the canonical request, the string to sign, the signature and the Authorization value.
// Path segments are encoded the way every service but S3 expects (so an already encoded "%" is encoded
// again). Pure functions; nothing is cached between requests.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/hash.hpp"

namespace ostrel::api::sigv4 {

struct Credentials {
    std::string access_key_id;
    std::string secret_access_key;
};

struct Request {
    std::string method;
    std::string path;   // as it will be sent; "" counts as "/"
    std::string query;  // the canonical query string, used unchanged
    // The headers to sign, names in any case; they are lower-cased, values trimmed and sorted by name.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string payload_hash;  // lower-case hex SHA-256 of the body
    std::string service;
    std::string region;
    std::chrono::system_clock::time_point time;
};

struct Signature {
    std::string date_stamp;  // "%Y%m%d" in UTC
    std::string amz_date;    // "%Y%m%dT%H%M%SZ" in UTC
    std::string scope;       // date/region/service/aws4_request
    std::string signed_headers;
    std::string canonical_request;
    std::string string_to_sign;
    std::string signature;      // lower-case hex
    std::string authorization;  // the Authorization header's value
};

// The request time as signed: "%Y%m%dT%H%M%SZ" in UTC.
std::string amz_date(std::chrono::system_clock::time_point time);

// The path with each segment percent-encoded (every byte but letters, digits, "-", ".", "_", "~"); the "/"
// separators stay.
std::string canonical_uri(std::string_view path);

// HMAC-SHA-256 chained over "AWS4" + secret, the date stamp, the region, the service and "aws4_request".
tolm::base::Digest256 signing_key(std::string_view secret_access_key, std::string_view date_stamp,
                                  std::string_view region, std::string_view service);

Signature sign_request(const Request& request, const Credentials& credentials);

}  // namespace ostrel::api::sigv4
