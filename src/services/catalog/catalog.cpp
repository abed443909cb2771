// The node-catalog search and the device token behind it: the token kept in the secret store, else one
// registration of this device (concurrent first searches wait for the one that runs), renewed once when the
// catalog rejects it.
#include <fmt/format.h>

#include "base/ids.hpp"
#include "base/log.hpp"
#include "src/services/wired_impl.hpp"

namespace tolm::services {

namespace {

constexpr const char* kTokenName = "device_token";

Error from_catalog(const catalog::CatalogError& e) {
    return svc_error(e.code, e.display());
}

bool token_rejected(const catalog::CatalogError& e) {
    return e.code == "DEVICE_TOKEN_INVALID" || e.code == "DEVICE_TOKEN_EXPIRED";
}

}  // namespace

ServiceResult<void> WiredServices::register_device() {
    const std::string seed = secrets::machine_id().value_or(fmt::format("unknown-{:x}", base::random_u64()));
    auto registered = impl_->catalog.register_device(
        catalog::RegisterDeviceRequest::make(catalog::device_fingerprint(seed)));
    if (!registered)
        return base::err(svc_error(registered.error().code,
                                   fmt::format("设备注册失败：{}", registered.error().display())));
    auto* store = impl_->secret_store();
    auto saved =
        store != nullptr
            ? store->set(kTokenName, registered->device_token)
            : base::Result<void, secrets::SecretError>(base::err(secrets::SecretError::not_installed()));
    if (!saved)
        base::log::warn(kLogTarget, "设备 token 写本地失败（本次运行仍可用）：{}", saved.error().message());
    impl_->catalog.set_token(registered->device_token);
    base::log::info(kLogTarget, "目录服务设备已注册：{}", registered->device_id);
    return {};
}

ServiceResult<void> WiredServices::ensure_device_token() {
    if (impl_->catalog_ready.load())
        return {};
    std::lock_guard lock(impl_->registration_mu);
    if (impl_->catalog_ready.load())
        return {};
    auto stored = impl_->secret(kTokenName);
    if (stored && *stored) {
        impl_->catalog.set_token(**stored);
        impl_->catalog_ready.store(true);
        return {};
    }
    if (!stored)
        base::log::warn(kLogTarget, "读取本地设备 token 失败：{}", stored.error().message());
    if (auto registered = register_device(); !registered)
        return registered;
    impl_->catalog_ready.store(true);
    return {};
}

JsonResult WiredServices::catalog_search(nlohmann::json query) {
    catalog::NodeQuery q;
    const auto text = [&](const char* key) -> std::optional<std::string> {
        const auto it = query.find(key);
        return it != query.end() && it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
    };
    if (const auto protocol = text("protocol")) {
        q.protocol = catalog::protocol_from_name(*protocol);
        if (!q.protocol)
            return base::err(svc_error(
                "INVALID_ARGUMENT",
                fmt::format("不支持的协议 {}，可选值：vless_reality、hysteria2、shadowsocks", *protocol)));
    }
    q.region = text("region");
    q.cursor = text("cursor");
    if (const auto it = query.find("limit"); it != query.end() && it->is_number_unsigned())
        q.limit = static_cast<std::uint8_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 50));
    else if (it != query.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
        q.limit = static_cast<std::uint8_t>(std::min<std::int64_t>(it->get<std::int64_t>(), 50));

    if (auto ready = ensure_device_token(); !ready)
        return base::err(std::move(ready.error()));
    auto listed = impl_->catalog.list_nodes(q);
    if (!listed && token_rejected(listed.error())) {
        base::log::warn(kLogTarget, "目录查询 401，重新注册设备后重试一次");
        impl_->catalog_ready.store(false);
        if (auto* store = impl_->secret_store())
            (void)store->remove(kTokenName);
        impl_->catalog.set_token(std::nullopt);
        if (auto ready = ensure_device_token(); !ready)
            return base::err(std::move(ready.error()));
        listed = impl_->catalog.list_nodes(q);
    }
    if (!listed)
        return base::err(from_catalog(listed.error()));
    nlohmann::json nodes = nlohmann::json::array();
    for (const auto& node : listed->nodes)
        nodes.push_back(node.to_json());
    return nlohmann::json{
        {"fetched_at", listed->fetched_at},
        {"next_cursor", listed->next_cursor ? nlohmann::json(*listed->next_cursor) : nlohmann::json()},
        {"nodes", std::move(nodes)},
        {"stale", false}};
}

}  // namespace tolm::services
