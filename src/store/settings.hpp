// Key-value settings (table settings) and the two settings the store itself interprets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/store/conn.hpp"
#include "src/store/error.hpp"

namespace tolm::store::settings {

// Setting keys used across the application.
inline constexpr std::string_view PROXY_PORT = "proxy_port";
inline constexpr std::string_view APP_LANGUAGE = "app_language";
inline constexpr std::string_view CATALOG_BASE_URL = "catalog_base_url";
inline constexpr std::string_view SERVER_SYNC_INTERVAL_MINUTES = "server_sync_interval_minutes";
inline constexpr std::string_view NODE_REFRESH_SERVERS_ENABLED = "node_refresh_servers_enabled";
inline constexpr std::string_view NODE_REFRESH_SEED_ENABLED = "node_refresh_seed_enabled";
inline constexpr std::string_view NODE_REFRESH_SUBSCRIPTIONS_ENABLED = "node_refresh_subscriptions_enabled";
inline constexpr std::string_view NODE_REFRESH_SERVERS_CHECKED_AT = "node_refresh_servers_checked_at";
inline constexpr std::string_view NODE_REFRESH_SERVERS_EPOCH = "node_refresh_servers_epoch";
inline constexpr std::string_view LLM_PROVIDERS = "llm_providers";
inline constexpr std::string_view LLM_ACTIVE_PROVIDER = "llm_active_provider";
inline constexpr std::string_view USER_REGION = "user_region";
inline constexpr std::string_view ISSUE_REPORT_INCLUDE_DOMAINS = "issue_report_include_domains";
inline constexpr std::string_view COMMUNITY_NODES_CONSENT = "community_nodes_consent";
inline constexpr std::string_view COMMUNITY_NODES_CACHE = "community_nodes_cache";
inline constexpr std::string_view CONTROL_PLANE_ACCOUNT_ID = "control_plane_account_id";

inline constexpr std::uint16_t DEFAULT_PROXY_PORT = 7890;

StoreResult<std::optional<std::string>> get(Conn& conn, std::string_view key);
// Inserts the key or replaces its value.
StoreResult<void> set(Conn& conn, std::string_view key, std::string_view value);
// Removing a key that is not set is success.
StoreResult<void> remove(Conn& conn, std::string_view key);

// The local proxy port; 7890 when unset, unreadable, 0 or not a port number. Never fails.
std::uint16_t proxy_port(Conn& conn);
StoreResult<void> set_proxy_port(Conn& conn, std::uint16_t port);
// "zh", "en" or "system" (for anything else or nothing). Never fails.
std::string app_language(Conn& conn);

// The parsing rule of proxy_port: optional "+", decimal digits, 1..65535 after trimming white space.
std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace tolm::store::settings
