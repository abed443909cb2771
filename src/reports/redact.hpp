// The masker every text of a problem report passes through before it is written: the user's node addresses
// become "***", node and profile names numbered aliases ("节点 1", "配置 2"), home folders "~", credential
// values, token-like strings, public addresses, e-mail addresses and mobile numbers are masked, domains cut
// to their registrable part (unless the report keeps domains) and URLs to scheme, host and a count of path
// segments. One Redactor serves one report and counts what it hid; it reads HOME and USERPROFILE on each use
// and touches no file.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tolm::reports {

struct RedactionCounts {
    std::uint64_t domains = 0;
    std::uint64_t public_ips = 0;
    std::uint64_t paths = 0;
    std::uint64_t urls = 0;
    std::uint64_t node_refs = 0;
    std::uint64_t config_refs = 0;
    std::uint64_t secrets = 0;
};

// {"config_refs", "domains", "mode", "node_refs", "paths", "public_ips", "secrets", "urls"}; "mode" is
// "detailed" for exactly that text, else "minimal".
nlohmann::json counts_json(const RedactionCounts& counts, std::string_view mode);

// An IPv4 or IPv6 address as parse_ip read it.
struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
};

class Redactor {
  public:
    // Detailed keeps domains and shows the first half of public addresses.
    explicit Redactor(bool detailed) : detailed_(detailed) {}

    // Replaces the literal values (node server addresses) and the aliases (node names, then profile names,
    // numbered by their 1-based place in their list); blank entries are skipped but keep their number. The
    // secret values (the nodes' stored passwords) become "***" wherever they stand, before anything else
    // (counted as secrets); one shorter than kMinSecretBytes is not looked for, as it would mask ordinary
    // text everywhere. The counters stay.
    Redactor with_aliases(const std::vector<std::string>& node_servers,
                          const std::vector<std::string>& node_names,
                          const std::vector<std::string>& config_names,
                          const std::vector<std::string>& secret_values = {}) &&;

    // The masked text; white space is kept exactly, only the tokens between it change.
    std::string redact_text(std::string_view text);
    // Lines of a log, each redacted as redact_text does, joined with line breaks; a secret that spans them
    // (a private key, a YAML block scalar, a structure under a secret key) is masked as one.
    std::string redact_lines(const std::vector<std::string_view>& lines);

    const RedactionCounts& counts() const { return counts_; }
    bool detailed() const { return detailed_; }

    static constexpr std::size_t kMinSecretBytes = 4;

  private:
    // One exact replacement of the secrets, node addresses and names: what is replaced, by what, and what it
    // counts.
    struct Replacement {
        enum class Counted : std::uint8_t { node_ref, config_ref, secret };
        std::string from;
        std::string to;
        Counted counted = Counted::node_ref;
    };
    void count_replaced(const Replacement& r, std::uint64_t n);
    // The replacements whose texts are `length` bytes long, by the rolling hash of those texts.
    struct LengthGroup {
        std::size_t length = 0;
        std::uint64_t top_power = 1;  // the hash base to the power length - 1
        std::unordered_multimap<std::uint64_t, std::uint32_t> by_hash;
        std::vector<bool> seen = std::vector<bool>(std::size_t{1} << 16);  // by the hash's top 16 bits
    };

    std::string first_pass(std::string_view text);
    void replace_literals(std::string& text);
    // Every place in `text` where a replacement's text stands: (byte offset, replacement index), unordered.
    std::vector<std::pair<std::size_t, std::uint32_t>> replacement_sites(std::string_view text) const;
    // The indices (from `first` on, ascending) of the replacements whose text occurs in `text`.
    std::vector<std::uint32_t> occurring_replacements(std::string_view text, std::uint32_t first) const;
    // The replacements applied one after the other, looking again after every change (exact, slower).
    void replace_one_by_one(std::string& text);
    // The same result in one pass, valid while no replaced text can take part in a later match.
    void replace_at_once(std::string& text);
    void fold_home_prefixes(std::string& text);
    void mask_credential_values(std::string& text);
    void mask_first_pass_token(std::string& token, std::string& out);
    void redact_second_pass_token(std::string& token, std::string& out);
    std::string redact_core(std::string_view core);
    // redact_core's rules after the key and value one.
    std::string redact_value(std::string_view core);
    // Keys in a row ("a=b=c=...") read one by one before the value behind them is masked whole.
    static constexpr std::size_t kMaxKeyChain = 16;
    std::optional<std::string> redact_url(std::string_view core);
    std::optional<std::string> redact_subruns(std::string_view token);
    std::string redact_domain(std::string_view domain);
    std::string redact_ip(const IpAddress& ip);

    // The secrets longest first, the addresses in list order, then the names longest first, applied one after
    // the other.
    std::vector<Replacement> replacements_;
    std::vector<LengthGroup> length_groups_;
    // Whether some replaced text could make up part of a match of a replacement (then they go one by one).
    bool replacements_interact_ = false;
    RedactionCounts counts_;
    bool detailed_ = false;
};

// IPv4 as four decimal octets without leading zeros, else IPv6 in its RFC 4291 text forms (no brackets,
// prefix length or zone).
std::optional<IpAddress> parse_ip(std::string_view text);
// Loopback, private, link-local, shared and unspecified addresses (kept as they are).
bool is_special_ip(const IpAddress& ip);
// Dotted decimal, or the RFC 5952 form.
std::string ip_text(const IpAddress& ip);

// Whether a key names a credential: the log sink's rule (logging::is_secret_key), so that a key one masks
// the other masks too.
bool is_credential_key(std::string_view key);
// At least two labels of letters, digits and "-", a last label of two or more letters that is no file
// extension the application writes ("json", "log"...).
bool is_domain(std::string_view token);
// The last two labels, or three under a two-level public suffix ("example.co.uk"); nothing for one label.
std::optional<std::string> registrable_domain(std::string_view domain);
// A home-folder path inside a value folded to "~" (the user's own home, then names after "Users/" or
// "home/" at the start of the value or after "="); nothing when nothing applies.
std::optional<std::string> fold_path_value(std::string_view value);
// Token-like masking of one value: the masked text and whether it changed.
std::pair<std::string, bool> mask_token(std::string_view value);
// The end of the word starting at `start`: the first white space, quote, ")", ",", ";", "]", "}" or
// full-width punctuation that ends a value (logging::wide_stop_at), or the end; nothing when the word is
// empty.
std::optional<std::size_t> word_end(std::string_view text, std::size_t start);

}  // namespace tolm::reports
