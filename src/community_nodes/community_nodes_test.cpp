/*
 * Checks consent, the node write, the refresh and the revoke against a real store in a temporary
 * directory, with in-memory passwords, recorded events and scripted downloads around it. The
 * fixture's Env points at its own store, secrets and events, so a test can alter any of them and
 * the next call sees the change. Lists go in through sync_nodes directly or through a refresh, and
 * the tests then read back rows, passwords, events and the outcome. Two tests use the public
 * fetcher against a local TLS server instead, because what they check is how a badly ended or
 * badly framed body is taken.
 */
#include "src/community_nodes/community_nodes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/guard.hpp"
#include "base/hash.hpp"
#include "src/community_nodes/real_seams.hpp"
#include "src/community_nodes/seams_test_support.hpp"
#include "src/nodes/keys.hpp"
#include "src/store/configs.hpp"
#include "src/store/db.hpp"
#include "src/store/settings.hpp"
#include "testing/http2_server.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_home.hpp"
#include "testing/test_ca.hpp"

namespace tolm::community_nodes {
namespace {

using test::MemorySecrets;
using test::RecordingEvents;
using test::ScriptFetch;
namespace cfg = store::configs;
namespace settings = store::settings;

// A node as the tests write it. The cipher is not a field: singbox, parsed and id_of each fill in
// aes-256-gcm, and they must agree, or an id worked out here would not match the stored row.
struct N {
    std::string name, server;
    int port;
    std::string password;
};

// Builds the body of a downloaded list, for tests that go through refresh and so through the
// parser.
std::string singbox(std::initializer_list<N> nodes) {
    nlohmann::json outbounds = nlohmann::json::array();
    for (const auto& n : nodes)
        outbounds.push_back({{"type", "shadowsocks"},
                             {"tag", n.name},
                             {"server", n.server},
                             {"server_port", n.port},
                             {"method", "aes-256-gcm"},
                             {"password", n.password}});
    // An entry that is no proxy server and must not be counted: singbox({A, B}) holds three
    // outbounds, yet the refresh is expected to report a node_count of 2.
    outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});
    return nlohmann::json{{"outbounds", outbounds}}.dump();
}

// The same nodes as the parser would hand them over, for tests that call sync_nodes without a
// download.
std::vector<nodes::ParsedNode> parsed(std::initializer_list<N> nodes) {
    std::vector<nodes::ParsedNode> out;
    for (const auto& n : nodes)
        out.push_back({n.name, n.server, static_cast<std::uint16_t>(n.port), "aes-256-gcm", n.password});
    return out;
}

// The id a community node gets in the store. It is worked out from server, port, cipher and
// password, so a renamed node keeps its id while a changed password gives another one. The
// password is filed under "node:" plus this id.
std::string id_of(const N& n) {
    return nodes::node_id(
        "community", source_key(n.server, static_cast<std::uint16_t>(n.port), "aes-256-gcm", n.password));
}

// Three nodes that differ in server and password, so their ids differ too.
const N A{"A", "1.1.1.1", 443, "pa"};
const N B{"B", "2.2.2.2", 443, "pb"};
const N C{"C", "3.3.3.3", 443, "pc"};

// The nodes as share links, one a line.
std::string share_links(std::initializer_list<N> nodes) {
    // Each link ends in a newline, the last one too, so list.find('\n') + 1 is the exact length of
    // the first node's line. The tests that cut a body short rely on that.
    std::string out;
    for (const N& n : nodes)
        out += test::ss_link(n.name, n.server, static_cast<std::uint16_t>(n.port), n.password) + "\n";
    return out;
}

// The public fetcher trusting `ca` and reaching 127.0.0.1 only, each request going to `url`.
Fetch loopback_fetch(const testing::TestCa& ca, std::string url) {
    // Only the CA file and the address check are set; the other options keep their defaults.
    public_http::FetchOptions options;
    options.ca_file = ca.ca_file().string();
    options.address_allowed = [](std::string_view ip) { return ip == "127.0.0.1"; };
    // The URL that refresh passes in is dropped for the test server's, while the tag is handed on.
    // The lambda owns both the inner fetcher and the URL, since it is used after this function has
    // returned.
    return [inner = public_fetch(options), url = std::move(url)](
               const std::string&, const std::optional<std::string>& etag) { return inner(url, etag); };
}

// Googletest builds a new fixture for each test, so no rows, passwords or events carry over from
// one test to the next.
class CommunityTest : public ::testing::Test {
  protected:
    // open() reads dir_, which therefore has to be declared before store_. env_ keeps the
    // addresses of the other members, so it is valid only as long as this fixture.
    CommunityTest() : store_(open()), env_{&store_, &secrets_, &events_} {}

    // Throws on failure because the ASSERT macros work only in functions that return void, and
    // this one runs inside the constructor.
    store::Store open() {
        auto s = store::Store::open_file(dir_.path());
        if (!s)
            throw std::runtime_error(s.error().display());
        return std::move(*s);
    }
    // The guard lives for this call alone, so the connection is free again when the code under
    // test asks for it. A failed ASSERT here leaves this helper but does not stop the calling
    // test.
    void set(std::string_view key, std::string_view value) {
        auto guard = store_.conn();
        ASSERT_TRUE(settings::set(*guard, key, value).ok());
    }
    // An absent key comes back as an empty optional, while a read error makes value() fail the
    // test.
    std::optional<std::string> setting(std::string_view key) {
        auto guard = store_.conn();
        return settings::get(*guard, key).value();
    }
    // The community rows as stored. Tests keep a copy as `before` and compare it later to show
    // that a failed step changed nothing.
    std::vector<cfg::Node> community() {
        auto guard = store_.conn();
        return cfg::list_nodes_by_source(*guard, "community").value();
    }
    // Reads the global profile afresh on each call, so a repair of its current node shows up at
    // once.
    cfg::Config global() {
        auto guard = store_.conn();
        return cfg::ensure_global(*guard).value().config;
    }
    // Picks the global profile's current node, as a user would, so that removing that node calls
    // for a repair.
    void set_current(const std::string& node_id) {
        auto guard = store_.conn();
        cfg::ConfigPatch patch;
        patch.current_node_id = std::optional<std::string>(node_id);
        ASSERT_TRUE(cfg::update(*guard, cfg::ensure_global(*guard).value().config.id, patch).ok());
    }
    // A manual node first in the global profile.
    std::string add_manual_first() {
        // The source "manual" keeps this node out of community() and out of reach of a sync or a
        // revoke, which makes it available as a replacement.
        const auto id = nodes::node_id("manual", "m");
        auto guard = store_.conn();
        EXPECT_TRUE(
            cfg::upsert_node(*guard, {id, "Manual", "9.9.9.9", 1, "aes-256-gcm", "node:" + id, "manual", "m"})
                .ok());
        const auto g = cfg::ensure_global(*guard)->config.id;
        // The manual id leads and the profile's present nodes follow in their old order. The
        // repair tests depend on this: they expect "Manual" as the replacement.
        std::vector<std::string> order{id};
        const auto listed = cfg::list_nodes(*guard, g).value();
        for (const auto& n : listed)
            order.push_back(n.id);
        EXPECT_TRUE(cfg::replace_nodes(*guard, g, order).ok());
        return id;
    }

    // Declared first and so destroyed last, after the store that was opened in it.
    testing::TempDir dir_;
    store::Store store_;
    MemorySecrets secrets_;
    RecordingEvents events_;
    // Tests that need a different set of parts copy this and change the copy.
    Env env_;
};

// ---- Consent, record, identity ----

TEST_F(CommunityTest, ConsentValues) {
    {
        // With no consent row at all the answer is no.
        auto guard = store_.conn();
        EXPECT_FALSE(consent(*guard));
    }
    // Surrounding white space is ignored, and what is left must be exactly "1". Words such as
    // "true" and other numbers do not count as consent.
    struct Case {
        const char* value;
        bool consented;
    } cases[] = {{"1", true},    {" 1 ", true}, {"1\n", true}, {"true", false},
                 {"yes", false}, {"2", false},  {"", false},   {"0", false}};
    for (const auto& c : cases) {
        set(settings::COMMUNITY_NODES_CONSENT, c.value);
        // Taken after set() has returned, because set() takes the connection itself.
        auto guard = store_.conn();
        EXPECT_EQ(consent(*guard), c.consented) << '"' << c.value << '"';
    }
}

TEST(CommunityPure, MetaRecordReadAndWrite) {
    // The tag is kept with its own quotes, as the HTTP header carries it, which is why they appear
    // escaped in the JSON below.
    const CacheMeta meta{std::string("\"e\""), 5, 3, std::string("ab")};
    // Pins the text byte for byte, key order included. The order is not the alphabetical one that
    // nlohmann::json gives by default.
    EXPECT_EQ(meta_text(meta), R"({"etag":"\"e\"","checked_at":5,"node_count":3,"content_sha256":"ab"})");
    EXPECT_EQ(parse_meta(meta_text(meta)), meta);
    // Missing etag and hash fields read as empty, and an unknown key is passed over.
    EXPECT_EQ(parse_meta(R"({"checked_at":7,"node_count":2,"extra":true})"),
              (CacheMeta{std::nullopt, 7, 2, std::nullopt}));
    // Three kinds of bad record, each read as no record: text that is not JSON, a field of the
    // wrong type, and JSON that is not an object.
    EXPECT_FALSE(parse_meta("not json").has_value());
    EXPECT_FALSE(parse_meta(R"({"checked_at":"soon"})").has_value());
    EXPECT_FALSE(parse_meta("[1]").has_value());
}

TEST(CommunityPure, SourceKeyIncludesPasswordButNotName) {
    // The parts are joined with the byte 0x1f. The literal is split after the first one because a
    // hex escape takes in every hex digit that follows: "\x1f80" would be read as one escape and
    // not as 0x1f and "80".
    EXPECT_EQ(source_key("h", 80, "m", "p"), base::sha256_hex(std::string("h\x1f"
                                                                          "80\x1fm\x1fp")));
    // A changed password makes a new source, so a sync replaces the node instead of updating it.
    EXPECT_NE(source_key("h", 80, "m", "p"), source_key("h", 80, "m", "q"));
}

TEST_F(CommunityTest, StatusReportsConsentCountAndCheckTime) {
    set(settings::COMMUNITY_NODES_CONSENT, "1");
    // With no record stored, the check time is null and the count is 0.
    EXPECT_EQ(status(store_), (nlohmann::json{{"checked_at", nullptr},
                                              {"consented", true},
                                              {"node_count", 0},
                                              {"source", COMMUNITY_LIST_URL}}));
    set(settings::COMMUNITY_NODES_CACHE,
        R"({"etag":null,"checked_at":0,"node_count":0,"content_sha256":null})");
    // A stored time of 0 means never checked and must not be shown as a date in 1970.
    EXPECT_TRUE(status(store_)["checked_at"].is_null());
    set(settings::COMMUNITY_NODES_CACHE, R"({"checked_at":1714552200000})");
    // The record holds milliseconds: 1714552200000 is 1714552200 seconds, or 08:30 UTC on that
    // day. The record here has no node_count and is still accepted.
    EXPECT_EQ(status(store_)["checked_at"], "2024-05-01T08:30:00Z");
}

// ---- The write ----

TEST_F(CommunityTest, SyncInsertsOnceAndRemovesWhatTheListDropped) {
    set(settings::COMMUNITY_NODES_CONSENT, "1");
    // Differs from A in name only, so it has A's id and is a duplicate.
    const N a_again{"A-again", "1.1.1.1", 443, "pa"};
    // Three nodes go in and two rows come out; the first name seen for an id is the one kept.
    auto first = sync_nodes(env_, parsed({A, a_again, B}), false);
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(first->inserted, 2);
    EXPECT_EQ(first->inserted_ids, (std::vector<std::string>{id_of(A), id_of(B)}));
    ASSERT_EQ(community().size(), 2u);
    EXPECT_EQ(community()[0].name, "A");
    EXPECT_EQ(secrets_.value("node:" + id_of(A)), "pa");
    // Both passwords went to the secret store in one batch.
    EXPECT_EQ(secrets_.set_calls, 1);

    // B's password changed: a new node replaces it.
    const N b2{"B", "2.2.2.2", 443, "pb2"};
    // A is already stored and is not counted again. The new password gives b2 an id of its own, so
    // the result is one insert and one removal, not an update.
    auto second = sync_nodes(env_, parsed({A, b2}), false);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->inserted, 1);
    EXPECT_EQ(second->removed, 1);
    // The password goes along with the row it belonged to.
    EXPECT_FALSE(secrets_.has("node:" + id_of(B)));
    EXPECT_TRUE(secrets_.has("node:" + id_of(b2)));

    // Force rewrites every password without counting inserts.
    secrets_.values.erase("node:" + id_of(A));
    // Both rows exist, so nothing is inserted, yet the password erased above has to come back. A
    // refresh relies on this when it finds a password missing.
    auto forced = sync_nodes(env_, parsed({A, b2}), true);
    ASSERT_TRUE(forced.ok());
    EXPECT_EQ(forced->inserted, 0);
    EXPECT_EQ(secrets_.value("node:" + id_of(A)), "pa");
}

TEST_F(CommunityTest, SyncRepairsOnlyTheGlobalProfilesCurrentNode) {
    set(settings::COMMUNITY_NODES_CONSENT, "1");
    // Stores both nodes first, so that the next sync can drop B while it is in use.
    ASSERT_TRUE(sync_nodes(env_, parsed({A, B}), false).ok());
    const auto manual = add_manual_first();
    set_current(id_of(B));
    // A second profile whose current node is B too.
    std::string other;
    {
        auto guard = store_.conn();
        auto made = cfg::create(
            *guard, {"cfg_other", "Other", "system_proxy", "proxy_all",
                     nlohmann::json::parse(cfg::DEFAULT_DNS_JSON), nlohmann::json::array(), 7891});
        ASSERT_TRUE(made.ok()) << made.error().display();
        other = made->id;
        // The node is attached to the profile before it is made its current one.
        ASSERT_TRUE(cfg::attach_node(*guard, other, id_of(B)).ok());
        cfg::ConfigPatch patch;
        patch.current_node_id = std::optional<std::string>(id_of(B));
        ASSERT_TRUE(cfg::update(*guard, other, patch).ok());
    }
    // B is no longer in the list, so its row goes while two profiles still point at it.
    auto applied = sync_nodes(env_, parsed({A}), false);
    ASSERT_TRUE(applied.ok());
    EXPECT_EQ(applied->removed_node_name, "B");
    EXPECT_EQ(applied->replacement_node_name, "Manual");
    // Only the global profile is reported as changed, although the other one pointed at B too.
    EXPECT_EQ(applied->changed_config_ids, std::vector<std::string>{global().id});
    EXPECT_EQ(global().current_node_id, manual);
    // Taken after the last call of global(), which takes the connection itself.
    auto guard = store_.conn();
    // The second profile ends with no current node: it is not moved to another one.
    EXPECT_FALSE(cfg::get(*guard, other)->value().current_node_id.has_value());
}

TEST_F(CommunityTest, SyncFailuresLeaveRowsAndDropNewPasswords) {
    set(settings::COMMUNITY_NODES_CONSENT, "1");
    ASSERT_TRUE(sync_nodes(env_, parsed({A}), false).ok());
    const auto before = community();

    // A password of two spaces counts as empty.
    const N blank{"Blank", "4.4.4.4", 443, "  "};
    // B comes first and is valid by itself, so the checks below show that one bad entry refuses
    // the whole batch and that nothing of B stays behind.
    auto refused = sync_nodes(env_, parsed({B, blank}), false);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "保存公开节点凭据失败：凭据内容为空");
    EXPECT_EQ(community(), before);
    EXPECT_FALSE(secrets_.has("node:" + id_of(B)));

    // A copy, so that the fixture's own Env keeps its secrets for the steps that follow.
    Env without = env_;
    without.secrets = nullptr;
    auto missing = sync_nodes(without, parsed({B}), false);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "保存公开节点凭据失败：本地凭据存储不可用：凭据存储尚未初始化");

    set(settings::COMMUNITY_NODES_CONSENT, "0");
    // The write looks at consent itself and does not trust an earlier check. This covers a user
    // who revokes while a download is still running.
    auto revoked = sync_nodes(env_, parsed({B}), false);
    ASSERT_FALSE(revoked.ok());
    EXPECT_EQ(revoked.error(), CONSENT_REVOKED);
    EXPECT_EQ(community(), before);
    EXPECT_FALSE(secrets_.has("node:" + id_of(B)));
    // Cleaning up after a failed sync must take back only the passwords it brought in, not those
    // of nodes already stored.
    EXPECT_TRUE(secrets_.has("node:" + id_of(A)));
}

// ---- Refresh ----

TEST_F(CommunityTest, RefreshWithoutConsentSendsNothing) {
    ScriptFetch fetch;
    // An answer is ready, so a request would have succeeded; the empty request log therefore shows
    // that none was made.
    fetch.push_ok(singbox({A}));
    EXPECT_TRUE(std::holds_alternative<NotConsented>(refresh(env_, fetch.fn())));
    EXPECT_TRUE(fetch.requests.empty());
}

TEST_F(CommunityTest, RefreshCycle) {
    set(settings::COMMUNITY_NODES_CONSENT, "1");
    ScriptFetch fetch;
    // One script carries the whole cycle: first write, 304, same bytes under a new tag, then a
    // lost password. Each step starts from the record and rows that the step before left.
    fetch.push_ok(singbox({A, B}), "\"v1\"");
    auto first = refresh(env_, fetch.fn());
    ASSERT_TRUE(std::holds_alternative<Updated>(first)) << outcome_json(first).dump();
    EXPECT_EQ(outcome_json(first), (nlohmann::json{{"added", 2},
                                                   {"node_count", 2},
                                                   {"removed", 0},
                                                   {"removed_node_name", nullptr},
                                                   {"replacement_node_name", nullptr},
                                                   {"state", "updated"}}));
    // No record exists yet, so there is no tag to send.
    EXPECT_FALSE(fetch.requests[0].etag.has_value());
    EXPECT_EQ(fetch.requests[0].url, COMMUNITY_LIST_URL);
    ASSERT_EQ(events_.node_lists.size(), 1u);
    EXPECT_EQ(events_.node_lists[0].first, "community_refreshed");
    // Reads the record anew on each call and lets the connection go again, so it can be used
    // between refreshes.
    auto meta = [&] {
        auto guard = store_.conn();
        return load_meta(*guard).value();
    };
    EXPECT_EQ(meta().etag, "\"v1\"");
    EXPECT_EQ(meta().node_count, 2);

    // 304 with every password present: unchanged with the old count. Whether the passwords are there is
    // one read of the store, however many nodes there are.
    fetch.answers = {};
    fetch.push_304();
    // Counted as a difference, because the first refresh has already read the store.
    const int reads = secrets_.read_calls;
    EXPECT_EQ(outcome_json(refresh(env_, fetch.fn())),
              (nlohmann::json{{"node_count", 2}, {"state", "unchanged"}}));
    // The answers were reset but the request log was not, so index 1 is the second request.
    EXPECT_EQ(fetch.requests[1].etag, "\"v1\"");
    EXPECT_EQ(secrets_.read_calls - reads, 1);

    // Same bytes, another tag: unchanged by hash, the record keeps its old tag.
    fetch.answers = {};
    fetch.push_ok(singbox({A, B}), "\"v2\"");
    EXPECT_TRUE(std::holds_alternative<Unchanged>(refresh(env_, fetch.fn())));
    // The unchanged path renews the check time and count of the old record and leaves its tag
    // alone.
    EXPECT_EQ(meta().etag, "\"v1\"");

    // A password gone: no tag is sent, and the same bytes make a full write that restores it.
    secrets_.values.erase("node:" + id_of(A));
    events_.clear();
    fetch.answers = {};
    fetch.push_ok(singbox({A, B}), "\"v3\"");
    auto forced = refresh(env_, fetch.fn());
    // A tag could bring back a 304, which has no body to restore the password from.
    EXPECT_FALSE(fetch.requests.back().etag.has_value());
    ASSERT_TRUE(std::holds_alternative<Updated>(forced));
    // The rows were there all along; only the password was written again.
    EXPECT_EQ(std::get<Updated>(forced).added, 0);
    EXPECT_EQ(secrets_.value("node:" + id_of(A)), "pa");
    ASSERT_EQ(events_.node_lists.size(), 1u);
    EXPECT_TRUE(events_.node_lists[0].second.empty());  // sent even with no changed id
}

TEST_F(CommunityTest, NotModifiedWithoutCachedSetFetchesAgainWithoutTag) {
    set(settings::COMMUNITY_NODES_CONSENT, "1");
    set(settings::COMMUNITY_NODES_CACHE,
        R"({"etag":"\"v1\"","checked_at":5,"node_count":4,"content_sha256":"x"})");
    ScriptFetch fetch;
    // The stored record claims four nodes but there are no rows, so the set does not count as
    // cached. The first 304 then causes one more request, and the second 304 is accepted.
    fetch.push_304();
    fetch.push_304();
    auto outcome = refresh(env_, fetch.fn());
    // The count comes from the record, not from the empty table.
    EXPECT_EQ(outcome_json(outcome), (nlohmann::json{{"node_count", 4}, {"state", "unchanged"}}));
    ASSERT_EQ(fetch.requests.size(), 2u);
    // The record has a tag, but it is held back because nothing is cached.
    EXPECT_FALSE(fetch.requests[0].etag.has_value());
    EXPECT_FALSE(fetch.requests[1].etag.has_value());
}

TEST_F(CommunityTest, FailedRefreshKeepsTheExistingSet) {
    set(settings::COMMUNITY_NODES_CONSENT, "1");
    ScriptFetch fetch;
    fetch.push_ok(singbox({A}));
    ASSERT_TRUE(std::holds_alternative<Updated>(refresh(env_, fetch.fn())));
    const auto before = community();

    fetch.answers = {};
    // A failed download. The expected answer says cached is true because A's row and password are
    // still in place.
    fetch.push_error("连接失败（https://nodes.tolm.app:443）");
    EXPECT_EQ(outcome_json(refresh(env_, fetch.fn())),
              (nlohmann::json{{"cached", true},
                              {"message", "连接失败（https://nodes.tolm.app:443）"},
                              {"reason", "offline"},
                              {"state", "offline"}}));

    fetch.answers = {};
    // Valid JSON without a single node is refused as content, not taken as an order to remove
    // every node.
    fetch.push_ok("{\"outbounds\":[]}");
    auto invalid = refresh(env_, fetch.fn());
    ASSERT_TRUE(std::holds_alternative<Offline>(invalid));
    EXPECT_EQ(std::get<Offline>(invalid).reason, "invalid_content");

    // Reads still work, so the set counts as cached and the refresh gets as far as the write.
    secrets_.fail_writes = true;
    fetch.answers = {};
    fetch.push_ok(singbox({B}));
    auto local = refresh(env_, fetch.fn());
    ASSERT_TRUE(std::holds_alternative<Offline>(local));
    EXPECT_EQ(std::get<Offline>(local).reason, "local_write");
    // rfind with position 0 tests for a prefix; the rest of the message is the store's own error
    // text.
    EXPECT_EQ(std::get<Offline>(local).message.rfind("保存公开节点失败：", 0), 0u);
    EXPECT_EQ(community(), before);
}

// The public list from a server that offers HTTP/2 and, in it, resets the stream with NO_ERROR partway
// through the list: the fetcher speaks HTTP/1.1 to it, where that is a cut, and the set stays as it was.
TEST_F(CommunityTest, AListCutByAnHttp2StreamResetKeepsTheExistingSet) {
    set(settings::COMMUNITY_NODES_CONSENT, "1");
    // The fetcher uses this CA's file and the server's URL, so both objects have to live until the
    // last refresh.
    testing::TestCa ca;
    testing::Http2TlsServer server(ca);
    const Fetch fetch = loopback_fetch(ca, server.base_url() + "/list");
    const std::string list = share_links({A, B, C});
    using End = testing::Http2TlsServer::End;
    // The whole list is stored first, to give the cut something to damage.
    server.answer({200, {{"content-type", "text/plain"}}, list, End::whole, 0, 0});
    ASSERT_TRUE(std::holds_alternative<Updated>(refresh(env_, fetch)));
    const auto before = community();
    ASSERT_EQ(before.size(), 3u);

    // Cut after the first node's line: the text up to there reads as a list of one node.
    server.answer({200, {{"content-type", "text/plain"}}, list, End::reset, list.find('\n') + 1, 0});
    // Were the cut taken as a normal end, this would be a valid list of A alone, and the sync
    // would remove B and C.
    const auto cut = refresh(env_, fetch);
    ASSERT_TRUE(std::holds_alternative<Offline>(cut)) << outcome_json(cut).dump();
    EXPECT_EQ(community(), before);
    // One entry for each of the two refreshes, both speaking HTTP/1.1 although the server offers
    // HTTP/2.
    EXPECT_EQ(server.protocols(), std::vector<std::string>(2, "http/1.1"));
}

// The public list under a Content-Length that is not one number, whose first number ends the body after
// the first node's line (where curl would end it): a failed read, and the set stays as it was.
TEST_F(CommunityTest, AListUnderALengthThatIsNotOneNumberKeepsTheExistingSet) {
    set(settings::COMMUNITY_NODES_CONSENT, "1");
    testing::TestCa ca({"127.0.0.1"});
    testing::RawTlsServer server(ca);
    const Fetch fetch = loopback_fetch(ca, server.base_url() + "/list");
    const std::string list = share_links({A, B, C});
    // `lengths` brings its own line endings, so the "\r\n" added after it is the blank line that
    // closes the headers.
    const auto answer = [&](const std::string& lengths) {
        server.answer("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + lengths + "\r\n" + list,
                      testing::RawTlsServer::End::close_notify);
    };
    // The true length first, so that three nodes are stored.
    answer("Content-Length: " + std::to_string(list.size()) + "\r\n");
    ASSERT_TRUE(std::holds_alternative<Updated>(refresh(env_, fetch)));
    const auto before = community();
    ASSERT_EQ(before.size(), 3u);

    // The length of the first node's line. A body ended there would parse as a list of one node.
    const std::string first = std::to_string(list.find('\n') + 1);
    const std::string whole = std::to_string(list.size());
    // With a first line of 40 bytes in a list of 120, the cases are "40abc", "40, 120", and two
    // headers that say 120 and 40.
    for (const std::string& lengths :
         {"Content-Length: " + first + "abc\r\n", "Content-Length: " + first + ", " + whole + "\r\n",
          "Content-Length: " + whole + "\r\nContent-Length: " + first + "\r\n"}) {
        answer(lengths);
        const auto refused = refresh(env_, fetch);
        ASSERT_TRUE(std::holds_alternative<Offline>(refused)) << lengths << outcome_json(refused).dump();
        // The refusal counts as a failed download, so the parser never sees the body.
        EXPECT_EQ(std::get<Offline>(refused).reason, "offline") << lengths;
        EXPECT_EQ(community(), before) << lengths;
    }
}

TEST_F(CommunityTest, TryRefreshIsBusyWhileAnotherRuns) {
    std::unique_lock held(refresh_lock());
    ScriptFetch fetch;
    fetch.push_ok(singbox({A}));
    EXPECT_TRUE(std::holds_alternative<Busy>(refresh_try(env_, fetch.fn())));
    EXPECT_EQ(outcome_json(Busy{}), (nlohmann::json{{"state", "busy"}}));
    // Busy is decided before consent is looked at: this test gives no consent, yet the answer is
    // not NotConsented.
    EXPECT_TRUE(fetch.requests.empty());
}

TEST_F(CommunityTest, SecondRefreshWaitsAndSeesTheFirstOnesRecord) {
    set(settings::COMMUNITY_NODES_CONSENT, "1");
    // Guards entered, release and tags, which the test and the refresh threads share.
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool release = false;
    std::vector<std::optional<std::string>> tags;
    // The first call reports that it has begun and then waits to be released; any later call gets
    // a 304. The tags tell which call was which.
    Fetch fetch = [&](const std::string&,
                      const std::optional<std::string>& etag) -> base::Result<FetchResponse, std::string> {
        std::unique_lock lock(mu);
        tags.push_back(etag);
        if (tags.size() == 1) {
            entered = true;
            cv.notify_all();
            // The wait gives up mu, so the test can see `entered` and later set `release`.
            cv.wait(lock, [&] { return release; });
            return FetchResponse{200, singbox({A}), std::string("\"v1\"")};
        }
        return FetchResponse{304, "", std::nullopt};
    };
    // The flag is changed under mu, so the change cannot fall between the waiter's test of it and
    // its going to sleep.
    const auto let_go = [&] {
        {
            std::lock_guard lock(mu);
            release = true;
        }
        cv.notify_all();
    };
    // Declared before the threads, so it still exists when they are joined on the way out of a
    // failed test.
    Outcome second_outcome;
    std::jthread first, second;
    // The held download is let go whatever happens, before the refreshes are joined.
    const auto let_go_on_exit = base::make_scope_guard(let_go);
    first = std::jthread([&] { refresh(env_, fetch); });
    {
        std::unique_lock lock(mu);
        // The time limit turns a refresh that never reaches its download into a failure instead of
        // a hang.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }));
    }
    // The first refresh holds the lock while it downloads: the scheduler's try gives up at once.
    EXPECT_TRUE(std::holds_alternative<Busy>(refresh_try(env_, fetch)));
    // Whether this thread is already waiting for the lock or arrives after the first has finished,
    // it runs second and finds the first one's record.
    second = std::jthread([&] { second_outcome = refresh(env_, fetch); });
    let_go();
    // After both joins the tags and the second outcome can be read without mu.
    first.join();
    second.join();
    // Two downloads and not three: the refresh that was turned away as busy never called the
    // fetcher.
    ASSERT_EQ(tags.size(), 2u);
    // The record has to be read after the lock is taken; read earlier, it would have given no tag
    // here.
    EXPECT_EQ(tags[1], "\"v1\"");
    EXPECT_EQ(outcome_json(second_outcome), (nlohmann::json{{"node_count", 1}, {"state", "unchanged"}}));
}

// ---- Revoke ----

TEST_F(CommunityTest, RevokeWithoutNodesOnlyWritesConsent) {
    set(settings::COMMUNITY_NODES_CONSENT, "1");
    set(settings::COMMUNITY_NODES_CACHE, "{}");
    // The second round finds consent already withdrawn and no record, and must give the same
    // answer.
    for (int i = 0; i < 2; ++i) {
        auto done = revoke(env_);
        ASSERT_TRUE(done.ok());
        EXPECT_EQ(*done,
                  (nlohmann::json{
                      {"removed", 0}, {"removed_node_name", nullptr}, {"replacement_node_name", nullptr}}));
    }
    EXPECT_EQ(setting(settings::COMMUNITY_NODES_CONSENT), "0");
    EXPECT_FALSE(setting(settings::COMMUNITY_NODES_CACHE).has_value());
    // No row or profile changed, so listeners are told nothing.
    EXPECT_TRUE(events_.node_lists.empty());
    EXPECT_TRUE(events_.configs.empty());
}

TEST_F(CommunityTest, RevokeRemovesNodesPasswordsAndRepairsCurrent) {
    set(settings::COMMUNITY_NODES_CONSENT, "1");
    ScriptFetch fetch;
    fetch.push_ok(singbox({A, B, C}));
    ASSERT_TRUE(std::holds_alternative<Updated>(refresh(env_, fetch.fn())));
    add_manual_first();
    set_current(id_of(B));
    // Drops the events of the refresh above, so that the counts below are the revoke's alone.
    events_.clear();
    auto done = revoke(env_);
    ASSERT_TRUE(done.ok());
    // B is named because it was the current node; A and C appear only in the count.
    EXPECT_EQ(*done, (nlohmann::json{
                         {"removed", 3}, {"removed_node_name", "B"}, {"replacement_node_name", "Manual"}}));
    EXPECT_TRUE(community().empty());
    for (const auto& n : {A, B, C})
        EXPECT_FALSE(secrets_.has("node:" + id_of(n)));
    // One event, for the global profile whose current node moved to Manual.
    EXPECT_EQ(events_.configs.size(), 1u);
    ASSERT_EQ(events_.node_lists.size(), 1u);
    EXPECT_EQ(events_.node_lists[0].first, "community_revoked");
    // The event carries the ids of all the removed nodes.
    EXPECT_EQ(events_.node_lists[0].second.size(), 3u);
    EXPECT_EQ(setting(settings::COMMUNITY_NODES_CONSENT), "0");
    // Every later refresh is refused until consent comes back.
    EXPECT_TRUE(std::holds_alternative<NotConsented>(refresh(env_, fetch.fn())));
}

TEST_F(CommunityTest, RevokeOfOnlyCommunityNodesClearsCurrent) {
    set(settings::COMMUNITY_NODES_CONSENT, "1");
    ASSERT_TRUE(sync_nodes(env_, parsed({A}), false).ok());
    // The only node is also the current one, so nothing is left to take its place.
    set_current(id_of(A));
    auto done = revoke(env_);
    ASSERT_TRUE(done.ok());
    // The removed node is still named even though the replacement is null.
    EXPECT_EQ((*done)["removed_node_name"], "A");
    EXPECT_TRUE((*done)["replacement_node_name"].is_null());
    EXPECT_FALSE(global().current_node_id.has_value());
}

}  // namespace
}  // namespace tolm::community_nodes
