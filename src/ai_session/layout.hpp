// The gate between a layout document the assistant wrote and what the window may render: the document's
// shape, the catalogue of five blocks, the action-card props and their card texts, and whether each block
// fits the configuration the layout is for. A document is accepted whole, as a normalised copy, or rejected
// with one reason; nothing is repaired. Pure functions that log nothing: callers log the reason's name.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tolm::ai_session::layout {

enum class RejectReason {
    BadJson,
    BadVersion,
    UnknownBlock,
    DuplicateBlock,
    BadProps,
    TooManyBlocks,
    BlockNotApplicable,
};

// "bad_json", "bad_version", "unknown_block", "duplicate_block", "bad_props", "too_many_blocks",
// "block_not_applicable".
std::string_view reason_name(RejectReason reason);

inline constexpr std::size_t kMaxBlocks = 8;

// The block catalogue: the blocks the window fills from its own state, which carry no props, and the one
// block the assistant fills, whose props are a card with buttons of two kinds.
inline constexpr std::array<std::string_view, 4> kPlainBlocks = {"empty_hint", "proxy_card", "source_choice",
                                                                 "update_hint"};
inline constexpr std::string_view kActionCard = "action_card";
inline constexpr std::array<std::string_view, 2> kActionKinds = {"primary", "secondary"};

// The configuration a layout is for.
struct LayoutTarget {
    std::string connection_mode;  // "system_proxy" or "tun"
    std::int64_t node_count = 0;
};

template <class T>
using Checked = base::Result<T, RejectReason>;

// The normalised layout: {"blocks", "version": 1}, texts trimmed, unknown members never accepted.
Checked<nlohmann::json> validate(const nlohmann::json& document);
// validate, then every block must fit the target: "proxy_card" only in "system_proxy" mode,
// "source_choice" only without nodes.
Checked<nlohmann::json> validate_for(const LayoutTarget& target, const nlohmann::json& document);

// A block's props: nothing when the block has none, else the normalised props object. `props` is null when
// the member is absent.
Checked<std::optional<nlohmann::json>> normalize_props(std::string_view type, const nlohmann::json* props);
// An id of 1 to 32 characters from a-z, 0-9, "_" and "-", kept as written. `value` null: absent.
Checked<std::string> action_card_id(const nlohmann::json* value);
// The trimmed text when it is a card text of at most `max_chars` characters (at least one when required):
// no control characters, no quotes, "&", "<" or ">", and nothing that names a price, a place, a port, an
// address or a version.
Checked<std::string> action_card_text_value(std::string_view text, bool required, std::size_t max_chars);

}  // namespace tolm::ai_session::layout
