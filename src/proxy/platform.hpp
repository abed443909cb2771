// The system proxy as the proxy controller sees it: one interface (PlatformProxy) with the networksetup
// implementation (MacProxy), whose snapshot is opaque to everyone else: produced by capture, stored, and
// handed back unchanged to restore and original_endpoint. Failures are runtime errors of the proxy kind.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "src/runtime_error/error.hpp"

namespace tolm::proxy {

using runtime::RuntimeError;
template <class T>
using ProxyResult = base::Result<T, RuntimeError>;

class PlatformProxy {
  public:
    virtual ~PlatformProxy() = default;
    // The platform's name, stored beside each snapshot.
    virtual std::string platform() const = 0;
    virtual ProxyResult<nlohmann::json> capture() = 0;
    // Points the system proxy at 127.0.0.1 and `port`.
    virtual ProxyResult<void> apply(std::uint16_t port) = 0;
    virtual ProxyResult<void> restore(const nlohmann::json& snapshot) = 0;
    // The endpoint the system proxy points at now ("{server}:{port}"), if any.
    virtual ProxyResult<std::optional<std::string>> current() = 0;
    // Every endpoint in use, per service and kind.
    virtual ProxyResult<std::vector<std::string>> active_endpoints() = 0;
    // restore() and then active_endpoints(), as one step where the platform can do both at once.
    virtual ProxyResult<std::vector<std::string>> withdraw(const nlohmann::json& snapshot) {
        if (auto restored = restore(snapshot); !restored)
            return base::err(std::move(restored).error());
        return active_endpoints();
    }
    // The endpoint a snapshot had in force; none for one that does not read.
    virtual std::optional<std::string> original_endpoint(const nlohmann::json& snapshot) const = 0;
    // The snapshot with every setting that points at one of `endpoints` read as no proxy; runs nothing.
    virtual nlohmann::json forget_endpoints(const nlohmann::json& snapshot,
                                            const std::vector<std::string>& endpoints) const {
        (void)endpoints;
        return snapshot;
    }
};

// Forwards to the networksetup wire; stateless, so one instance serves every thread. The Linux build names
// its platform "linux" (the snapshot is networksetup's all the same).
class MacProxy : public PlatformProxy {
  public:
    std::string platform() const override { return "linux"; }
    ProxyResult<nlohmann::json> capture() override;
    ProxyResult<void> apply(std::uint16_t port) override;
    ProxyResult<void> restore(const nlohmann::json& snapshot) override;
    ProxyResult<std::optional<std::string>> current() override;
    ProxyResult<std::vector<std::string>> active_endpoints() override;
    // One networksetup run for both where the tool takes a batch.
    ProxyResult<std::vector<std::string>> withdraw(const nlohmann::json& snapshot) override;
    std::optional<std::string> original_endpoint(const nlohmann::json& snapshot) const override;
    nlohmann::json forget_endpoints(const nlohmann::json& snapshot,
                                    const std::vector<std::string>& endpoints) const override;
};

}  // namespace tolm::proxy
