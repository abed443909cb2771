// A subscription's whole life against real parts: a SQLite file, the encrypted secret store on disk, and the
// public fetcher talking HTTPS (test CA) to a loopback server reached through an injected address policy.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "src/community_nodes/real_seams.hpp"
#include "src/community_nodes/seams_test_support.hpp"
#include "src/secrets/store.hpp"
#include "src/store/configs.hpp"
#include "src/store/db.hpp"
#include "src/subscriptions/subscriptions.hpp"
#include "testing/http2_server.hpp"
#include "testing/http_server.hpp"
#include "testing/private_address.hpp"
#include "testing/private_network.hpp"
#include "testing/temp_home.hpp"
#include "testing/test_ca.hpp"

namespace tolm::subscriptions {
namespace {

using community_nodes::test::RecordingEvents;
using community_nodes::test::ss_link;
namespace cfg = store::configs;
namespace subs = store::subscriptions;

// One served document per path, with its tag; a request carrying that tag gets 304.
class Feed {
  public:
    void set(const std::string& path, std::string body, std::string etag) {
        std::lock_guard lock(mu_);
        docs_[path] = {std::move(body), std::move(etag)};
    }
    testing::ScriptedResponse answer(const testing::RecordedRequest& req) {
        std::lock_guard lock(mu_);
        const auto& [body, etag] = docs_.at(req.path);
        if (req.header("If-None-Match") == etag) {
            ++not_modified;
            testing::ScriptedResponse r;
            r.status = 304;
            r.headers = {{"ETag", etag}};
            return r;
        }
        auto r = testing::ScriptedResponse::text(200, body);
        r.headers = {{"ETag", etag}};
        return r;
    }
    std::atomic<int> not_modified{0};

  private:
    std::mutex mu_;
    std::map<std::string, std::pair<std::string, std::string>> docs_;
};

std::string lines(std::initializer_list<std::string> links) {
    std::string out;
    for (const auto& l : links)
        out += l + "\n";
    return out;
}

class LifecycleTest : public ::testing::Test {
  protected:
    LifecycleTest()
        : server_(ca_),
          store_(open_store()),
          secrets_store_(open_secrets()),
          secrets_(*secrets_store_),
          env_{&store_, &secrets_, &events_} {
        server_.on("GET", "*", [this](const testing::RecordedRequest& r) { return feed_.answer(r); });
        public_http::FetchOptions options;
        options.address_allowed = [](std::string_view ip) { return ip == "127.0.0.1"; };
        options.ca_file = ca_.ca_file().string();
        fetch_ = community_nodes::public_fetch(options);
    }

    store::Store open_store() {
        auto s = store::Store::open_file(dir_.path());
        if (!s)
            throw std::runtime_error(s.error().display());
        return std::move(*s);
    }
    std::unique_ptr<secrets::SecretsStore> open_secrets() {
        auto s =
            secrets::SecretsStore::with_machine_id(dir_.path() / "secrets.enc", "lifecycle-test-machine");
        if (!s)
            throw std::runtime_error(s.error().message());
        return std::move(*s);
    }
    std::optional<std::string> secret(const std::string& name) { return secrets_store_->get(name).value(); }
    std::map<std::string, cfg::Node> pool() {
        auto guard = store_.conn();
        std::map<std::string, cfg::Node> out;
        auto listed = cfg::list_pool_nodes(*guard).value();
        for (auto& n : listed)
            out[n.name] = n;
        return out;
    }

    testing::TempDir dir_;
    testing::TestCa ca_;
    testing::ScriptedHttpServer server_;
    Feed feed_;
    store::Store store_;
    std::unique_ptr<secrets::SecretsStore> secrets_store_;
    community_nodes::StoreSecrets secrets_;
    RecordingEvents events_;
    Env env_;
    Fetch fetch_;
};

TEST_F(LifecycleTest, CreateRefreshChangeShareAndDelete) {
    const auto a = ss_link("A", "10.0.0.1", 8388, "p:@#%a");
    const auto b = ss_link("B", "10.0.0.2", 8388, "pb");
    const auto c = ss_link("C", "10.0.0.3", 8388, "pc");
    feed_.set("/one", lines({a, b, c}), "\"v1\"");

    auto made = create_with(env_, server_.url("/one"), std::string("One"), fetch_);
    ASSERT_TRUE(made.ok()) << made.error().to_value().dump();
    const std::string one = (*made)["id"];
    EXPECT_EQ((*made)["node_count"], 3);
    EXPECT_EQ((*made)["url_host"], "127.0.0.1");
    EXPECT_EQ(secret("subscription:" + one + ":url"), server_.url("/one"));
    EXPECT_EQ(secret(pool().at("A").password_ref), "p:@#%a");

    // Unchanged upstream: a conditional request answered 304.
    auto same = refresh_with_trigger(env_, one, "manual", fetch_);
    ASSERT_TRUE(same.ok()) << same.error().to_value().dump();
    EXPECT_EQ((*same)["state"], "unchanged");
    EXPECT_EQ(feed_.not_modified.load(), 1);

    // Rename A, drop B, add D, new password for C.
    const auto a2 = ss_link("A2", "10.0.0.1", 8388, "p:@#%a");
    const auto c2 = ss_link("C", "10.0.0.3", 8388, "pc-new");
    const auto d = ss_link("D", "10.0.0.4", 8388, "pd");
    const auto b_ref = pool().at("B").password_ref;
    feed_.set("/one", lines({a2, c2, d}), "\"v2\"");
    auto changed = refresh_with_trigger(env_, one, "scheduled", fetch_);
    ASSERT_TRUE(changed.ok());
    EXPECT_EQ(*changed, outcome_json("updated", 3, 1, 1, 1, false, std::nullopt, std::nullopt));
    auto nodes = pool();
    EXPECT_EQ(nodes.size(), 3u);
    EXPECT_TRUE(nodes.count("A2"));
    EXPECT_EQ(secret(nodes.at("C").password_ref), "pc-new");
    EXPECT_FALSE(secret(b_ref).has_value());
    {
        auto guard = store_.conn();
        EXPECT_EQ(subs::get(*guard, one)->value().etag, "\"v2\"");
    }

    // A second subscription serving A2 and a node of its own.
    feed_.set(
        "/two",
        lines({ss_link("Other name", "10.0.0.1", 8388, "ignored"), ss_link("E", "10.0.0.5", 8388, "pe")}),
        "\"w1\"");
    auto second = create_with(env_, server_.url("/two"), std::nullopt, fetch_);
    ASSERT_TRUE(second.ok());
    const std::string two = (*second)["id"];
    EXPECT_EQ(pool().size(), 4u);
    EXPECT_EQ(secret(pool().at("A2").password_ref), "p:@#%a");  // the first subscription's password holds

    // Deleting the first keeps the shared node and removes the others with their passwords.
    const auto refs = pool();
    auto gone = remove(env_, one);
    ASSERT_TRUE(gone.ok());
    EXPECT_EQ((*gone)["removed_nodes"], 2);
    EXPECT_EQ((*gone)["kept_nodes"], 1);
    nodes = pool();
    EXPECT_EQ(nodes.size(), 2u);
    EXPECT_TRUE(nodes.count("A2"));
    EXPECT_FALSE(secret(refs.at("C").password_ref).has_value());
    EXPECT_FALSE(secret(refs.at("D").password_ref).has_value());
    EXPECT_TRUE(secret(refs.at("A2").password_ref).has_value());
    EXPECT_FALSE(secret("subscription:" + one + ":url").has_value());

    ASSERT_TRUE(remove(env_, two).ok());
    EXPECT_TRUE(pool().empty());
    EXPECT_FALSE(secret(refs.at("A2").password_ref).has_value());
    EXPECT_FALSE(secret("subscription:" + two + ":url").has_value());
    {
        auto guard = store_.conn();
        EXPECT_TRUE(subs::list(*guard)->empty());
    }
}

TEST_F(LifecycleTest, RealFetcherFailuresBecomeOutcomes) {
    feed_.set("/one", ss_link("A", "10.0.0.1", 8388, "pa"), "\"v1\"");
    auto made = create_with(env_, server_.url("/one"), std::nullopt, fetch_);
    ASSERT_TRUE(made.ok());
    const std::string id = (*made)["id"];
    // 404 from upstream: recorded as offline / fetch_failed; the node stays.
    auto missing = create_with(env_, server_.url("/nowhere"), std::nullopt, fetch_);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code, "UPSTREAM_ERROR");
    ASSERT_TRUE(secrets_.set("subscription:" + id + ":url", server_.url("/nowhere")).ok());
    auto failed = refresh_with_trigger(env_, id, "manual", fetch_);
    ASSERT_TRUE(failed.ok());
    EXPECT_EQ((*failed)["state"], "offline");
    EXPECT_EQ((*failed)["reason"], "fetch_failed");
    EXPECT_EQ(pool().size(), 1u);
}

// A list whose entries were all passed over for the one reason names it, as a word the window words: adding
// it is refused with that word, and a refresh answers it and keeps the nodes the subscription had.
TEST_F(LifecycleTest, ABodySkippedForOneReasonNamesItOnAddAndOnRefresh) {
    feed_.set("/one", ss_link("A", "10.0.0.1", 8388, "pa"), "\"v1\"");
    auto made = create_with(env_, server_.url("/one"), std::nullopt, fetch_);
    ASSERT_TRUE(made.ok()) << made.error().to_value().dump();
    const std::string id = (*made)["id"];
    const auto before = pool();
    const struct {
        const char* name;
        std::string body;
        const char* reason;
        const char* skip_reason;
    } cases[] = {
        {"flow-style entries",
         "proxies:\n"
         "  - {name: F1, type: ss, server: 10.0.0.8, port: 8388, cipher: aes-128-gcm, password: x}\n"
         "  - {name: F2, type: ss, server: 10.0.0.9, port: 8388, cipher: aes-128-gcm, password: y}\n",
         "not_subscription", "flow_style"},
        {"a link with a plugin", "ss://aes-128-gcm:pw@10.0.0.8:8388?plugin=obfs-local%3Bobfs%3Dhttp#P\n",
         "not_node_text", "plugin"},
    };
    int round = 0;
    for (const auto& c : cases) {
        const std::string etag = "\"bad" + std::to_string(++round) + "\"";
        feed_.set("/bad", c.body, etag);
        auto refused = create_with(env_, server_.url("/bad"), std::nullopt, fetch_);
        ASSERT_FALSE(refused.ok()) << c.name;
        EXPECT_EQ(refused.error().code, "INVALID_ARGUMENT") << c.name;
        EXPECT_EQ(refused.error().details,
                  (nlohmann::json{{"reason", c.reason}, {"skip_reason", c.skip_reason}}))
            << c.name;

        feed_.set("/one", c.body, etag);
        auto refreshed = refresh_with_trigger(env_, id, "manual", fetch_);
        ASSERT_TRUE(refreshed.ok()) << c.name << refreshed.error().to_value().dump();
        EXPECT_EQ(*refreshed, outcome_json("invalid", 1, 0, 0, 0, false, std::nullopt, std::string(c.reason),
                                           std::string(c.skip_reason)))
            << c.name;
        EXPECT_TRUE(pool() == before) << c.name;
        EXPECT_EQ(secret(before.at("A").password_ref), "pa") << c.name;
    }
    auto guard = store_.conn();
    EXPECT_EQ(subs::list(*guard)->size(), 1u);
}

// Without a test policy the production fetcher refuses loopback addresses before connecting.
TEST_F(LifecycleTest, ProductionFetcherRefusesLoopback) {
    feed_.set("/one", ss_link("A", "10.0.0.1", 8388, "pa"), "\"v1\"");
    auto made = create(env_, server_.url("/one"), std::nullopt);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().code, "UPSTREAM_ERROR");
    EXPECT_EQ(server_.request_count(), 0u);
    EXPECT_TRUE(pool().empty());
}

// How a test server answers a subscription's fetch: the whole list, or a list cut after its first bytes.
struct CuttingServer {
    std::function<void(const std::string& list)> whole;
    std::function<void(const std::string& list, std::size_t sent)> cut;
    std::function<std::size_t()> requests;
};

// The public fetcher trusting `ca`, allowed to reach `address` only.
Fetch fetcher_to(const testing::TestCa& ca, std::string address) {
    public_http::FetchOptions options;
    options.ca_file = ca.ca_file().string();
    options.address_allowed = [address = std::move(address)](std::string_view ip) { return ip == address; };
    return community_nodes::public_fetch(options);
}

// A subscription of three nodes made from `server`'s whole list through `fetch`, one of them renamed by the
// user; a refresh whose list is cut after its first node is a failed read, and every node stays, the rename
// too; the same short list ended properly is a list of one node.
void expect_a_cut_list_to_delete_nothing(const Fetch& fetch, const CuttingServer& server) {
    testing::TempDir dir;
    auto store = store::Store::open_file(dir.path());
    ASSERT_TRUE(store) << store.error().display();
    auto secrets_store =
        secrets::SecretsStore::with_machine_id(dir.path() / "secrets.enc", "cut-test-machine");
    ASSERT_TRUE(secrets_store) << secrets_store.error().message();
    community_nodes::StoreSecrets secrets(**secrets_store);
    RecordingEvents events;
    const Env env{&*store, &secrets, &events};
    auto pool = [&] {
        auto guard = store->conn();
        std::map<std::string, std::string> by_id;
        const auto listed = cfg::list_pool_nodes(*guard).value();
        for (const auto& n : listed)
            by_id[n.id] = n.name;
        return by_id;
    };

    const std::string first = ss_link("A", "10.0.0.1", 8388, "pa") + "\n";
    const std::string full =
        first + ss_link("B", "10.0.0.2", 8388, "pb") + "\n" + ss_link("C", "10.0.0.3", 8388, "pc") + "\n";
    server.whole(full);
    auto made = create_with(env, "https://sub.example/list", std::string("cut"), fetch);
    ASSERT_TRUE(made.ok()) << made.error().to_value().dump();
    const std::string id = (*made)["id"];
    ASSERT_EQ((*made)["node_count"], 3);
    const std::string renamed = pool().begin()->first;
    {
        auto guard = store->conn();
        ASSERT_TRUE(cfg::rename_node(*guard, renamed, "my own name").ok());
    }
    const auto before = pool();

    server.cut(full, first.size());
    auto cut = refresh_with_trigger(env, id, "manual", fetch);
    ASSERT_TRUE(cut.ok()) << cut.error().to_value().dump();
    EXPECT_EQ(*cut, outcome_json("offline", 3, 0, 0, 0, false, std::nullopt, std::string("fetch_failed")));
    EXPECT_EQ(pool(), before);
    EXPECT_EQ(pool().at(renamed), "my own name");
    {
        auto guard = store->conn();
        const auto row = subs::get(*guard, id)->value();
        EXPECT_EQ(row.last_result, "offline");
        EXPECT_EQ(row.last_reason, "fetch_failed");
    }
    EXPECT_EQ(server.requests(), 2u);

    server.whole(first);
    auto shorter = refresh_with_trigger(env, id, "manual", fetch);
    ASSERT_TRUE(shorter.ok());
    EXPECT_EQ((*shorter)["state"], "updated");
    EXPECT_EQ((*shorter)["removed"], 2);
}

// A subscription served over HTTPS from a documentation address of a private network, by a server whose
// answers carry no length and no chunking: their end is the connection's close, and a cut is the TCP
// connection closed without TLS's close_notify. Then by a server that offers HTTP/2 and, in it, resets the
// stream with NO_ERROR after the first node: over HTTP/2 that reads as the end of the body, so the fetcher
// speaks HTTP/1.1 to it, where the end is told from the cut.
TEST(SubscriptionCut, ACutBodyFailsTheRefreshAndDeletesNothing) {
    if (!testing::inside_private_network()) {
        testing::run_inside_private_network();
        return;
    }
    testing::add_loopback_address_inside("203.0.113.10", {"sub.example"});
    testing::TestCa ca({"sub.example"});
    {
        testing::RawTlsServer server(ca, "203.0.113.10", 443);
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n";
        expect_a_cut_list_to_delete_nothing(
            fetcher_to(ca, "203.0.113.10"),
            {[&](const std::string& list) {
                 server.answer(head + list, testing::RawTlsServer::End::close_notify);
             },
             [&](const std::string& list, std::size_t sent) {
                 server.answer(head + list.substr(0, sent), testing::RawTlsServer::End::cut);
             },
             [&] { return server.requests(); }});
    }
    testing::Http2TlsServer server(ca, "203.0.113.10", 443);
    using End = testing::Http2TlsServer::End;
    const std::vector<std::pair<std::string, std::string>> headers{{"content-type", "text/plain"}};
    expect_a_cut_list_to_delete_nothing(fetcher_to(ca, "203.0.113.10"),
                                        {[&](const std::string& list) {
                                             server.answer({200, headers, list, End::whole, 0, 0});
                                         },
                                         [&](const std::string& list, std::size_t sent) {
                                             server.answer({200, headers, list, End::reset, sent, 0});
                                         },
                                         [&] { return server.requests(); }});
    EXPECT_EQ(server.protocols(), std::vector<std::string>(3, "http/1.1"));
}

// The whole list under a Content-Length that is not one number, whose first number is the length of the
// first node's line: curl ends the body there, which reads as a list of one node. The refresh fails and
// every node stays, as under a cut.
TEST(SubscriptionCut, ALengthThatIsNotOneNumberFailsTheRefreshAndDeletesNothing) {
    testing::TestCa ca({"127.0.0.1"});
    const std::vector<std::string> lengths = {"Content-Length: {short}abc\r\n",
                                              "Content-Length: {short}, {whole}\r\n",
                                              "Content-Length: {whole}\r\nContent-Length: {short}\r\n"};
    for (const auto& length : lengths) {
        SCOPED_TRACE(length);
        testing::RawTlsServer server(ca);
        const auto answer = [&](const std::string& head_lines, const std::string& list) {
            server.answer("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + head_lines + "\r\n" + list,
                          testing::RawTlsServer::End::close_notify);
        };
        // The subscription's address, as the user gave it, is the server's.
        const Fetch fetch = [inner = fetcher_to(ca, "127.0.0.1"), url = server.base_url() + "/list"](
                                const std::string&, const std::optional<std::string>& etag) {
            return inner(url, etag);
        };
        expect_a_cut_list_to_delete_nothing(
            fetch, {[&](const std::string& list) {
                        answer(fmt::format("Content-Length: {}\r\n", list.size()), list);
                    },
                    [&](const std::string& list, std::size_t sent) {
                        answer(fmt::format(fmt::runtime(length), fmt::arg("short", sent),
                                           fmt::arg("whole", list.size())),
                               list);
                    },
                    [&] { return server.requests(); }});
    }
}

}  // namespace
}  // namespace tolm::subscriptions
