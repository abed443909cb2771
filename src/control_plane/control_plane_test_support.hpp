// Test-only: a session the tests' control planes accept, stored where ensure_access finds it (the process's
// secret store, installed on a file in a temporary folder when the test program has none yet), so that
// authenticated calls go out with a known bearer token and no registration; and, for the control plane's own
// tests, the process's tolm.db and secrets.enc on real files, opened once per test program and emptied of
// the account and the own servers between tests.
#pragma once

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "base/process.hpp"
#include "base/time.hpp"
#include "src/control_plane/auth.hpp"
#include "src/secrets/store.hpp"
#include "src/store/configs.hpp"
#include "src/store/db.hpp"
#include "src/store/servers.hpp"
#include "src/store/settings.hpp"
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

}  // namespace tolm::control_plane::test
