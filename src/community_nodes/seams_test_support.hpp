// Test doubles for the seams, shared by the community-node and subscription tests: an in-memory secret store
// that counts its writes and can be told to fail, wrappers over another secret store (one that unbatches its
// writes), a recording event sink, a scripted fetcher, and ss:// link builders for bodies.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "src/community_nodes/seams.hpp"

namespace tolm::community_nodes::test {

class MemorySecrets final : public Secrets {
  public:
    base::Result<std::optional<std::string>, std::string> get(const std::string& name) override {
        std::lock_guard lock(mu_);
        ++read_calls;
        if (fail_reads)
            return base::err(std::string("本地凭据存储不可用：读失败"));
        auto it = values.find(name);
        if (it == values.end())
            return std::optional<std::string>();
        return std::optional<std::string>(it->second);
    }
    base::Result<std::vector<std::optional<std::string>>, std::string> get_many(
        const std::vector<std::string>& names) override {
        std::lock_guard lock(mu_);
        ++read_calls;
        if (fail_reads)
            return base::err(std::string("本地凭据存储不可用：读失败"));
        std::vector<std::optional<std::string>> out;
        for (const auto& name : names) {
            auto it = values.find(name);
            out.push_back(it == values.end() ? std::nullopt : std::optional<std::string>(it->second));
        }
        return out;
    }
    base::Result<void, std::string> set_many(
        const std::vector<std::pair<std::string, std::string>>& entries) override {
        std::lock_guard lock(mu_);
        ++set_calls;
        if (fail_writes)
            return base::err(std::string("本地凭据存储不可用：写失败"));
        for (const auto& [k, v] : entries)
            values[k] = v;
        return {};
    }
    base::Result<void, std::string> remove_many(const std::vector<std::string>& names) override {
        std::lock_guard lock(mu_);
        ++remove_calls;
        for (const auto& n : names)
            values.erase(n);
        return {};
    }
    bool has(const std::string& name) const {
        std::lock_guard lock(mu_);
        return values.count(name) != 0;
    }
    std::string value(const std::string& name) const {
        std::lock_guard lock(mu_);
        auto it = values.find(name);
        return it == values.end() ? "<absent>" : it->second;
    }

    std::map<std::string, std::string> values;
    int read_calls = 0;  // each read of the store, one by one or in a batch
    int set_calls = 0;
    int remove_calls = 0;
    bool fail_writes = false;
    bool fail_reads = false;

  private:
    mutable std::mutex mu_;
};

class RecordingEvents final : public Events {
  public:
    void emit(base::UiEvent name, const nlohmann::json& payload) override {
        std::lock_guard lock(mu_);
        emitted.emplace_back(name, payload);
    }
    void config_updated(const std::string& config_id) override {
        std::lock_guard lock(mu_);
        configs.push_back(config_id);
    }
    void node_list_changed(const std::string& reason, const std::vector<std::string>& ids) override {
        std::lock_guard lock(mu_);
        node_lists.emplace_back(reason, ids);
    }
    void clear() {
        std::lock_guard lock(mu_);
        emitted.clear();
        configs.clear();
        node_lists.clear();
    }

    std::vector<std::pair<std::string, nlohmann::json>> emitted;
    std::vector<std::string> configs;
    std::vector<std::pair<std::string, std::vector<std::string>>> node_lists;

  private:
    std::mutex mu_;
};

// Another secret store behind this one; test doubles override the calls they change. `inner` must outlive
// it.
class ForwardingSecrets : public Secrets {
  public:
    explicit ForwardingSecrets(Secrets& inner) : inner_(inner) {}
    base::Result<std::optional<std::string>, std::string> get(const std::string& name) override {
        return inner_.get(name);
    }
    base::Result<std::vector<std::optional<std::string>>, std::string> get_many(
        const std::vector<std::string>& names) override {
        return inner_.get_many(names);
    }
    base::Result<void, std::string> set_many(
        const std::vector<std::pair<std::string, std::string>>& entries) override {
        return inner_.set_many(entries);
    }
    base::Result<void, std::string> remove_many(const std::vector<std::string>& names) override {
        return inner_.remove_many(names);
    }

  protected:
    Secrets& inner_;
};

// Another secret store written one entry per call: what a batch write would cost without the batch (the
// file-backed store rewrites its whole file on every write).
class OneEntryPerWrite final : public ForwardingSecrets {
  public:
    using ForwardingSecrets::ForwardingSecrets;
    base::Result<void, std::string> set_many(
        const std::vector<std::pair<std::string, std::string>>& entries) override {
        for (const auto& e : entries)
            if (auto done = inner_.set_many({e}); !done)
                return done;
        return {};
    }
};

// Answers from a queue (the last answer repeats) and records each request's address and tag.
struct ScriptFetch {
    struct Request {
        std::string url;
        std::optional<std::string> etag;
    };
    std::deque<base::Result<FetchResponse, std::string>> answers;
    std::vector<Request> requests;

    void push_ok(std::string body, std::optional<std::string> etag = std::nullopt) {
        answers.push_back(FetchResponse{200, std::move(body), std::move(etag)});
    }
    void push_304(std::optional<std::string> etag = std::nullopt) {
        answers.push_back(FetchResponse{304, "", std::move(etag)});
    }
    void push_error(std::string text) { answers.push_back(base::err(std::move(text))); }

    Fetch fn() {
        return [this](const std::string& url, const std::optional<std::string>& etag) {
            requests.push_back({url, etag});
            auto answer = answers.front();
            if (answers.size() > 1)
                answers.pop_front();
            return answer;
        };
    }
};

// One SIP002 share link.
inline std::string ss_link(const std::string& name, const std::string& server, int port,
                           const std::string& password, const std::string& method = "aes-256-gcm") {
    return "ss://" + base::base64::encode(method + ":" + password, base::base64::Alphabet::UrlSafe, false) +
           "@" + server + ":" + std::to_string(port) + "#" + name;
}

}  // namespace tolm::community_nodes::test
