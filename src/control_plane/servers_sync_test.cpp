#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "base/cancel.hpp"
#include "base/guard.hpp"
#include "base/log.hpp"
#include "src/control_plane/control_plane_test_support.hpp"
#include "src/control_plane/servers.hpp"

namespace tolm::control_plane::servers {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

MyServer listed(const std::string& id, const std::string& state, std::optional<std::string> node_id) {
    MyServer s;
    s.server_id = id;
    s.name = "Server " + id;
    s.state = state;
    s.node_id = std::move(node_id);
    return s;
}

// The owned node a credential leaves behind: its row and its password.
void store_owned(const std::string& server_id, std::uint16_t port, const std::string& password) {
    auto& stores = test::process_stores();
    const std::string node_id = "own-" + server_id;
    {
        auto conn = stores.store->conn();
        ASSERT_TRUE(store::configs::upsert_node(
            *conn,
            {node_id, server_id, "203.0.113.7", port, "aes-256-gcm", "node:" + node_id, "owned", server_id}));
    }
    ASSERT_TRUE(secrets::set_secret("node:" + node_id, password));
}

// A checked credential for `id`, as a credential step hands it over, asked under the current session.
FetchedCredential fetched(const std::string& id, std::uint16_t port, const std::string& password) {
    credentials::CredentialPayload c;
    c.server_id = id;
    c.node_id = "own-" + id;
    c.host = "203.0.113.7";
    c.port = port;
    c.method = "aes-256-gcm";
    c.password = password;
    c.expires_at = "2099-01-01T00:00:00Z";
    return FetchedCredential{std::move(c), auth::SESSION_EPOCH.load()};
}

std::optional<std::string> stored_password(const std::string& node_id) {
    auto secret = secrets::get_secret("node:" + node_id);
    return secret ? *secret : std::nullopt;
}

struct RecordingEvents final : SyncEvents {
    std::vector<std::vector<std::string>> calls;
    void node_list_changed(const std::vector<std::string>& ids) override { calls.push_back(ids); }
};

TEST(ServerSync, RefreshesReadyServersOneByOneAndReportsWhatChanged) {
    test::reset_account();
    store_owned("s-port", 8388, "pw");
    store_owned("s-same", 8388, "pw");
    store_owned("s-pass", 8388, "pw");
    const std::vector<MyServer> servers = {
        listed("s-port", "healthy", "n1"),
        listed("s-installing", "installing", "n2"),
        listed("s-no-node", "healthy", std::nullopt),
        listed("s-same", "active", "n3"),
        listed("s-first", "active", "n4"),  // no node before: its first credential is no change
        listed("s-fails", "healthy", "n5"),
        listed("s-pass", "healthy", "n6"),
        listed("s-stale", "healthy", "n7")};  // asked under a session that has ended since
    std::vector<std::string> asked;
    const CredentialStep credential = [&](std::string id) -> CpResult<FetchedCredential> {
        asked.push_back(id);
        if (id == "s-fails")
            return base::err(CpError::make("PRECONDITION_FAILED", "", false, json::object()));
        if (id == "s-port")
            return fetched(id, 8443, "pw");
        if (id == "s-pass")
            return fetched(id, 8388, "new-pw");
        if (id == "s-first")
            return fetched(id, 9000, "pw");
        if (id == "s-stale") {
            auto stale = fetched(id, 9000, "pw");
            --stale.epoch;
            return stale;
        }
        return fetched(id, 8388, "pw");
    };
    RecordingEvents events;
    base::log::ScopedCapture capture(base::log::LevelFilter::Warn);
    auto data = sync_all_with([&] { return CpResult<std::vector<MyServer>>(servers); }, credential, events);
    ASSERT_TRUE(data) << data.error().message;

    EXPECT_EQ(asked,
              (std::vector<std::string>{"s-port", "s-same", "s-first", "s-fails", "s-pass", "s-stale"}));
    EXPECT_EQ(data->servers.size(), servers.size());
    EXPECT_EQ(data->servers[0].local_node_id, "own-s-port");
    EXPECT_EQ(data->servers[1].local_node_id, std::nullopt);
    const json written = to_json(*data);
    EXPECT_EQ(written["changed"], json::parse(R"([
        {"name":"Server s-port","node_id":"own-s-port","password_changed":false,"port_changed":true,"server_id":"s-port"},
        {"name":"Server s-pass","node_id":"own-s-pass","password_changed":true,"port_changed":false,"server_id":"s-pass"}])"));
    EXPECT_EQ(written["failed"], json::parse(R"([{"code":"PRECONDITION_FAILED","server_id":"s-fails"},
        {"code":"PRECONDITION_FAILED","server_id":"s-stale"}])"));
    EXPECT_EQ(data->servers[4].local_node_id, "own-s-first");
    EXPECT_EQ(stored_password("own-s-pass"), "new-pw");
    EXPECT_EQ(stored_password("own-s-first"), "pw");
    EXPECT_EQ(stored_password("own-s-stale"), std::nullopt);
    EXPECT_EQ(local_node_snapshot("s-port")->port, 8443);
    ASSERT_EQ(events.calls.size(), 1u);
    EXPECT_EQ(events.calls[0], (std::vector<std::string>{"own-s-port", "own-s-pass"}));
    EXPECT_TRUE(
        capture.contains("节点配置同步失败：server=s-fails code=PRECONDITION_FAILED reason=- message="));
    EXPECT_FALSE(SYNC_IN_FLIGHT.load());

    // Nothing listed: three empty arrays and no event.
    RecordingEvents none;
    auto empty = sync_all_with([] { return CpResult<std::vector<MyServer>>(std::vector<MyServer>{}); },
                               credential, none);
    ASSERT_TRUE(empty);
    EXPECT_EQ(to_json(*empty), json::parse(R"({"changed":[],"failed":[],"servers":[]})"));
    EXPECT_TRUE(none.calls.empty());
}

// Credentials are stored in batches as they come: a sync given up after the first full batch keeps that
// batch, and stores nothing it fetched after it.
TEST(ServerSync, ASyncCutShortKeepsTheBatchesItStored) {
    test::reset_account();
    std::vector<MyServer> servers;
    for (std::size_t i = 0; i < kSyncBatch + 20; ++i)
        servers.push_back(listed("s" + std::to_string(i), "active", "n"));
    base::CancellationToken cancel;
    std::size_t asked = 0;
    const CredentialStep credential = [&](std::string id) -> CpResult<FetchedCredential> {
        if (++asked == kSyncBatch + 10)
            cancel.cancel();
        return fetched(id, 8388, "pw-" + id);
    };
    QuietSyncEvents quiet;
    auto cut =
        sync_all_with([&] { return CpResult<std::vector<MyServer>>(servers); }, credential, quiet, cancel);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().code, "CANCELLED");
    const std::string last_kept = "s" + std::to_string(kSyncBatch - 1);
    const std::string first_dropped = "s" + std::to_string(kSyncBatch);
    const auto kept = local_node_snapshots({first_dropped, last_kept, "s0"});
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept.at("s0").password, "pw-s0");
    EXPECT_EQ(kept.at(last_kept).password, "pw-" + last_kept);
    EXPECT_EQ(kept.at(last_kept).node_id, "own-" + last_kept);
    EXPECT_FALSE(SYNC_IN_FLIGHT.load());
}

TEST(ServerSync, OneAtATimeAndAnAbandonedSyncFreesTheNext) {
    std::promise<void> entered;
    base::CancellationToken go_on;  // lets the first sync's list answer
    base::CancellationToken first_token;
    QuietSyncEvents quiet;
    const CredentialStep never = [](std::string id) -> CpResult<FetchedCredential> {
        return fetched(id, 8388, "pw");
    };
    auto first = std::async(std::launch::async, [&] {
        return sync_all_with(
            [&] {
                entered.set_value();
                (void)go_on.wait_for(std::chrono::seconds(60));
                return CpResult<std::vector<MyServer>>(std::vector<MyServer>{listed("s1", "healthy", "n1")});
            },
            never, quiet, first_token);
    });
    // Let go whatever happens, before the first sync is waited for.
    const auto let_go = base::make_scope_guard([&] { go_on.cancel(); });
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(SYNC_IN_FLIGHT.load());

    auto busy =
        sync_all_with([] { return CpResult<std::vector<MyServer>>(std::vector<MyServer>{}); }, never, quiet);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code, "BUSY");
    EXPECT_EQ(busy.error().message, "节点配置同步正在进行中");
    EXPECT_EQ(busy.error().details, json({{"reason", "sync_in_flight"}}));
    EXPECT_FALSE(busy.error().retryable);
    EXPECT_TRUE(SYNC_IN_FLIGHT.load());  // the refused sync left the running one's flag alone

    // The caller gives the first sync up while its list is still out: the next sync is not refused, and the
    // abandoned one asks for no credential once it wakes.
    first_token.cancel();
    EXPECT_FALSE(SYNC_IN_FLIGHT.load());
    int asked = 0;
    const CredentialStep counting = [&](std::string id) -> CpResult<FetchedCredential> {
        ++asked;
        return fetched(id, 8388, "pw");
    };
    auto next = sync_all_with([] { return CpResult<std::vector<MyServer>>(std::vector<MyServer>{}); },
                              counting, quiet);
    EXPECT_TRUE(next);
    go_on.cancel();
    auto abandoned = first.get();
    ASSERT_FALSE(abandoned);
    EXPECT_EQ(abandoned.error().code, "CANCELLED");
    EXPECT_EQ(asked, 0);
    EXPECT_FALSE(SYNC_IN_FLIGHT.load());

    // A failed list answers its error and frees the flag.
    auto failed = sync_all_with(
        [] { return CpResult<std::vector<MyServer>>(base::err(CpError::network(true))); }, never, quiet);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "TIMEOUT");
    EXPECT_FALSE(SYNC_IN_FLIGHT.load());
}

}  // namespace
}  // namespace tolm::control_plane::servers
