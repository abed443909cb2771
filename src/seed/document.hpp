// The free-node document the control plane publishes ({"version", "updated_at", "nodes": [...]}) and its
// check, which turns it into the usable Shadowsocks nodes; the two small error kinds the free-node code
// shares. Everything here is pure apart from the warning lines of skipped entries. The document carries
// passwords, so no error text ever quotes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "src/nodes/parser.hpp"
#include "src/store/error.hpp"

namespace tolm::seed {

// One accepted free node: trimmed name (server:port when blank), trimmed server, a port above 0, a
// lower-case accepted cipher and the password exactly as received (never blank).
using SeedNode = nodes::ParsedNode;

struct ParsedSeed {
    std::optional<std::int64_t> version;
    std::optional<std::string> updated_at;
    std::vector<SeedNode> nodes;  // never empty, in document order, duplicates kept
};

// A document is outside input: however long it is, the pool takes this many of its nodes, and the log this
// many lines of skipped entries.
inline constexpr std::size_t kMaxSeedNodes = 500;
inline constexpr std::size_t kMaxSkipWarnings = 20;

// The document's nodes (the first kMaxSeedNodes usable ones; the entries after them are not read and are
// counted in one warning), or one of "种子文件不是合法 JSON：…", "种子文件没有节点" and
// "种子文件没有可用的 Shadowsocks 节点". A bad entry is skipped with the warning "种子节点被跳过：" and the
// reason (target "tolm_lib::seed"), the first kMaxSkipWarnings of them; one more warning counts the rest.
base::Result<ParsedSeed, std::string> parse_seed(std::string_view bytes);

// Why a free-node refresh kept the list it had.
enum class OfflineReason { Offline, InvalidContent, LocalWrite };

// "offline", "invalid_content" or "local_write".
std::string_view offline_reason_word(OfflineReason reason);
// "Offline", "InvalidContent" or "LocalWrite".
std::string_view debug_name(OfflineReason reason);

// The failure of writing free nodes into the pool: the store's or the secret store's error, shown as that
// error's own text.
struct MergeError {
    std::variant<store::StoreError, std::string> cause;  // a StoreError, or the secret store's display text

    static MergeError store(store::StoreError e) { return {std::move(e)}; }
    static MergeError secret(std::string text) { return {std::move(text)}; }
    bool is_store() const { return cause.index() == 0; }
    std::string display() const;
};

}  // namespace tolm::seed
