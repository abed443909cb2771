/*
 * Fits the secret store and the public fetcher to the interfaces that the community code calls.
 * StoreSecrets passes each call on and reduces a failure to its message text, so callers need not
 * know the store's error type. Both forms of public_fetch put the same body limit on
 * public_http::get and share one conversion of its answer.
 */
#include "src/community_nodes/real_seams.hpp"

#include <memory>
#include <mutex>

#include "src/community_nodes/community_nodes.hpp"
#include "src/secrets/store.hpp"

namespace tolm::community_nodes {

base::Result<std::optional<std::string>, std::string> StoreSecrets::get(const std::string& name) {
    auto got = store_.get(name);
    if (!got)
        return base::err(got.error().message());
    return std::move(*got);
}

base::Result<std::vector<std::optional<std::string>>, std::string> StoreSecrets::get_many(
    const std::vector<std::string>& names) {
    auto got = store_.get_many(names);
    if (!got)
        return base::err(got.error().message());
    return std::move(*got);
}

base::Result<void, std::string> StoreSecrets::set_many(
    const std::vector<std::pair<std::string, std::string>>& entries) {
    if (auto done = store_.set_many(entries); !done)
        return base::err(done.error().message());
    return {};
}

base::Result<void, std::string> StoreSecrets::remove_many(const std::vector<std::string>& names) {
    if (auto done = store_.remove_many(names); !done)
        return base::err(done.error().message());
    return {};
}

Secrets* installed_secrets() {
    static std::mutex mu;
    static std::unique_ptr<StoreSecrets> adapter;
    std::lock_guard lock(mu);
    // While no store is installed nothing is remembered, so a later call can still succeed. Once
    // made, the adapter is kept and stays bound to the store it was made with.
    if (!adapter) {
        secrets::SecretsStore* store = secrets::installed();
        if (store == nullptr)
            return nullptr;
        adapter = std::make_unique<StoreSecrets>(*store);
    }
    return adapter.get();
}

namespace {
// Takes the answer by value so that the body can be moved out and not copied.
base::Result<FetchResponse, std::string> convert(base::Result<public_http::PublicResponse, std::string> got) {
    if (!got)
        return base::err(std::move(got).error());
    return FetchResponse{got->status, std::move(got->body), std::move(got->etag)};
}
}  // namespace

Fetch public_fetch() {
    return [](const std::string& url, const std::optional<std::string>& etag) {
        return convert(public_http::get(url, etag, BODY_LIMIT));
    };
}

Fetch public_fetch(public_http::FetchOptions options) {
    // The closure owns the options, because it is called after this function has returned.
    return [options = std::move(options)](const std::string& url, const std::optional<std::string>& etag) {
        return convert(public_http::get(url, etag, BODY_LIMIT, options));
    };
}

}  // namespace tolm::community_nodes
