// Keeping secrets and long texts out of log lines, log excerpts and reports. Pure functions: no state, no
// locks, no failure.
#pragma once

#include <array>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tolm::logging {

// Masks PEM private keys (mask_private_keys), then replaces secret-looking runs of [A-Za-z0-9+/=_-] with
// "***": runs that begin with "sk-", and runs of 16 or more that mix at least two of lower-case letters,
// upper-case letters and digits. Then replaces the user information of every URL ("scheme://user:pw@host")
// with "***".
std::string mask_secret_like(std::string_view text);

// Whether a key names a secret, the one rule of every masker here and of the report redactor: its last word,
// split at punctuation and at camel-case humps, is password, passwd, pwd, passphrase, secret, token, key,
// apikey, auth, authorization, credential(s), signature or cookie ("private_key", "client_secret",
// "OPENAI_API_KEY", "x-goog-api-key", "accessToken"); or the key without "-" and "_", lower-cased, is one of
// xapikey, accesstoken, refreshtoken, authtoken; or it is 密码, 令牌, 密钥, 口令 or 凭据.
bool is_secret_key(std::string_view key);
// The Chinese words that name a secret as a whole key.
inline constexpr std::array<std::string_view, 5> kChineseSecretKeys = {"密码", "令牌", "密钥", "口令",
                                                                       "凭据"};

// Masks every PEM private key ("-----BEGIN ... PRIVATE KEY-----" to its "-----END ..." line) as one secret:
// the two marker lines stay, everything between them becomes "***". Line breaks may be real or escaped
// ("\n", inside a JSON string). A key whose END line is missing is masked over the lines of key text that
// follow its BEGIN line; an END line whose BEGIN line is missing (a tail cut inside a key), over the whole
// lines of key text before it. Answers how many keys were masked.
std::size_t mask_private_keys(std::string& text);

// The end (one past the closing bracket) of the structure whose "{" or "[" stands at `open`, strings and
// their escapes skipped; nothing when it never closes.
std::optional<std::size_t> structure_end(std::string_view text, std::size_t open);

// The log sink's filter, which masks by meaning rather than by looks:
// - PEM private keys whole (mask_private_keys);
// - the values of JSON members and key=value pairs whose key names a secret (is_secret_key), an object or
//   an array whole ("{***}", "[***]"); header-style "Authorization: ..." and "Cookie: ..." too, an
//   authorization scheme word staying readable;
// - every Bearer value;
// - the credentials of every URL and share link ("ss://method:pa/ss@host:port" included);
// - then, in the free text left, runs that look secret by mask_secret_like's test, except where they read as
//   this system's ids ("sub_0123456789abcdef", "core-00c0ffee12345678"), UUIDs, paths or names made of
//   plain words and numbers ("Japan_Tokyo_01"), which stay readable.
std::string mask_log_line(std::string_view line);

// Text of the proxy core (its log, its configuration) before it leaves the application: PEM private keys,
// the credentials of URLs and share links, the values of JSON members and key=value pairs whose key names a
// secret (is_secret_key) or is "uuid" (a VLESS user's credential), then mask_secret_like.
std::string mask_core_text(std::string_view text);

// mask_secret_like, then texts over 48 characters become their first 40 and "…（共 N 字）".
std::string truncate_for_log(std::string_view text);

// A copy of `value` fit for a log line: values under credential-like keys (a key holding key, password,
// passwd, secret, token, credential or authorization anywhere, or one is_secret_key names) become "***",
// strings under
// content keys ("text", "prompt", "content", "message", "categories", or "*_<word>") become their length
// "「共 N 字」", other strings go through truncate_for_log, and anything at depth 7 or deeper becomes "…".
// Callers pass depth 0.
nlohmann::json redact_json_at(const nlohmann::json& value, std::size_t depth = 0);

}  // namespace tolm::logging
