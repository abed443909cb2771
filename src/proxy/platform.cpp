/*
 * Forwards the system proxy calls to the networksetup wire and turns its errors into runtime
 * errors of the proxy kind. Most results pass through wrap; withdraw unpacks its own two errors,
 * while original_endpoint and forget_endpoints have no failure to carry and hand back the wire's
 * value directly.
 */
#include "src/proxy/platform.hpp"

#include "src/proxy_shared/macos_wire.hpp"

namespace tolm::proxy {
namespace {

namespace wire = proxy_shared::macos_wire;

template <class T>
ProxyResult<T> wrap(wire::WireResult<T>&& r) {
    if (!r)
        return base::err(RuntimeError::proxy(std::move(r).error()));
    // A void result has no value to move out, so the branch is chosen at compile time.
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*r);
}

}  // namespace

ProxyResult<nlohmann::json> MacProxy::capture() {
    return wrap(wire::capture());
}

ProxyResult<void> MacProxy::apply(std::uint16_t port) {
    return wrap(wire::apply(port));
}

ProxyResult<void> MacProxy::restore(const nlohmann::json& snapshot) {
    return wrap(wire::restore(snapshot));
}

ProxyResult<std::optional<std::string>> MacProxy::current() {
    return wrap(wire::current());
}

ProxyResult<std::vector<std::string>> MacProxy::active_endpoints() {
    return wrap(wire::active_endpoints());
}

ProxyResult<std::vector<std::string>> MacProxy::withdraw(const nlohmann::json& snapshot) {
    wire::Withdrawal w = wire::withdraw(snapshot);
    // A failed restore is reported ahead of a failed read; the endpoints are returned only when
    // neither error is set.
    if (w.restore_error)
        return base::err(RuntimeError::proxy(std::move(*w.restore_error)));
    if (w.read_error)
        return base::err(RuntimeError::proxy(std::move(*w.read_error)));
    return std::move(w.active);
}

std::optional<std::string> MacProxy::original_endpoint(const nlohmann::json& snapshot) const {
    return wire::original_endpoint(snapshot);
}

nlohmann::json MacProxy::forget_endpoints(const nlohmann::json& snapshot,
                                          const std::vector<std::string>& endpoints) const {
    return wire::forget_endpoints(snapshot, endpoints);
}

}  // namespace tolm::proxy
