// Keeping secrets and long texts out of log lines, log excerpts and reports. Pure functions: no state, no
// locks, no failure.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tolm::logging {

// Replaces secret-looking runs of [A-Za-z0-9+/=_-] with "***": runs that begin with "sk-", and runs of 16 or
// more that mix at least two of lower-case letters, upper-case letters and digits. Then replaces the user
// information of every URL ("scheme://user:pw@host") with "***".
std::string mask_secret_like(std::string_view text);

// The log sink's filter, which masks by meaning rather than by looks:
// - the values of JSON members and key=value pairs whose key names a secret (its last word is password,
//   passwd, secret, token, key, apikey, authorization or cookie: "api_key", "refresh_token", "X-Api-Key");
//   header-style "Authorization: ..." and "Cookie: ..." too, an authorization scheme word staying readable;
// - every Bearer value;
// - the credentials of every URL and share link ("ss://method:pa/ss@host:port" included);
// - then, in the free text left, runs that look secret by mask_secret_like's test, except where they read as
//   this system's ids ("sub_0123456789abcdef", "core-00c0ffee12345678"), UUIDs, paths or names made of
//   plain words and numbers ("Japan_Tokyo_01"), which stay readable.
std::string mask_log_line(std::string_view line);

// Text of the proxy core (its log, its configuration) before it leaves the application: the credentials of
// URLs and share links, the values of JSON members and key=value pairs whose key names a secret as
// mask_log_line reads keys ("password", "private_key"...) or is "uuid" (a VLESS user's credential), then
// mask_secret_like.
std::string mask_core_text(std::string_view text);

// mask_secret_like, then texts over 48 characters become their first 40 and "…（共 N 字）".
std::string truncate_for_log(std::string_view text);

// A copy of `value` fit for a log line: values under credential-like keys become "***", strings under
// content keys ("text", "prompt", "content", "message", "categories", or "*_<word>") become their length
// "「共 N 字」", other strings go through truncate_for_log, and anything at depth 7 or deeper becomes "…".
// Callers pass depth 0.
nlohmann::json redact_json_at(const nlohmann::json& value, std::size_t depth = 0);

}  // namespace tolm::logging
