// Test-only: a session the tests' control planes accept, stored where ensure_access finds it (the process's
// secret store, installed on a file in a temporary folder when the test program has none yet), so that
// authenticated calls go out with a known bearer token and no registration; and, for the control plane's own
// tests, the process's tolm.db and secrets.enc on real files, opened once per test program and emptied of
// the account and the own servers between tests.
#pragma once

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "base/http.hpp"
#include "base/process.hpp"
#include "base/time.hpp"
#include "src/control_plane/auth.hpp"
#include "src/secrets/store.hpp"
#include "src/store/configs.hpp"
#include "src/store/db.hpp"
#include "src/store/servers.hpp"
#include "src/store/settings.hpp"
#include "testing/shadowsocks.hpp"
#include "testing/temp_home.hpp"

namespace tolm::control_plane::test {

// The process's store and secret store on files in one temporary folder (the first test to ask opens them).
struct ProcessStores {
    testing::TempDir dir;
    std::shared_ptr<store::Store> store;

    ProcessStores() {
        auto opened = store::Store::open_file(dir.path());
        if (opened) {
            store = std::make_shared<store::Store>(std::move(*opened));
            (void)store::GLOBAL.set(store);
        }
        auto secrets =
            secrets::SecretsStore::with_machine_id(dir.path() / "secrets.enc", "control-plane-test");
        if (secrets)
            (void)secrets::install_store(std::move(*secrets));
    }
};

inline ProcessStores& process_stores() {
    static ProcessStores stores;
    return stores;
}

// What a QR image given as an SVG data URL decodes to, as a phone would read it: drawn to PNG by
// rsvg-convert and read by zbarimg. Nothing when either step fails.
inline std::optional<std::string> decode_qr(std::string_view data_url) {
    constexpr std::string_view kPrefix = "data:image/svg+xml;base64,";
    if (!data_url.starts_with(kPrefix))
        return std::nullopt;
    const auto svg = base::base64::decode(data_url.substr(kPrefix.size()));
    if (!svg)
        return std::nullopt;
    testing::TempDir dir;
    std::ofstream(dir.path() / "qr.svg", std::ios::binary) << *svg;
    const auto drawn = base::run("/usr/bin/rsvg-convert",
                                 {"-o", (dir.path() / "qr.png").string(), (dir.path() / "qr.svg").string()});
    if (!drawn || !drawn->status.success())
        return std::nullopt;
    const auto read = base::run("/usr/bin/zbarimg", {"--raw", "-q", (dir.path() / "qr.png").string()});
    if (!read || !read->status.success())
        return std::nullopt;
    std::string text = read->stdout_bytes;
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// Makes the profile `id` ("配置", system proxy, global), active when asked; whether both went through.
inline bool add_profile(store::Conn& conn, const std::string& id, bool active) {
    store::configs::NewConfig c;
    c.id = id;
    c.name = "配置";
    c.connection_mode = "system_proxy";
    c.routing_mode = "proxy_all";
    c.dns = nlohmann::json::parse(store::configs::DEFAULT_DNS_JSON);
    return store::configs::create(conn, c) && (!active || store::configs::activate(conn, id));
}

// No tokens, no identity, no account marker, no own servers and no owned nodes.
inline void reset_account() {
    auto& stores = process_stores();
    (void)secrets::delete_secret(auth::kTokensEntry);
    (void)secrets::delete_secret(auth::kDeviceEntry);
    if (!stores.store)
        return;
    auto conn = stores.store->conn();
    (void)store::settings::remove(*conn, store::settings::CONTROL_PLANE_ACCOUNT_ID);
    (void)store::servers::retain_only(*conn, {});
    if (auto owned = store::configs::list_nodes_by_source(*conn, "owned"))
        for (const auto& node : *owned) {
            (void)store::configs::delete_node(*conn, node.id);
            (void)secrets::delete_secret(node.password_ref);
        }
}

// Installs a secret store on a temporary file unless the program has one; the folder lives as long as the
// program.
inline void ensure_secret_store() {
    if (secrets::installed() != nullptr)
        return;
    static testing::TempDir dir;
    auto store = secrets::SecretsStore::with_machine_id(dir.path() / "secrets.enc", "control-plane-test");
    if (store)
        (void)secrets::install_store(std::move(*store));
}

// A device session whose access token is `access_token` for a day.
inline void use_session(const std::string& access_token) {
    ensure_secret_store();
    const std::string day_ahead = base::format_rfc3339(base::now_ms() + 86'400'000);
    (void)auth::store_device(auth::StoredDevice{"dev_test", "test-secret", "acc_test"});
    (void)auth::store_tokens(
        auth::TokenSet{"acc_test", "dev_test", access_token, day_ahead, "rt_test", day_ahead, "device", {}});
}

// GET `url` through the owned node of `server_id` as stored (row and secret), over an ss-local in front of
// it; the body, or the failure's text.
inline base::Result<std::string, std::string> fetch_through_owned_node(const std::string& server_id,
                                                                       const std::string& url) {
    store::configs::Node node;
    {
        auto conn = process_stores().store->conn();
        auto found = store::configs::find_node_by_source_key(*conn, "owned", server_id);
        if (!found || !*found)
            return base::err(std::string("no owned node"));
        node = **found;
    }
    const auto password = secrets::get_secret(node.password_ref);
    if (!password || !*password)
        return base::err(std::string("no password"));
    testing::SsLocal local(node.server, node.port, node.method, **password);
    base::HttpClientOptions options;
    options.proxy = base::HttpProxy{base::HttpProxy::Kind::socks5, "127.0.0.1", local.port(), false};
    base::HttpRequest request;
    request.url = url;
    auto fetched = base::HttpClient(options).send(request);
    if (!fetched)
        return base::err(fetched.error().message());
    return fetched->body;
}

// The control plane's record of one own server with every key the server check asks for.
inline nlohmann::json server_record(const std::string& server_id, const std::string& state) {
    return nlohmann::json{{"server_id", server_id},
                          {"name", "东京"},
                          {"region", "nrt1"},
                          {"plan", "p1"},
                          {"state", state},
                          {"created_at", "2026-01-01T00:00:00Z"},
                          {"hourly_usd", 0.01},
                          {"monthly_usd", 5},
                          {"daily_price_cents", 17},
                          {"transfer_gib", 1000},
                          {"paid_until", "2026-02-01T00:00:00Z"},
                          {"billing_state", "active"}};
}

}  // namespace tolm::control_plane::test
