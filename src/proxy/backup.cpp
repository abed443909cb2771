/*
 * Turns endpoints and backups into text and keeps them in the SQLite store. A backup is saved with
 * its endpoint as "server:port" text, and load reads that text back through the lenient
 * stored_endpoint, not the strict Endpoint::parse. The ports already applied are a separate
 * settings entry, so clear does not touch them. Every store method takes a connection for its
 * whole length and turns a store error into a state_file error that names the failed step.
 */
#include "src/proxy/backup.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/decimal.hpp"
#include "base/json_write.hpp"
#include "base/time.hpp"
#include "src/proxy_shared/macos_wire.hpp"
#include "src/store/db.hpp"
#include "src/store/proxy_backup.hpp"
#include "src/store/settings.hpp"

namespace tolm::proxy {
namespace {

namespace wire = proxy_shared::macos_wire;

constexpr std::string_view kAppliedPortsKey = "proxy_applied_ports";
constexpr std::size_t kAppliedPortsKept = 32;

// The stored list; a value that does not read (or holds no port) is no list.
std::vector<std::uint16_t> ports_of(const std::optional<std::string>& text) {
    std::vector<std::uint16_t> ports;
    if (!text)
        return ports;
    // Parsing with exceptions off gives a discarded value for malformed text; that is not an
    // array, so it ends as an empty list.
    const auto value = nlohmann::json::parse(*text, nullptr, false);
    if (!value.is_array())
        return ports;
    for (const auto& item : value) {
        // Negative numbers, fractions and strings are skipped one by one without losing the rest.
        // The range is checked on 64 bits before narrowing, otherwise 65537 would turn into port
        // 1: [7890, 0, "x", 70000] gives just 7890.
        if (item.is_number_unsigned() && item.get<std::uint64_t>() > 0 && item.get<std::uint64_t>() <= 0xFFFF)
            ports.push_back(static_cast<std::uint16_t>(item.get<std::uint64_t>()));
    }
    return ports;
}

// The stored endpoint text, which never fails to read: a port that does not read is 0, and a text without
// any colon is the local host with port 0.
Endpoint stored_endpoint(std::string_view text) {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return Endpoint{"127.0.0.1", 0};
    return Endpoint{std::string(text.substr(0, colon)),
                    base::parse_decimal_u16(text.substr(colon + 1)).value_or(0)};
}

}  // namespace

// Only the port is checked; the server may be empty or hold colons of its own. An unreadable port
// gives nothing here, where stored_endpoint would give port 0.
std::optional<Endpoint> Endpoint::parse(std::string_view text) {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    auto port = base::parse_decimal_u16(text.substr(colon + 1));
    if (!port)
        return std::nullopt;
    return Endpoint{std::string(text.substr(0, colon)), *port};
}

std::string Endpoint::text() const {
    return wire::endpoint_text(server, port);
}

ProxyBackup ProxyBackup::create(std::string platform, Endpoint applied, nlohmann::json payload) {
    // A system clock set before 1970 gives a negative time, which is stored as 0.
    return ProxyBackup{1, std::move(platform), std::move(applied), std::move(payload),
                       std::max<std::int64_t>(0, base::now_ms())};
}

// The outer objects are ordered_json, so they keep the order of the assignments, while the payload
// is a plain json value, whose object keys are sorted.
std::string backup_text(const ProxyBackup& backup) {
    nlohmann::ordered_json applied;
    applied["server"] = backup.applied.server;
    applied["port"] = backup.applied.port;
    nlohmann::ordered_json doc;
    doc["schema"] = backup.schema;
    doc["platform"] = backup.platform;
    doc["applied"] = std::move(applied);
    doc["payload"] = base::JsonNode::from_value(backup.payload).to_ordered_json();
    doc["created_at"] = backup.created_at;
    return base::to_json_text(doc, base::JsonStyle::Pretty);
}

SqliteBackupStore::SqliteBackupStore(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

// An error means that the store could not be read; success with an empty optional means that no
// backup is saved. The schema is set to 1 here and is not read from the row.
ProxyResult<std::optional<ProxyBackup>> SqliteBackupStore::load() {
    auto conn = store_->conn();
    auto row = store::proxy_backup::load(*conn);
    if (!row)
        return base::err(
            RuntimeError::state_file(fmt::format("读取 proxy_backup: {}", row.error().display())));
    if (!*row)
        return std::optional<ProxyBackup>{};
    auto& r = **row;
    return std::optional<ProxyBackup>{ProxyBackup{1, std::move(r.platform), stored_endpoint(r.endpoint),
                                                  std::move(r.payload), r.created_at}};
}

// Only the platform, the endpoint text and the payload are handed to the store; the backup's
// schema and created_at are not.
ProxyResult<void> SqliteBackupStore::save(const ProxyBackup& backup) {
    auto conn = store_->conn();
    auto saved = store::proxy_backup::save(*conn, backup.platform, backup.applied.text(), backup.payload);
    if (!saved)
        return base::err(
            RuntimeError::state_file(fmt::format("写入 proxy_backup: {}", saved.error().display())));
    return {};
}

ProxyResult<void> SqliteBackupStore::clear() {
    auto conn = store_->conn();
    auto cleared = store::proxy_backup::clear(*conn);
    if (!cleared)
        return base::err(
            RuntimeError::state_file(fmt::format("清理 proxy_backup: {}", cleared.error().display())));
    return {};
}

ProxyResult<std::vector<std::uint16_t>> SqliteBackupStore::applied_ports() {
    auto conn = store_->conn();
    auto read = store::settings::get(*conn, kAppliedPortsKey);
    if (!read)
        return base::err(RuntimeError::state_file(fmt::format("读取已用端口: {}", read.error().display())));
    return ports_of(*read);
}

// Keeps the list ordered by last use, without repeats: remembering 1 in [1, 2, 3] gives [2, 3, 1].
// The connection is held from the read to the write, so the two belong to one step. An unreadable
// stored value counts as empty and is replaced by the new list.
ProxyResult<void> SqliteBackupStore::remember_applied_port(std::uint16_t port) {
    auto conn = store_->conn();
    auto read = store::settings::get(*conn, kAppliedPortsKey);
    if (!read)
        return base::err(RuntimeError::state_file(fmt::format("读取已用端口: {}", read.error().display())));
    std::vector<std::uint16_t> ports = ports_of(*read);
    // The port is already the newest, so the list would not change and the write is spared.
    if (!ports.empty() && ports.back() == port)
        return {};
    std::erase(ports, port);
    ports.push_back(port);
    // Drops from the front, where the oldest ports are: with 33 entries the first one goes. The
    // port just added is last and so is always kept.
    if (ports.size() > kAppliedPortsKept)
        ports.erase(ports.begin(), ports.end() - kAppliedPortsKept);
    auto saved = store::settings::set(*conn, kAppliedPortsKey, nlohmann::json(ports).dump());
    if (!saved)
        return base::err(RuntimeError::state_file(fmt::format("写入已用端口: {}", saved.error().display())));
    return {};
}

}  // namespace tolm::proxy
