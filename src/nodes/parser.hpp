// The node-text parser: turns pasted text, a subscription body or the community list into Shadowsocks nodes.
// Four forms are tried in a fixed order (a Clash "proxies:" list, a sing-box "outbounds" array, a base64 list
// of share links, plain "ss://" lines). Bad entries never fail the whole text: each becomes a SkippedNode
// with a reason code, in text order. Nothing is stored here; callers key the nodes (keys.hpp) and move
// passwords into the secret store. Every function is pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace tolm::nodes {

struct ParsedNode {
    std::string name;    // trimmed, 1..64 characters
    std::string server;  // as read; a share link's IPv6 address without brackets
    std::uint16_t port = 0;
    std::string method;    // lower case, accepted by validate_method_password
    std::string password;  // exactly as read, never trimmed

    bool operator==(const ParsedNode&) const = default;
};

enum class SkipReason : std::uint8_t {
    UnsupportedScheme = 0,
    UnsupportedMethod = 1,
    Malformed = 2,
    Duplicate = 3,          // set by callers that store nodes
    SubscriptionEmpty = 4,  // only counted and shown by callers
};

// "unsupported_scheme", "unsupported_method", "malformed", "duplicate", "subscription_empty".
std::string_view skip_reason_code(SkipReason reason);

struct SkippedNode {
    std::string message;
    std::optional<std::string> name;
    SkipReason reason = SkipReason::Malformed;

    bool operator==(const SkippedNode&) const = default;
};

// The word a window tells the entry's reason by, in its own language: "plugin", "flow_style", "yaml_anchor",
// "yaml_merge", "yaml_tag" or "multiline_value" for a form this reader does not take, else the reason's code.
std::string_view skip_word(const SkippedNode& skipped);

// A successful parse: at least one node.
struct Subscription {
    std::vector<ParsedNode> nodes;
    std::vector<SkippedNode> skipped;
};

enum class ImportErrorKind : std::uint8_t {
    NotSubscription = 0,
    NotNodeText = 1,
    FetchFailed = 2,  // built by callers whose download failed; the parser never returns it
};

// The failure of a whole import. Its display text is the message alone.
struct ImportError {
    ImportErrorKind kind = ImportErrorKind::NotNodeText;
    std::string message;
    // When every entry the text held was skipped for one reason: that reason's message, which `message`
    // names too (callers that word the failure their own way can still name it), and its word (skip_word).
    std::optional<std::string> skip_message = std::nullopt;
    std::optional<std::string> skip_reason = std::nullopt;

    // "not_subscription", "not_node_text", "fetch_failed".
    std::string_view code() const;
    const std::string& display() const { return message; }
    bool operator==(const ImportError&) const = default;
};

base::Result<Subscription, ImportError> parse_subscription(std::string_view text);

// One share link line; a node or the reason it was not taken.
std::variant<ParsedNode, SkippedNode> parse_ss_uri(std::string_view line);

// The host part of a share link: the host (IPv6 without brackets, not trimmed) and the port, or a message.
base::Result<std::pair<std::string, std::uint16_t>, std::string> split_host_port(std::string_view text);

// "%XX" (either case) becomes its byte; a lone "%" stays; "+" is not special. Invalid UTF-8 becomes U+FFFD.
std::string percent_decode(std::string_view text);

// Trims, then tries standard padded, standard unpadded, URL-safe padded, URL-safe unpadded. Nothing when the
// trimmed text is empty or no decoding fits.
std::optional<std::string> decode_base64(std::string_view text);

// The given name cleaned of control characters (line breaks and tabs become a space; other C0/C1 controls,
// bidirectional controls and invisible format characters go), trimmed, when that leaves something; else
// "host:port". Cut to 64 characters.
std::string normalize_node_name(const std::optional<std::string>& name, std::string_view host,
                                std::uint16_t port);

// Checks a node read from a configuration form; appends it to `out.nodes`, or a skipped entry.
void push_ss_node(Subscription& out, const std::optional<std::string>& name, std::string_view server,
                  std::uint16_t port, std::string_view method, std::string_view password);
void push_clash_skip(Subscription& out, const std::optional<std::string>& name, SkipReason reason,
                     std::string message);

// Nothing when the (already lower-case) method is accepted and the password fits it; else NotSubscription.
base::Result<void, ImportError> validate_method_password(std::string_view method, std::string_view password);

// Whether a host passes the same check as the proxy-core configuration builder applies to a node: 1..253
// bytes of valid UTF-8, no "://", no white space, control character, "/" or "\".
bool is_acceptable_host(std::string_view host);

// One list item of a Clash proxy list while it is being read.
struct ClashEntry {
    std::optional<std::string> name;
    std::optional<std::string> type;
    std::optional<std::string> server;
    std::optional<std::string> port;
    std::optional<std::string> cipher;
    std::optional<std::string> password;
    std::optional<std::string> error;  // the first problem found in the item's lines
    bool plugin = false;

    // A block scalar ("password: |", "name: >-") of a key read here, whose lines come after its key's line
    // (at `key_indent`): they are gathered until the first line that is not part of it.
    struct Block {
        std::string key;
        bool folded = false;
        char chomping = 0;          // '-' strip, '+' keep, 0 clip
        std::size_t increment = 0;  // the indentation indicator; 0: taken from the first content line
        std::size_t key_indent = 0;
        std::vector<std::pair<std::string, bool>> lines;  // each with whether a line break ended it
    };
    std::optional<Block> block;
    // A key read here has a value on its line, so a deeper line would continue it (YAML's multi-line
    // values), unlike a key without one, under which a nested mapping may stand.
    bool value_on_line = false;

    // One line of the item; `indent` is where its key stands (for a block scalar's lines).
    void add_line(std::string_view line, std::size_t indent = 0);
    // While `block` is open: takes `line` when it belongs to the block scalar; otherwise finishes the block
    // and answers false, and the line is read as usual.
    bool take_block_line(std::string_view line, bool broken);
    // Reads the gathered block scalar into its field (or the entry's error).
    void end_block();
};

void finish_clash_entry(ClashEntry entry, Subscription& out);

}  // namespace tolm::nodes
