// What the community nodes and the subscriptions need of their neighbours, each behind one small seam so that
// tests can run them against a real SQLite file with a recording emitter, an in-memory secret store or a
// loopback fetcher: the secret store, the public fetcher and the UI event emitters.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/ui_event.hpp"

namespace tolm::store {
class Store;
}

namespace tolm::community_nodes {

// Detail text of the secret store's "unavailable" error while no store is installed.
inline constexpr const char* SECRETS_NOT_INSTALLED = "凭据存储尚未初始化";
// Display text of the secret store's error for a value that is blank.
inline constexpr const char* SECRET_EMPTY = "凭据内容为空";

// The encrypted secret store. Errors are the store's display texts. The batch operations rewrite the file
// once for the whole batch: a subscription of thousands of nodes must not rewrite it once per node.
class Secrets {
  public:
    virtual ~Secrets() = default;
    virtual base::Result<std::optional<std::string>, std::string> get(const std::string& name) = 0;
    // The values of `names` in their order (nothing where absent), from one read of the store: loops over
    // many secrets use this, never get once per name.
    virtual base::Result<std::vector<std::optional<std::string>>, std::string> get_many(
        const std::vector<std::string>& names) = 0;
    // All entries are stored, or none (one file write). Values are stored verbatim; blank ones are refused.
    virtual base::Result<void, std::string> set_many(
        const std::vector<std::pair<std::string, std::string>>& entries) = 0;
    // Absent names are not an error.
    virtual base::Result<void, std::string> remove_many(const std::vector<std::string>& names) = 0;

    base::Result<void, std::string> set(const std::string& name, const std::string& value) {
        return set_many({{name, value}});
    }
    base::Result<void, std::string> remove(const std::string& name) { return remove_many({name}); }
};

// The answer of the public fetcher: a status of 2xx or 304 (every other status is an error text).
struct FetchResponse {
    int status = 200;
    std::string body;
    std::optional<std::string> etag;
};

// GET of an HTTPS address with an optional If-None-Match tag and the 1 MiB body cap; an error text otherwise
// ("请求超时（…）", "连接失败（…）", "远程返回 HTTP 404 Not Found", ...).
using Fetch = std::function<base::Result<FetchResponse, std::string>(const std::string& url,
                                                                     const std::optional<std::string>& etag)>;

// Events towards the front end. The config and node-list emitters read the store themselves, so callers
// never hold the store lock while they call them.
class Events {
  public:
    virtual ~Events() = default;
    // A named event with its payload, sent unchanged.
    virtual void emit(base::UiEvent event, const nlohmann::json& payload) = 0;
    // "config-changed" for one profile.
    virtual void config_updated(const std::string& config_id) = 0;
    // "node-list-changed" with a reason word and the changed node ids (no profile id).
    virtual void node_list_changed(const std::string& reason, const std::vector<std::string>& node_ids) = 0;
};

// What every operation of the two modules runs against. `secrets` null: the secret store is not installed.
// `events` null: events are dropped. All must outlive the call.
struct Env {
    store::Store* store = nullptr;
    Secrets* secrets = nullptr;
    Events* events = nullptr;
};

}  // namespace tolm::community_nodes
