// The checks that guard a profile's user-supplied fields before anything is stored (DNS settings, TUN
// exclusions, route targets, routing mode) and the error mapping of profile writes. Each check accepts its
// input or fails with INVALID_ARGUMENT, PRECONDITION_FAILED, NOT_FOUND or UNSUPPORTED and a "reason"; none
// trims or folds case. Pure functions.
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/rules/format.hpp"
#include "src/services/error.hpp"

namespace tolm::store {
struct StoreError;
}

namespace tolm::services {

// 4 for a dotted-decimal IPv4 address, 6 for an IPv6 address in its text form (no brackets, zone or port),
// 0 for anything else.
int ip_literal_family(const std::string& text);

// The DNS settings to store: {"local", "mode", "remote"}; {"local": [], "mode": "auto", "remote": []} when
// none is given.
ServiceResult<nlohmann::json> validate_dns(const std::optional<nlohmann::json>& dns);
// The TUN exclusions to store (CIDR blocks, as written), checked against the capture mode that applies.
ServiceResult<nlohmann::json> validate_tun_excludes(std::string_view connect_mode,
                                                    const std::optional<std::vector<std::string>>& excludes);
// The routing modes a profile takes, and those it took once and now refuses by name.
inline constexpr std::array<std::string_view, 2> kRoutingModes{"direct", "proxy_all"};
inline constexpr std::array<std::string_view, 1> kRetiredRoutingModes{"proxy_selected"};
// The words of kRoutingModes pass; a retired one is INVALID_ARGUMENT "routing_mode_not_supported", anything
// else "invalid_routing_mode".
ServiceResult<void> validate_routing_mode(std::string_view mode);
// The non-empty targets against the active rule set's categories (a later duplicate id wins).
ServiceResult<void> check_targets(const std::vector<std::string>& targets,
                                  const std::vector<rules::Category>& categories);
// A failed profile write: NOT_FOUND "记录不存在", CONFLICT "配置名已存在" (reason "duplicate_name"),
// INVALID_ARGUMENT with the store's own text (reason "invalid_argument"), else INTERNAL.
Error config_store_error(const store::StoreError& e);

}  // namespace tolm::services
