// Test-only: what the free-node tests of several modules share. The fetch step that asks a loopback server
// (the fake control plane, trusted through the test CA) whatever source it is given, and a recorder of the
// process's UI events installed for its lifetime.
#pragma once

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/ui_event.hpp"
#include "src/community_nodes/real_seams.hpp"
#include "testing/test_ca.hpp"

namespace tolm::seed::test {

// public_http::get on `address` with loopback allowed and the test CA trusted; `time_limit` bounds each
// request.
inline community_nodes::Fetch fetch_from(std::string address, const testing::TestCa& ca,
                                         std::chrono::milliseconds time_limit = std::chrono::seconds(10)) {
    public_http::FetchOptions options;
    options.ca_file = ca.ca_file().string();
    options.address_allowed = [](std::string_view ip) { return ip == "127.0.0.1"; };
    options.time_limit = time_limit;
    return [inner = community_nodes::public_fetch(std::move(options)), address = std::move(address)](
               const std::string&, const std::optional<std::string>& etag) { return inner(address, etag); };
}

// Keeps every event sent through the process's emitter while it lives.
class UiEvents {
  public:
    UiEvents() {
        previous_ = base::install_ui_emitter([this](const std::string& name, nlohmann::json payload) {
            std::lock_guard lock(mu_);
            events_.emplace_back(name, std::move(payload));
        });
    }
    ~UiEvents() { base::install_ui_emitter(previous_); }
    UiEvents(const UiEvents&) = delete;
    UiEvents& operator=(const UiEvents&) = delete;

    std::vector<std::pair<std::string, nlohmann::json>> all() const {
        std::lock_guard lock(mu_);
        return events_;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& [name, payload] : all())
            out.push_back(name);
        return out;
    }
    std::vector<nlohmann::json> named(const std::string& name) const {
        std::vector<nlohmann::json> out;
        for (const auto& [n, payload] : all())
            if (n == name)
                out.push_back(payload);
        return out;
    }
    void clear() {
        std::lock_guard lock(mu_);
        events_.clear();
    }

  private:
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, nlohmann::json>> events_;
    base::UiEmitter previous_;
};

}  // namespace tolm::seed::test
