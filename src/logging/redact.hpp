// Keeping secrets and long texts out of log lines, log excerpts and reports: the rule set of secret keys and
// options the maskers share, and the maskers. Pure functions: no state, no locks, no failure.
#pragma once

#include <array>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolm::logging {

// Masks PEM private keys (mask_private_keys), then replaces secret-looking runs of [A-Za-z0-9+/=_-] with
// "***": runs that begin with "sk-", and runs of 16 or more that mix at least two of lower-case letters,
// upper-case letters and digits. Then replaces the user information of every URL ("scheme://user:pw@host")
// with "***".
std::string mask_secret_like(std::string_view text);

// The rule set every masker here and the report redactor share: which keys, query names and options carry a
// secret, and which values under them stay readable.
//
// A key names a secret when its last word (split at punctuation and at camel-case humps) is one of
// kSecretWords or that word in the plural ("private_key", "client_secret", "OPENAI_API_KEY", "accessToken",
// "api_keys", "tokens"); when the whole key without "-" and "_", lower-cased, is one of kJoinedSecretWords or
// its plural; or when it is one of kChineseSecretKeys.
inline constexpr std::array<std::string_view, 14> kSecretWords = {
    "password", "passwd", "pwd",           "passphrase", "secret",    "token",  "key",
    "apikey",   "auth",   "authorization", "credential", "signature", "cookie", "psk"};
inline constexpr std::array<std::string_view, 4> kJoinedSecretWords = {"xapikey", "accesstoken",
                                                                       "refreshtoken", "authtoken"};
inline constexpr std::array<std::string_view, 5> kChineseSecretKeys = {"密码", "令牌", "密钥", "口令",
                                                                       "凭据"};
// Names that carry a secret in a URL's query (after "?" or "&") besides the secret keys: "?pass=", "?sig=".
inline constexpr std::array<std::string_view, 3> kQuerySecretKeys = {"pass", "sig", "sign"};
// Programs whose short option takes a secret as its value ("sslocal -k x", "sshpass -p x"); beside them
// every long option named by a secret key takes one ("--password x", "--api-key x").
struct SecretOption {
    std::string_view program;
    std::string_view option;
};
inline constexpr std::array<SecretOption, 7> kSecretOptions = {{{"sshpass", "-p"},
                                                                {"ss-local", "-k"},
                                                                {"ss-server", "-k"},
                                                                {"ss-redir", "-k"},
                                                                {"ss-tunnel", "-k"},
                                                                {"sslocal", "-k"},
                                                                {"ssserver", "-k"}}};

bool is_secret_key(std::string_view key);
// A secret key, or one of kQuerySecretKeys: for names in a URL's query.
bool is_query_secret_key(std::string_view key);
// Whether the value under a secret key stays: a count under a plural key, that is a number or a structure
// holding nothing but numbers ("input_tokens": 12, "tokens": {"input": 3}). `value` is the value's text
// as it stands (a structure with its brackets).
bool keeps_secret_value(std::string_view key, std::string_view value);

// Whether full-width punctuation that ends a value in Chinese text ("，", "。", "；", "）", "、") stands at
// `pos`: "密码：abc，请重试" masks abc alone.
bool wide_stop_at(std::string_view text, std::size_t pos);

// A key in quotes that starts at `pos` (just after its opening quote): its characters up to the closing
// `quote` ("\"" inside a JSON string), with \uXXXX escapes decoded ("\u0070assword" reads as password);
// nothing when a character that no key holds comes first. Keys are ASCII letters, digits, "_", "-" and ".",
// and the letters and digits of other scripts ("密码").
struct QuotedKey {
    std::string key;
    std::size_t end = 0;  // where the closing quote stands
};
std::optional<QuotedKey> read_quoted_key(std::string_view text, std::size_t pos, std::string_view quote);

// Masks the values of secret options on command lines (kSecretOptions, and "--<secret key> value" for any
// program), also where the words are the strings of a JSON array; a count stays as keeps_secret_value says.
// Answers how many were masked.
std::size_t mask_secret_options(std::string& text);

// Replacements over one text found on it as it stands, each after the one before, made in one copy of it:
// a masker finds all its spans first and rewrites the text once, however many there are.
class TextEdits {
  public:
    // Replaces [begin, end) with `with`, which must outlive the edits.
    void replace(std::size_t begin, std::size_t end, std::string_view with);
    // Replaces [begin, end) of `text` with "***" unless it is empty or that already; answers whether it did.
    // A span that begins inside the last mask lengthens that one as far as it runs past it.
    bool mask(std::string_view text, std::size_t begin, std::size_t end);
    void apply(std::string& text) const;

  private:
    struct Edit {
        std::size_t begin = 0;
        std::size_t end = 0;
        std::string_view with;
    };
    std::vector<Edit> edits_;
};

// Masks every PEM private key ("-----BEGIN ... PRIVATE KEY-----" to its "-----END ..." line) as one secret:
// the two marker lines stay, everything between them becomes "***". Line breaks may be real or escaped
// ("\n", inside a JSON string). A key whose END line is missing is masked over the lines of key text that
// follow its BEGIN line; an END line whose BEGIN line is missing (a tail cut inside a key), over the whole
// lines of key text before it. Answers how many keys were masked. One pass over the text.
std::size_t mask_private_keys(std::string& text);

// The end (one past the closing bracket) of the structure whose "{" or "[" stands at `open`, strings and
// their escapes skipped; nothing when it never closes.
std::optional<std::size_t> structure_end(std::string_view text, std::size_t open);

// The log sink's filter, which masks by meaning rather than by looks:
// - PEM private keys whole (mask_private_keys);
// - the credentials of every URL and share link ("ss://method:pa/ss@host:port" included);
// - every Bearer value;
// - the values of secret options (mask_secret_options);
// - the values of JSON members and key=value pairs whose key names a secret (is_secret_key; in a URL's
//   query also is_query_secret_key), an object or an array whole ("{***}", "[***]"), a count under a
//   plural key staying (keeps_secret_value); "name: value" where the name begins a line (YAML) or is a
//   header's ("Authorization: ...", "X-Api-Key: ...", "Cookie: ...", an authorization scheme word staying
//   readable), a Chinese key with any separator ("密码：..."); keys in quotes, also escaped ones inside a
//   JSON string and ones written with \u escapes;
// - then, in the free text left, runs that look secret by mask_secret_like's test, except where they read as
//   this system's ids ("sub_0123456789abcdef", "core-00c0ffee12345678"), UUIDs, paths or names made of
//   plain words and numbers ("Japan_Tokyo_01"), which stay readable.
// Linear in the line.
std::string mask_log_line(std::string_view line);

// Text of the proxy core (its log, its configuration) before it leaves the application: what mask_log_line
// masks by meaning, the values of members named "uuid" (a VLESS user's credential) too, then
// mask_secret_like.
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
