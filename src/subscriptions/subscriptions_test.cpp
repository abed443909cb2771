/*
 * Drives the subscription operations against a real store opened in a temporary directory, with
 * in-memory secrets, recorded events and scripted fetch answers in place of the network. The pure
 * pieces (error object, time text, address checks, in-flight guard, body parsing) are tested first
 * without a store. The remaining tests run through a fixture: they create a subscription from a
 * scripted body, usually change something and refresh or delete, then compare the answer with the
 * stored row, the node pool, the secrets and the events. Store reads go through helpers or inner
 * blocks that let go of the store lock early, because the operations under test take that lock
 * themselves.
 */
#include "src/subscriptions/subscriptions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "src/community_nodes/seams_test_support.hpp"
#include "src/nodes/keys.hpp"
#include "src/store/configs.hpp"
#include "src/store/db.hpp"
#include "testing/temp_home.hpp"

namespace tolm::subscriptions {
namespace {

using community_nodes::test::MemorySecrets;
using community_nodes::test::RecordingEvents;
using community_nodes::test::ScriptFetch;
using community_nodes::test::ss_link;
namespace cfg = store::configs;
namespace subs = store::subscriptions;

// The address most tests subscribe to. Its host, sub.example.com, doubles as the expected fallback
// name, and its query part makes a leak of the full address into a view detectable.
constexpr const char* URL = "https://sub.example.com/list?token=1";

// Puts each link on its own line, closed by a newline, as a subscription server would send a plain
// list.
std::string body(std::initializer_list<std::string> links) {
    std::string out;
    for (const auto& l : links)
        out += l + "\n";
    return out;
}

// A fresh instance is built for each test, so each one starts with an empty store, no secrets and
// no recorded events.
class SubsTest : public ::testing::Test {
  protected:
    // open() runs while the object is still being built and reads dir_, which works only because
    // dir_ is declared before store_. Moving store_ above dir_ would use a directory that is not
    // constructed yet.
    SubsTest() : store_(open()), env_{&store_, &secrets_, &events_} {}

    // Throws rather than asserts, since the fatal gtest macros return without a value and cannot
    // be used in a function that has to return a store.
    store::Store open() {
        auto s = store::Store::open_file(dir_.path());
        if (!s)
            throw std::runtime_error(s.error().display());
        return std::move(*s);
    }

    // Creates a subscription through one scripted answer and returns its id. A failed creation is
    // reported as a non-fatal failure and gives "", so the calling test runs on with an empty id.
    std::string create(const std::string& text, std::optional<std::string> etag = std::nullopt,
                       std::optional<std::string> name = std::nullopt) {
        ScriptFetch fetch;
        fetch.push_ok(text, std::move(etag));
        auto made = create_with(env_, URL, name, fetch.fn());
        EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().to_value().dump());
        return made.ok() ? (*made)["id"].get<std::string>() : "";
    }

    // Refreshes with one scripted answer and returns the outcome object, or a JSON null after a
    // reported failure. Trigger is "manual"; tests that need the request or an error result call
    // refresh_with_trigger directly.
    nlohmann::json refresh_body(const std::string& id, const std::string& text,
                                std::optional<std::string> etag = std::nullopt) {
        ScriptFetch fetch;
        fetch.push_ok(text, std::move(etag));
        auto done = refresh_with_trigger(env_, id, "manual", fetch.fn());
        EXPECT_TRUE(done.ok());
        return done.ok() ? *done : nlohmann::json();
    }

    // The id must exist, as both the result and the optional row are unwrapped unchecked. The lock
    // is dropped on return, so the copy can be compared with a row read after a later operation.
    subs::Subscription row(const std::string& id) {
        auto guard = store_.conn();
        return subs::get(*guard, id).value().value();
    }
    std::vector<cfg::Node> pool() {
        auto guard = store_.conn();
        return cfg::list_pool_nodes(*guard).value();
    }
    // Goes through ensure_global, so a test that must prove no profile was created cannot use this
    // helper.
    cfg::Config global() {
        auto guard = store_.conn();
        return cfg::ensure_global(*guard).value().config;
    }
    std::vector<std::string> global_node_names() {
        auto guard = store_.conn();
        std::vector<std::string> names;
        const auto listed = cfg::list_nodes(*guard, cfg::ensure_global(*guard).value().config.id).value();
        for (const auto& n : listed)
            names.push_back(n.name);
        return names;
    }
    // Searches a snapshot of the pool by display name and throws when there is no match. Tests use
    // this as an existence check through EXPECT_NO_THROW.
    cfg::Node node_named(const std::string& name) {
        for (const auto& n : pool())
            if (n.name == name)
                return n;
        throw std::runtime_error("no node " + name);
    }
    // The assertion leaves only this helper when it fails; the calling test carries on, with the
    // failure recorded.
    void set_current(const std::string& node_id) {
        auto guard = store_.conn();
        cfg::ConfigPatch patch;
        patch.current_node_id = std::optional<std::string>(node_id);
        ASSERT_TRUE(cfg::update(*guard, cfg::ensure_global(*guard).value().config.id, patch).ok());
    }

    // Declaration order is construction order: the directory must exist before the store opens in
    // it, and it is destroyed after the store has closed.
    testing::TempDir dir_;
    store::Store store_;
    MemorySecrets secrets_;
    // Kept apart by kind: emitted holds pairs of event name and payload, node_lists pairs of
    // reason and node ids, and configs the ids of changed profiles.
    RecordingEvents events_;
    // Holds pointers to the three members above, so it must not outlive the fixture. Tests that
    // need another secret store build or copy an Env of their own.
    Env env_;
};

// ---- Pure pieces ----

TEST(SubsPure, ErrorObjectHasEmptyMessageAndRequestIdInKeyOrder) {
    // Comparing the dumped text also fixes the key order: nlohmann::json keeps object keys sorted,
    // so the code comes first and retryable last.
    const auto v = SubError::make("CONFLICT", "refresh_in_progress", true).to_value();
    EXPECT_EQ(v.dump(),
              R"({"code":"CONFLICT","contract_version":"2.32.0","details":{"reason":"refresh_in_progress"},)"
              R"("message":"","request_id":"","retryable":true})");
}

// Zero and negative times stand for no time and give null. Positive times lose their milliseconds:
// 1714552200999 becomes second 1714552200, which is 08:30:00, not rounded up to 08:30:01.
TEST(SubsPure, IsoOrNull) {
    EXPECT_TRUE(iso_or_null(0).is_null());
    EXPECT_TRUE(iso_or_null(-5).is_null());
    EXPECT_EQ(iso_or_null(1), "1970-01-01T00:00:00Z");
    EXPECT_EQ(iso_or_null(1714552200999), "2024-05-01T08:30:00Z");
}

// Reasons are derived from the fetcher's message text, so a change of its wording must be matched
// here. The timeout phrase counts even behind a prefix, as in the second case, while the
// connection phrase behind a prefix gives just "fetch_failed", as in the fourth.
TEST(SubsPure, FetchReasonAndCreateErrors) {
    struct Case {
        const char* text;
        const char* reason;
        // Only a timeout has a code of its own; "offline" and "fetch_failed" share UPSTREAM_ERROR
        // and differ by reason alone. All of them are retryable.
        const char* create_code;
    } cases[] = {
        {"请求超时（https://a:443）", "timeout", "TIMEOUT"},
        {"响应读取失败：请求超时", "timeout", "TIMEOUT"},
        {"连接失败（https://a:443）", "offline", "UPSTREAM_ERROR"},
        {"请求失败：连接失败", "fetch_failed", "UPSTREAM_ERROR"},
        {"远程返回 HTTP 404 Not Found", "fetch_failed", "UPSTREAM_ERROR"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fetch_reason(c.text), c.reason) << c.text;
        const auto e = create_fetch_error(c.text);
        EXPECT_EQ(e.code, c.create_code) << c.text;
        EXPECT_TRUE(e.retryable);
    }
}

// The scheme is compared without regard to case, the host comes back in lower case without its
// port, and an IPv6 host keeps its brackets. A well-formed address with another scheme is
// "insecure_url"; one with a user part, with or without a password, is "invalid_url", as is text
// that is no address.
TEST(SubsPure, UrlCheck) {
    struct Case {
        const char* url;
        const char* reason;  // nullptr: accepted
        const char* host;
    } cases[] = {
        {"https://Sub.Example.COM/x", nullptr, "sub.example.com"},
        {"HTTPS://a.example:8443/p?q", nullptr, "a.example"},
        {"https://[::1]:9/x", nullptr, "[::1]"},
        {"http://a.example/x", "insecure_url", nullptr},
        {"ftp://a.example/x", "insecure_url", nullptr},
        {"https://user:pw@a.example/x", "invalid_url", nullptr},
        {"https://user@a.example/x", "invalid_url", nullptr},
        {"not a url", "invalid_url", nullptr},
        {"", "invalid_url", nullptr},
    };
    for (const auto& c : cases) {
        auto checked = validate_subscription_url(c.url);
        if (c.reason == nullptr) {
            ASSERT_TRUE(checked.ok()) << c.url;
            EXPECT_EQ(checked->host, c.host);
        } else {
            ASSERT_FALSE(checked.ok()) << c.url;
            EXPECT_EQ(checked.error().code, "INVALID_ARGUMENT");
            EXPECT_EQ(checked.error().reason(), c.reason) << c.url;
            EXPECT_FALSE(checked.error().retryable);
        }
    }
}

// A missing store, a missing entry and an unusable value all collapse to "", so a view can still
// be built for a subscription whose address is gone.
TEST(SubsPure, UrlHostFromSecret) {
    MemorySecrets secrets;
    // Surrounding blanks, capitals, port, path and query must all be gone from the result.
    secrets.values["a"] = "  https://Host.Example:8443/path?x=1  ";
    secrets.values["b"] = "not a url";
    EXPECT_EQ(url_host(&secrets, "a"), "host.example");
    EXPECT_EQ(url_host(&secrets, "b"), "");
    EXPECT_EQ(url_host(&secrets, "missing"), "");
    EXPECT_EQ(url_host(nullptr, "a"), "");
}

// The in-flight set is shared by all callers of begin_refresh, not held per store, so the ids used
// here need no subscription behind them.
TEST(SubsPure, InFlightGuardAllowsOneRefreshPerId) {
    auto first = begin_refresh("sub_a");
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(begin_refresh("sub_a").has_value());
    // This guard is a temporary and frees "sub_b" again at the end of the statement.
    EXPECT_TRUE(begin_refresh("sub_b").has_value());
    // Destroying the guard is what releases the id; there is no separate end call to forget.
    first.reset();
    EXPECT_TRUE(begin_refresh("sub_a").has_value());
}

TEST(SubsPure, NewIdForm) {
    const auto a = new_id("https://x", 5);
    EXPECT_THAT(a, ::testing::MatchesRegex("sub_[0-9a-f]{16}"));
    // Address and time are equal in both calls, so the id must also depend on something that
    // differs from call to call. Two creations in the same millisecond therefore do not collide.
    EXPECT_NE(a, new_id("https://x", 5));
}

// An empty body and plain words give no skip reason, because they held no entry that could be
// skipped. A single link refused for its plugin does, and BodyError equality compares both fields.
TEST(SubsPure, ParseBodyReasons) {
    EXPECT_EQ(parse_body("").error(), BodyError{"not_node_text"});
    EXPECT_EQ(parse_body("hello world\n").error(), BodyError{"not_node_text"});
    EXPECT_EQ(parse_body("ss://aes-128-gcm:pw@h:1?plugin=x#a\n").error(),
              (BodyError{"not_node_text", "plugin"}));
    // 0xff and 0xfe never occur in valid UTF-8. One undecodable line must not cost the good entry
    // before it.
    auto ok = parse_body(ss_link("a", "1.2.3.4", 8388, "pw") + "\n\xff\xfe junk\n");
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->size(), 1u);
}

// ---- Creation ----

TEST_F(SubsTest, CreateStoresRowAddressNodesAndAnswersDetail) {
    ScriptFetch fetch;
    fetch.push_ok(body({ss_link("A", "1.1.1.1", 443, "pa"), ss_link("B", "2.2.2.2", 443, "pb")}), "\"v1\"");
    // The blanks around the address are cut before it is fetched and stored; the request and the
    // secret are both compared with the bare URL below.
    auto made = create_with(env_, std::string("  ") + URL + " ", std::nullopt, fetch.fn());
    ASSERT_TRUE(made.ok()) << made.error().to_value().dump();
    ASSERT_EQ(fetch.requests.size(), 1u);
    EXPECT_EQ(fetch.requests[0].url, URL);
    // A first fetch has no stored tag to send, so the server cannot answer 304 to a creation.
    EXPECT_FALSE(fetch.requests[0].etag.has_value());

    const auto& view = *made;
    const std::string id = view["id"];
    EXPECT_EQ(view["name"], "sub.example.com");
    EXPECT_EQ(view["url_host"], "sub.example.com");
    EXPECT_EQ(view["last_result"], "updated");
    EXPECT_EQ(view["node_count"], 2);
    ASSERT_EQ(view["nodes"].size(), 2u);
    EXPECT_EQ(view["nodes"][0]["name"], "A");
    EXPECT_EQ(view["nodes"][0]["current"], false);        // attaching picks no current node
    EXPECT_EQ(view.dump().find(URL), std::string::npos);  // the address never shows

    const auto r = row(id);
    EXPECT_EQ(r.url_ref, "subscription:" + id + ":url");
    EXPECT_EQ(r.etag, "\"v1\"");
    EXPECT_GE(r.created_at, r.last_success_at);
    EXPECT_EQ(secrets_.value(r.url_ref), URL);
    const auto a = node_named("A");
    EXPECT_EQ(a.source, "url");
    // Identity is built from server address, port and method only. Name and password are left out,
    // which is why a later refresh can change either and still find the same node.
    EXPECT_EQ(a.source_key, nodes::url_source_key("1.1.1.1", 443, "aes-256-gcm"));
    EXPECT_EQ(a.id, nodes::node_id("url", a.source_key));
    EXPECT_EQ(secrets_.value("node:" + a.id), "pa");
    EXPECT_EQ(global_node_names(), (std::vector<std::string>{"A", "B"}));

    // One creation sends one event of each kind, however many nodes it brings.
    ASSERT_EQ(events_.emitted.size(), 1u);
    EXPECT_EQ(events_.emitted[0].first, "subscription-changed");
    const auto& p = events_.emitted[0].second;
    EXPECT_EQ(p["change"], "created");
    EXPECT_EQ(p["node_count"], 2);
    EXPECT_EQ(p["contract_version"], "2.32.0");
    // The dots match any character: only the length and punctuation of the time are checked, as
    // its value depends on the clock.
    EXPECT_THAT(p["emitted_at"].get<std::string>(), ::testing::MatchesRegex("....-..-..T..:..:..Z"));
    ASSERT_EQ(events_.node_lists.size(), 1u);
    EXPECT_EQ(events_.node_lists[0].first, "subscription_created");

    // Marks A as current after creation to show that the detail view reads the current node afresh
    // from the profile.
    set_current(a.id);
    const auto detail = get_json(env_, id);
    ASSERT_TRUE(detail.ok());
    EXPECT_EQ((*detail)["nodes"][0]["current"], true);
    EXPECT_EQ((*detail)["nodes"][1]["current"], false);
    EXPECT_EQ(get_json(env_, "sub_nope").error().reason(), "subscription_not_found");
}

// A missing name and one of blanks only are treated alike. Repeating the same address is allowed:
// each round creates a further subscription on it.
TEST_F(SubsTest, CreateNameFallsBackToHost) {
    for (std::optional<std::string> name :
         {std::optional<std::string>(), std::optional<std::string>("   ")}) {
        ScriptFetch fetch;
        fetch.push_ok(ss_link("A", "1.1.1.1", 443, "pa"));
        auto made = create_with(env_, URL, name, fetch.fn());
        ASSERT_TRUE(made.ok());
        EXPECT_EQ((*made)["name"], "sub.example.com");
    }
    ScriptFetch fetch;
    fetch.push_ok(ss_link("A", "1.1.1.1", 443, "pa"));
    EXPECT_EQ((*create_with(env_, URL, std::string(" Mine "), fetch.fn()))["name"], "Mine");
}

// The cases share one store and one secret map, so anything left behind by one of them would show
// in the checks at the end of its round.
TEST_F(SubsTest, FailedCreationStoresNothing) {
    struct Case {
        const char* name;
        std::string url;
        // The two refused addresses still get a usable fetch answer, so their failure can only
        // come from the address check, not from the fetch.
        std::function<void(ScriptFetch&)> script;
        bool secrets_installed;
        const char* code;
        const char* reason;
    } cases[] = {
        {"http", "http://a.example/x", [](ScriptFetch& f) { f.push_ok("x"); }, true, "INVALID_ARGUMENT",
         "insecure_url"},
        {"userinfo", "https://u:p@a.example/x", [](ScriptFetch& f) { f.push_ok("x"); }, true,
         "INVALID_ARGUMENT", "invalid_url"},
        {"timeout", URL, [](ScriptFetch& f) { f.push_error("请求超时（https://a:443）"); }, true, "TIMEOUT",
         "timeout"},
        {"http error", URL, [](ScriptFetch& f) { f.push_error("远程返回 HTTP 500 Internal Server Error"); },
         true, "UPSTREAM_ERROR", "fetch_failed"},
        {"no nodes", URL, [](ScriptFetch& f) { f.push_ok("just words\n"); }, true, "INVALID_ARGUMENT",
         "not_node_text"},
        {"no secret store", URL, [](ScriptFetch& f) { f.push_ok(ss_link("A", "1.1.1.1", 1, "p")); }, false,
         "INTERNAL", "secret_store_failed"},
    };
    for (const auto& c : cases) {
        ScriptFetch fetch;
        c.script(fetch);
        // Works on a copy, so that removing the secret store in the last case leaves env_ intact
        // for the checks below.
        Env env = env_;
        if (!c.secrets_installed)
            env.secrets = nullptr;
        auto made = create_with(env, c.url, std::nullopt, fetch.fn());
        ASSERT_FALSE(made.ok()) << c.name;
        EXPECT_EQ(made.error().code, c.code) << c.name;
        EXPECT_EQ(made.error().reason(), c.reason) << c.name;
        EXPECT_TRUE(list_json(env_)->at("subscriptions").empty()) << c.name;
        EXPECT_TRUE(pool().empty()) << c.name;
        EXPECT_TRUE(secrets_.values.empty()) << c.name;
    }
    // Checked once after the loop: no case may have announced a subscription that does not exist.
    EXPECT_TRUE(events_.emitted.empty());
}

TEST_F(SubsTest, SecretWriteFailureDuringApplyRollsBackAndDropsTheAddress) {
    // The address write succeeds, the node passwords do not: nothing may remain.
    struct FailSecondWrite final : community_nodes::Secrets {
        MemorySecrets inner;
        base::Result<std::optional<std::string>, std::string> get(const std::string& n) override {
            return inner.get(n);
        }
        base::Result<std::vector<std::optional<std::string>>, std::string> get_many(
            const std::vector<std::string>& n) override {
            return inner.get_many(n);
        }
        base::Result<void, std::string> set_many(
            const std::vector<std::pair<std::string, std::string>>& e) override {
            // The address batch brings the inner count to 1; the password batch then finds 1 and
            // is refused. A refused batch never reaches the inner store, so the count stays at 1
            // and later writes fail too.
            if (inner.set_calls >= 1)
                return base::err(std::string("本地凭据存储不可用：磁盘已满"));
            return inner.set_many(e);
        }
        // Removal keeps working, since the clean-up after the failed apply must be able to delete
        // the address that was already written.
        base::Result<void, std::string> remove_many(const std::vector<std::string>& n) override {
            return inner.remove_many(n);
        }
    } secrets;
    Env env{&store_, &secrets, &events_};
    ScriptFetch fetch;
    fetch.push_ok(ss_link("A", "1.1.1.1", 443, "pa"));
    base::log::ScopedCapture capture;
    auto made = create_with(env, URL, std::nullopt, fetch.fn());
    ASSERT_FALSE(made.ok());
    // A write failing inside the apply is reported as "internal", unlike a missing secret store,
    // which gives "secret_store_failed". The cause is found only in the log.
    EXPECT_EQ(made.error().reason(), "internal");
    EXPECT_TRUE(capture.contains("写凭据失败"));
    EXPECT_TRUE(pool().empty());
    EXPECT_TRUE(secrets.inner.values.empty());
    EXPECT_TRUE(list_json(env_)->at("subscriptions").empty());
}

// ---- Refresh ----

TEST_F(SubsTest, NotModifiedKeepsStoredTagWhenAnswerHasNone) {
    const auto id = create(ss_link("A", "1.1.1.1", 443, "pa"), "\"v1\"");
    ScriptFetch fetch;
    fetch.push_304();
    auto done = refresh_with_trigger(env_, id, "manual", fetch.fn());
    ASSERT_TRUE(done.ok());
    // The stored tag is sent back exactly as received, quotes included, because they are part of
    // an ETag's value.
    EXPECT_EQ(fetch.requests[0].etag, "\"v1\"");
    EXPECT_EQ(*done, outcome_json("unchanged", 1, 0, 0, 0, false, std::nullopt, std::nullopt));
    const auto r = row(id);
    EXPECT_EQ(r.last_result, "unchanged");
    // A 304 confirms the content the stored tag stands for, so the tag remains usable even when
    // the answer does not repeat it.
    EXPECT_EQ(r.etag, "\"v1\"");
    EXPECT_FALSE(r.last_reason.has_value());
}

// List order does not count as content: A, B and B, A compare as equal and the pool is not
// touched. The tag follows the full answer all the same, so an answer without one clears "v1"
// instead of keeping it as a 304 does.
TEST_F(SubsTest, EqualContentIsUnchangedAndTakesTheAnswersTag) {
    const auto a = ss_link("A", "1.1.1.1", 443, "pa");
    const auto b = ss_link("B", "2.2.2.2", 443, "pb");
    const auto id = create(body({a, b}), "\"v1\"");
    const auto before = pool();
    // Same nodes in another order, no tag in the answer.
    const auto done = refresh_body(id, body({b, a}));
    EXPECT_EQ(done["state"], "unchanged");
    EXPECT_FALSE(row(id).etag.has_value());
    EXPECT_EQ(pool(), before);
}

// A node takes a new remote name only while its local name is still the last remote one. A still
// matches and becomes A2; C was renamed to "Mine" by hand and keeps that, so two remote renames
// count as one.
TEST_F(SubsTest, ChangedListRenamesDropsAddsAndReplacesPasswords) {
    const auto id = create(body({ss_link("A", "1.1.1.1", 443, "pa"), ss_link("B", "2.2.2.2", 443, "pb"),
                                 ss_link("C", "3.3.3.3", 443, "pc")}));
    const auto a_id = node_named("A").id;
    // Read before the refresh, as node B is gone from the pool afterwards and its password entry
    // could no longer be looked up.
    const auto b_ref = node_named("B").password_ref;
    // The user renamed C; the remote list renames A and C, drops B, adds D and changes A's password.
    {
        // The inner block frees the store lock before the refresh below needs it; node_named()
        // runs first because it takes the lock too.
        const auto c_id = node_named("C").id;
        auto guard = store_.conn();
        ASSERT_TRUE(cfg::rename_node(*guard, c_id, "Mine").ok());
    }
    events_.clear();
    const auto done =
        refresh_body(id, body({ss_link("A2", "1.1.1.1", 443, "new"), ss_link("C2", "3.3.3.3", 443, "pc"),
                               ss_link("D", "4.4.4.4", 443, "pd")}));
    EXPECT_EQ(done["state"], "updated");
    EXPECT_EQ(done["added"], 1);
    EXPECT_EQ(done["removed"], 1);
    EXPECT_EQ(done["renamed"], 1);
    EXPECT_EQ(done["node_count"], 3);
    EXPECT_EQ(node_named("A2").id, a_id);  // same identity under its new name
    EXPECT_EQ(secrets_.value("node:" + a_id), "new");
    EXPECT_NO_THROW(node_named("Mine"));  // the user's own name stays
    EXPECT_FALSE(secrets_.has(b_ref));
    // Surviving nodes keep their places and the new one goes to the end.
    EXPECT_EQ(global_node_names(), (std::vector<std::string>{"A2", "Mine", "D"}));
    {
        auto guard = store_.conn();
        const auto links = subs::links(*guard, id).value();
        ASSERT_EQ(links.size(), 3u);
        // The link records the new remote name even though the node keeps the user's, so the next
        // refresh compares against C2.
        EXPECT_EQ(links[1].remote_name, "C2");
    }
    ASSERT_EQ(events_.node_lists.size(), 1u);
    EXPECT_EQ(events_.node_lists[0].first, "subscription_refreshed");
    EXPECT_EQ(events_.node_lists[0].second.size(), 3u);  // renamed A, created D, deleted B
}

// The second entry has the same address, port and method as the first, so it is dropped along with
// its name and password. Positions are indexes in the received list: A has 0, the duplicate would
// have had 1, and B keeps 2.
TEST_F(SubsTest, RepeatedEntryKeepsFirstNameAndLeavesAGap) {
    base::log::ScopedCapture capture;
    const auto id = create(body({ss_link("A", "1.1.1.1", 443, "pa"), ss_link("A-bis", "1.1.1.1", 443, "px"),
                                 ss_link("B", "2.2.2.2", 443, "pb")}));
    EXPECT_TRUE(capture.contains("订阅内重复节点"));
    EXPECT_EQ(pool().size(), 2u);
    EXPECT_EQ(secrets_.value(node_named("A").password_ref), "pa");
    // Taken only now, because pool() and node_named() above take the store lock themselves.
    auto guard = store_.conn();
    const auto links = subs::links(*guard, id).value();
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0].position, 0);
    EXPECT_EQ(links[1].position, 2);
}

// The method is part of a node's identity, so B with another cipher counts as one node added and
// one removed despite its equal name and address.
TEST_F(SubsTest, ChangedMethodMakesANewNodeAndCurrentNodeFallsBack) {
    const auto id = create(body({ss_link("A", "1.1.1.1", 443, "pa"), ss_link("B", "2.2.2.2", 443, "pb")}));
    set_current(node_named("B").id);
    events_.clear();
    const auto done = refresh_body(id, body({ss_link("A", "1.1.1.1", 443, "pa"),
                                             ss_link("B", "2.2.2.2", 443, "pb", "chacha20-ietf-poly1305")}));
    EXPECT_EQ(done["added"], 1);
    EXPECT_EQ(done["removed"], 1);
    EXPECT_EQ(done["current_node_changed"], true);
    // The current node falls back to A, the one that survived, and not to the new node that is
    // also called B.
    EXPECT_EQ(done["replacement_node_name"], "A");
    EXPECT_EQ(global().current_node_id, node_named("A").id);
    EXPECT_EQ(events_.configs, std::vector<std::string>{global().id});
}

TEST_F(SubsTest, NodeRemovedFromEveryProfileIsPutBack) {
    const auto id = create(body({ss_link("A", "1.1.1.1", 443, "pa"), ss_link("B", "2.2.2.2", 443, "pb")}));
    const auto b_id = node_named("B").id;
    {
        auto guard = store_.conn();
        // Leaves the profile with B alone; A stays in the pool and linked to the subscription, but
        // belongs to no profile.
        ASSERT_TRUE(cfg::replace_nodes(*guard, cfg::ensure_global(*guard)->config.id, {b_id}).ok());
    }
    // The new password pa2 makes this list differ from the stored one; an equal list would be
    // answered as "unchanged". A then returns behind B, at the end of the profile.
    refresh_body(id, body({ss_link("A", "1.1.1.1", 443, "pa2"), ss_link("B", "2.2.2.2", 443, "pb")}));
    EXPECT_EQ(global_node_names(), (std::vector<std::string>{"B", "A"}));
}

// A pool node with the same source key and no subscription is taken over instead of duplicated:
// two entries give a pool of two. Its password is replaced by the list's, and from then on it
// lives and goes with the subscription.
TEST_F(SubsTest, AdoptsANodeImportedOnceFromAUrl) {
    const auto key = nodes::url_source_key("1.1.1.1", 443, "aes-256-gcm");
    const auto nid = nodes::node_id("url", key);
    {
        auto guard = store_.conn();
        ASSERT_TRUE(
            cfg::upsert_node(*guard, {nid, "Old", "1.1.1.1", 443, "aes-256-gcm", "node:" + nid, "url", key})
                .ok());
    }
    secrets_.values["node:" + nid] = "old";
    ScriptFetch fetch;
    fetch.push_ok(body({ss_link("A", "1.1.1.1", 443, "pa"), ss_link("B", "2.2.2.2", 443, "pb")}));
    const auto view = create_with(env_, URL, std::nullopt, fetch.fn());
    ASSERT_TRUE(view.ok());
    const std::string id = (*view)["id"];
    EXPECT_EQ(pool().size(), 2u);
    EXPECT_EQ(secrets_.value("node:" + nid), "pa");
    EXPECT_NO_THROW(node_named("Old"));  // no old link, so no rename
    // Dropped later with no other subscriber: deleted from the pool.
    const auto done = refresh_body(id, ss_link("B", "2.2.2.2", 443, "pb"));
    EXPECT_EQ(done["removed"], 1);
    EXPECT_EQ(pool().size(), 1u);
    EXPECT_FALSE(secrets_.has("node:" + nid));
}

// These failures come back as successful results with a state, not as errors. A stored address
// that turns out to be plain http gives "invalid_url" here, whereas creation answers
// "insecure_url".
TEST_F(SubsTest, RecordedFailuresAnswerOutcomesAndKeepTheNodes) {
    const auto id = create(ss_link("A", "1.1.1.1", 443, "pa"), "\"v1\"");
    const auto before = row(id);
    struct Case {
        const char* name;
        std::function<void(ScriptFetch&)> script;
        // Runs after the address has been reset and lets a case spoil the stored one.
        std::function<void()> setup;
        const char* state;
        const char* reason;
    } cases[] = {
        {"timeout", [](ScriptFetch& f) { f.push_error("请求超时（https://sub.example.com:443）"); }, [] {},
         "offline", "timeout"},
        {"refused", [](ScriptFetch& f) { f.push_error("连接失败（https://sub.example.com:443）"); }, [] {},
         "offline", "offline"},
        {"status", [](ScriptFetch& f) { f.push_error("远程返回 HTTP 404 Not Found"); }, [] {}, "offline",
         "fetch_failed"},
        {"words", [](ScriptFetch& f) { f.push_ok("nothing here"); }, [] {}, "invalid", "not_node_text"},
        {"http address", [](ScriptFetch& f) { f.push_ok("x"); },
         [&] { secrets_.values[before.url_ref] = "http://sub.example.com/"; }, "invalid", "invalid_url"},
        {"blank address", [](ScriptFetch& f) { f.push_ok("x"); },
         [&] { secrets_.values[before.url_ref] = "  "; }, "invalid", "secret_unavailable"},
    };
    for (const auto& c : cases) {
        // Undoes what an earlier case did to the address; otherwise later cases would fail on that
        // instead of on their own script.
        secrets_.values[before.url_ref] = URL;
        c.setup();
        ScriptFetch fetch;
        c.script(fetch);
        events_.clear();
        auto done = refresh_with_trigger(env_, id, "scheduled", fetch.fn());
        ASSERT_TRUE(done.ok()) << c.name;
        EXPECT_EQ(*done, outcome_json(c.state, 1, 0, 0, 0, false, std::nullopt, std::string(c.reason)))
            << c.name;
        const auto r = row(id);
        EXPECT_EQ(r.last_result, c.state) << c.name;
        EXPECT_EQ(r.last_reason, c.reason) << c.name;
        // Tag and hash must keep describing the nodes still in the pool. A tag taken from a
        // rejected body could lead to a 304 for content that was never applied.
        EXPECT_EQ(r.etag, before.etag) << c.name;
        EXPECT_EQ(r.content_hash, before.content_hash) << c.name;
        EXPECT_EQ(r.last_success_at, before.last_success_at) << c.name;
        // A failed refresh is announced too, since the row's last result has changed and a view
        // showing it is out of date.
        ASSERT_EQ(events_.emitted.size(), 1u) << c.name;
        EXPECT_EQ(events_.emitted[0].second["change"], "refreshed");
    }
    EXPECT_EQ(pool().size(), 1u);
}

TEST_F(SubsTest, RefreshRefusalsRecordNothing) {
    const auto id = create(ss_link("A", "1.1.1.1", 443, "pa"));
    const auto before = row(id);
    ScriptFetch fetch;
    // One answer is ready but must stay unused: both refusals happen before anything is fetched,
    // as the empty request list shows.
    fetch.push_ok(ss_link("B", "2.2.2.2", 443, "pb"));
    auto missing = refresh_with_trigger(env_, "sub_nope", "manual", fetch.fn());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().reason(), "subscription_not_found");
    {
        auto held = begin_refresh(id);
        auto busy = refresh_with_trigger(env_, id, "manual", fetch.fn());
        ASSERT_FALSE(busy.ok());
        EXPECT_EQ(busy.error().code, "CONFLICT");
        EXPECT_TRUE(busy.error().retryable);
    }
    EXPECT_TRUE(fetch.requests.empty());
    // Compares the whole row, so a refused refresh does not even count as a check.
    EXPECT_EQ(row(id), before);
}

TEST_F(SubsTest, LocalWriteFailureRollsBackAndRecordsInvalid) {
    const auto id = create(ss_link("A", "1.1.1.1", 443, "pa"));
    const auto before = pool();
    // Switched on only after the creation, which has to store the address and a password itself.
    secrets_.fail_writes = true;
    ScriptFetch fetch;
    // B is new, so the apply has a password to write and runs into the failure.
    fetch.push_ok(body({ss_link("A", "1.1.1.1", 443, "pa"), ss_link("B", "2.2.2.2", 443, "pb")}));
    auto done = refresh_with_trigger(env_, id, "manual", fetch.fn());
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().code, "INTERNAL");
    EXPECT_EQ(pool(), before);
    // The pool changes are rolled back, yet the reason is kept in the row. Unlike a failed fetch,
    // the caller gets an error and not an outcome.
    EXPECT_EQ(row(id).last_result, "invalid");
    EXPECT_EQ(row(id).last_reason, "local_write");
}

TEST_F(SubsTest, ApplyWritesSecretsAsOneBatch) {
    std::vector<std::string> links;
    for (int i = 0; i < 300; ++i)
        links.push_back(ss_link("n" + std::to_string(i),
                                "10.0." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1),
                                8000 + i, "p" + std::to_string(i)));
    std::string text;
    for (const auto& l : links)
        text += l + "\n";
    create(text);
    EXPECT_EQ(pool().size(), 300u);
    EXPECT_EQ(secrets_.set_calls, 2);  // the address, then every password at once
}

// ---- Two subscriptions, management ----

TEST_F(SubsTest, TwoSubscriptionsShareNodesAndDeleteKeepsWhatTheOtherLinks) {
    const auto a = ss_link("A", "1.1.1.1", 443, "first");
    const auto first = create(body({a, ss_link("B", "2.2.2.2", 443, "pb")}));
    base::log::ScopedCapture capture;
    const auto second = create(body({ss_link("A", "1.1.1.1", 443, "second")}));
    EXPECT_NE(first, second);
    EXPECT_TRUE(capture.contains("节点已被其他订阅引用"));
    const auto a_node = node_named("A");
    EXPECT_EQ(secrets_.value(a_node.password_ref), "first");

    events_.clear();
    auto deleted = remove(env_, first);
    ASSERT_TRUE(deleted.ok());
    // A is still linked by the second subscription and is kept together with its password; B has
    // no other link and is deleted.
    EXPECT_EQ((*deleted)["kept_nodes"], 1);
    EXPECT_EQ((*deleted)["removed_nodes"], 1);
    EXPECT_TRUE(secrets_.has(a_node.password_ref));
    EXPECT_EQ(pool().size(), 1u);
    EXPECT_FALSE(secrets_.has("subscription:" + first + ":url"));
    ASSERT_EQ(events_.node_lists.size(), 1u);
    EXPECT_EQ(events_.node_lists[0].first, "subscription_deleted");
    EXPECT_EQ(events_.emitted.back().second["change"], "deleted");
    EXPECT_EQ(events_.emitted.back().second["node_count"], 0);

    // Deletes the last subscription while its node is current: nothing is left to fall back to, so
    // the change is reported with a null replacement.
    set_current(a_node.id);
    deleted = remove(env_, second);
    ASSERT_TRUE(deleted.ok());
    EXPECT_EQ(*deleted, (nlohmann::json{{"current_node_changed", true},
                                        {"kept_nodes", 0},
                                        {"removed_nodes", 1},
                                        {"replacement_node_name", nullptr}}));
    EXPECT_TRUE(pool().empty());
    EXPECT_FALSE(global().current_node_id.has_value());
    EXPECT_TRUE(secrets_.values.empty());
}

TEST_F(SubsTest, DeleteOfCurrentNodePicksTheFirstRemaining) {
    const auto id = create(ss_link("S", "1.1.1.1", 443, "p"));
    const auto keep = nodes::node_id("manual", "k");
    const auto s_id = node_named("S").id;
    {
        auto guard = store_.conn();
        ASSERT_TRUE(cfg::upsert_node(
                        *guard, {keep, "Manual", "9.9.9.9", 1, "aes-256-gcm", "node:" + keep, "manual", "k"})
                        .ok());
        const auto g = cfg::ensure_global(*guard)->config.id;
        // Puts the manual node first in the profile, which makes it the expected successor. It has
        // no link to the subscription, so the deletion leaves it alone.
        ASSERT_TRUE(cfg::replace_nodes(*guard, g, {keep, s_id}).ok());
    }
    set_current(node_named("S").id);
    events_.clear();
    auto deleted = remove(env_, id);
    ASSERT_TRUE(deleted.ok());
    EXPECT_EQ((*deleted)["current_node_changed"], true);
    EXPECT_EQ((*deleted)["replacement_node_name"], "Manual");
    EXPECT_EQ(global().current_node_id, keep);
    EXPECT_EQ(events_.configs.size(), 1u);
}

TEST_F(SubsTest, DeleteOfUnknownIdChangesNothing) {
    auto deleted = remove(env_, "sub_nope");
    ASSERT_FALSE(deleted.ok());
    EXPECT_EQ(deleted.error().code, "NOT_FOUND");
    auto guard = store_.conn();
    // Looks the profile up without creating it; the fixture's global() would create the very thing
    // that must be absent.
    EXPECT_FALSE(cfg::global(*guard)->has_value());  // no default profile was created
}

TEST_F(SubsTest, RenameAndEnable) {
    const auto id = create(ss_link("A", "1.1.1.1", 443, "pa"));
    auto blank = rename(env_, id, "  \t");
    ASSERT_FALSE(blank.ok());
    EXPECT_EQ(blank.error().reason(), "invalid_name");
    auto renamed = rename(env_, id, "  Work  ");
    ASSERT_TRUE(renamed.ok());
    EXPECT_EQ((*renamed)["name"], "Work");
    EXPECT_NO_THROW(node_named("A"));  // nodes keep their names
    EXPECT_EQ(rename(env_, "sub_nope", "x").error().code, "NOT_FOUND");

    events_.clear();
    auto off = set_enabled(env_, id, false);
    ASSERT_TRUE(off.ok());
    EXPECT_EQ((*off)["enabled"], false);
    // Disabling leaves the nodes in place, so the count does not drop.
    EXPECT_EQ((*off)["node_count"], 1);
    EXPECT_EQ(*is_enabled(env_, id), false);
    // An unknown id reads as disabled and not as an error, while set_enabled and rename answer
    // NOT_FOUND for it.
    EXPECT_EQ(*is_enabled(env_, "sub_nope"), false);
    // The change word is "enabled" in both directions; a listener has to read the new state
    // itself.
    EXPECT_EQ(events_.emitted.at(0).second["change"], "enabled");
    EXPECT_EQ(set_enabled(env_, "sub_nope", true).error().code, "NOT_FOUND");
    EXPECT_EQ(node_count(env_, id), 1);
}

TEST_F(SubsTest, ListViewAndDueSubscriptions) {
    EXPECT_EQ(*list_json(env_), (nlohmann::json{{"subscriptions", nlohmann::json::array()}}));
    EXPECT_TRUE(due_subscription_ids(env_, 1'000, 120).empty());
    const auto a = create(ss_link("A", "1.1.1.1", 443, "pa"));
    const auto b = create(ss_link("B", "2.2.2.2", 443, "pb"));
    // Only the secret is removed, the row stays, as if the entry had been lost outside the
    // program.
    secrets_.values.erase("subscription:" + b + ":url");
    // Creation may read secrets as well, so only the difference counts.
    const int reads = secrets_.read_calls;
    const auto listed = *list_json(env_);
    EXPECT_EQ(secrets_.read_calls - reads, 1);  // every address in one read
    ASSERT_EQ(listed["subscriptions"].size(), 2u);
    EXPECT_NE(listed["subscriptions"][0]["url_host"], "");
    EXPECT_EQ(listed["subscriptions"][1]["url_host"], "");  // a missing address still lists

    const auto checked = row(a).last_checked_at;
    const std::int64_t hour = 3'600'000;
    // With b disabled, just a can become due below, however much time passes.
    ASSERT_TRUE(set_enabled(env_, b, false).ok());
    // An interval of 0 switches scheduled refreshes off, even ten hours after the last check.
    EXPECT_TRUE(due_subscription_ids(env_, checked + 10 * hour, 0).empty());
    // 120 minutes are 7,200,000 ms: at 7,199,999 ms after the check a is not due yet, at exactly
    // 7,200,000 ms it is.
    EXPECT_TRUE(due_subscription_ids(env_, checked + 2 * hour - 1, 120).empty());
    EXPECT_EQ(due_subscription_ids(env_, checked + 2 * hour, 120), std::vector<std::string>{a});
    // Subtracting the last check from the smallest 64-bit value would overflow; such a clock value
    // must give an empty list.
    EXPECT_EQ(due_subscription_ids(env_, std::numeric_limits<std::int64_t>::min(), 120).size(), 0u);
}

}  // namespace
}  // namespace tolm::subscriptions
