// Keeping secrets and long texts out of log lines, log excerpts and reports: the rule set of secret keys and
// options, the one reader of secrets by meaning that every masker here and the report redactor call, and the
// maskers. Pure functions: no state, no locks, no failure.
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
// upper-case letters and digits. A key is never masked itself, only its value: a run in quotes before a
// colon or at a line's start before ": " stays, and so does the name of a run "name=value", whose value goes
// only when it looks secret by itself. Then replaces the user information of every URL
// ("scheme://user:pw@host") with "***".
std::string mask_secret_like(std::string_view text);

// The rule set: which keys, query names and options carry a secret, and which values under them stay
// readable.
//
// A key is read as words: split at punctuation and blanks, at camel-case humps ("accessToken", "PassWord"),
// where letters meet digits ("password2") and where ASCII meets another script ("API密钥", "APIキー"), and
// lower-cased. Trailing numbers and kSecretQualifiers are set aside ("SECRET_KEY_BASE", "api_key_2"). The
// key names a secret when its last word, or its last two or three words run together ("pass"+"word"), is
// one of kSecretWords or its plural ("private_key", "OPENAI_API_KEY", "api_keys", "tokens"); when that ends
// with one of the kSecretWords of kLongSecretWord letters or more ("PGPASSWORD", "accesstoken",
// "xapikey"); when its last word in another script ends with one of kCjkSecretWords ("节点密码",
// "访问令牌", "パスワード", "비밀번호"); or when that word is one of kCjkKeyWords ("APIキー").
inline constexpr std::array<std::string_view, 15> kSecretWords = {
    "password", "passwd", "pwd",           "pass",       "passphrase", "secret", "token", "key",
    "apikey",   "auth",   "authorization", "credential", "signature",  "cookie", "psk"};
inline constexpr std::size_t kLongSecretWord = 5;
inline constexpr std::array<std::string_view, 14> kCjkSecretWords = {
    "密码", "口令",       "令牌",     "密钥",   "私钥",     "秘钥",     "授权码",
    "凭据", "パスワード", "トークン", "秘密鍵", "暗証番号", "비밀번호", "토큰"};
// "key" in Japanese and Korean: a word of its own only ("APIキー", not "ホットキー").
inline constexpr std::array<std::string_view, 2> kCjkKeyWords = {"キー", "키"};
// Words after a secret word that say what form the secret takes, not what it is.
inline constexpr std::array<std::string_view, 12> kSecretQualifiers = {
    "base", "value", "val", "raw", "plain", "plaintext", "hex", "hash", "data", "bytes", "str", "string"};
// Names that carry a secret in a URL's query (after "?" or "&") besides the secret keys: "?sig=".
inline constexpr std::array<std::string_view, 2> kQuerySecretKeys = {"sig", "sign"};
// Programs whose short option takes a secret as its value ("sslocal -k x", "sshpass -p x"), the short
// forms of their long secret options ("docker login -p x" for --password, "redis-cli -a x" for --pass),
// some only after their subcommand ("docker run -p 80:80" publishes a port) and some only written onto the
// option ("mysql -pX": "mysql -p db" asks for it and names a database); curl's -U takes "user:password" as
// its --proxy-user does. Beside them every long option named by a secret key takes one ("--password x",
// "--api-key x"), and "-u", "--user" and "--<name>-user" take "user:password", whose password is the
// secret ("curl -u bob:x").
struct SecretOption {
    std::string_view program;
    std::string_view option;
    bool attached_only = false;
    std::string_view subcommand = {};  // the option means a secret only after this word
    bool user_password = false;        // its value is "user:password"
};
inline constexpr std::array<SecretOption, 33> kSecretOptions = {{
    {"sshpass", "-p"},
    {"ss-local", "-k"},
    {"ss-server", "-k"},
    {"ss-redir", "-k"},
    {"ss-tunnel", "-k"},
    {"sslocal", "-k"},
    {"ssserver", "-k"},
    {"mysql", "-p", true},
    {"mysqldump", "-p", true},
    {"mysqladmin", "-p", true},
    {"mysqlcheck", "-p", true},
    {"mysqlimport", "-p", true},
    {"mysqlshow", "-p", true},
    {"mariadb", "-p", true},
    {"mariadb-dump", "-p", true},
    {"curl", "-U", false, {}, true},
    {"docker", "-p", false, "login"},
    {"podman", "-p", false, "login"},
    {"buildah", "-p", false, "login"},
    {"skopeo", "-p", false, "login"},
    {"nerdctl", "-p", false, "login"},
    {"oras", "-p", false, "login"},
    {"helm", "-p", false, "login"},
    {"redis-cli", "-a"},
    {"mongo", "-p"},
    {"mongosh", "-p"},
    {"ldapsearch", "-w"},
    {"ldapadd", "-w"},
    {"ldapmodify", "-w"},
    {"ldapdelete", "-w"},
    {"sqlcmd", "-P"},
    {"zip", "-P"},
    {"unzip", "-P"},
}};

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
// the letters and digits of other scripts ("密码"), and blanks between words ("API Key").
struct QuotedKey {
    std::string key;
    std::size_t end = 0;  // where the closing quote stands
};
std::optional<QuotedKey> read_quoted_key(std::string_view text, std::size_t pos, std::string_view quote);

// A stretch of a text that holds a secret.
struct SecretSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
    // Where the word that only says how the secret is used begins ("Basic" of "Authorization: Basic
    // dXNlcjpwYXNz"), `begin` when there is none: the log sink keeps that word readable, the report masks it
    // with the secret.
    std::size_t lead = 0;
};

// The one reader of secrets by meaning. Percent escapes (also those encoded again: "%2570" is "p") and JSON
// escapes of characters that cannot end a value are decoded before anything is judged ("access_token%3D…",
// "api%5Fkey=…", "https:\/\/u:p@…", "\u5bc6\u7801"); spans are answered on `text` as it stands, in order,
// not overlapping, none that reads "***" already. It finds:
// - PEM private keys (as mask_private_keys);
// - the user information of every URL and share link ("ss://method:pa/ss@host:port" included), and the
//   password of "user:password@host" written without a scheme;
// - every Bearer value;
// - the values of secret options (kSecretOptions, also quoted onto the option: "-p'pw'"), and the password
//   of "-u user:password", "-u" alone or last in a group of short options ("curl -su bob:pw");
// - the values of JSON members, key=value pairs, "<key>value</key>" elements and "name: value" lines whose
//   key names a secret (is_secret_key; in a URL's query also is_query_secret_key; with `uuid_keys` also
//   "uuid", a VLESS user's credential), in any of the separators "=", ":", "：" and "＝": a quoted value
//   inside its quotes (also “…” and 「…」), an object or an array inside its brackets, a YAML block scalar
//   ("token: |" and the lines under it, under a quoted key too, and in a string whose text is YAML) and a
//   YAML value on the lines after its key ("password:" and then "  pw") whole, a count under a plural key
//   staying (keeps_secret_value). A bare "name: value" counts where the key begins a line (YAML), is a
//   header's name ("X-Api-Key: …", "Cookie: …", whose value runs to the line's end), has more than one word
//   or a word of kLongSecretWord letters or more ("password: …", not "failed to read key: no such file"),
//   or has no blank after the colon ("x-api-key:…");
// - the value after a secret word of kCjkSecretWords followed by a particle or a blank and a value in ASCII
//   ("我的密码是X", "パスワードは X", "密码 X"), or by a quoted one ("密码“X”").
// A key found inside a masked value costs no second reading of it: each value's end is found once, and such
// a key can only lengthen the mask it stands in. Linear in the text.
std::vector<SecretSpan> find_secret_spans(std::string_view text, bool uuid_keys = false);

// Replaces each span (from its lead when `from_lead`) with "***", in one copy of the text.
void mask_spans(std::string& text, const std::vector<SecretSpan>& spans, bool from_lead);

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

// The log sink's filter, which masks by meaning rather than by looks: what find_secret_spans finds, then,
// in the free text left, runs that look secret by mask_secret_like's test or begin as vendors' tokens do
// ("sk-", "xoxb-", "ghp_"), except where they read as this system's ids ("sub_0123456789abcdef",
// "core-00c0ffee12345678"), UUIDs, paths or names made of plain words and numbers ("Japan_Tokyo_01"), which
// stay readable, and keys, which stay as mask_secret_like keeps them. Linear in the line.
std::string mask_log_line(std::string_view line);

// Text of the proxy core (its log, its configuration) before it leaves the application: what
// find_secret_spans finds with members named "uuid" (a VLESS user's credential), then mask_secret_like.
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
