// Signed node credentials: the checks of a credential under a key made for the test, what is stored of it,
// and a credential from the fake control plane that really connects through ss-server.
#include "src/control_plane/credentials.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/base64.hpp"
#include "base/ids.hpp"
#include "base/time.hpp"
#include "src/control_plane/clock.hpp"
#include "src/control_plane/control_plane_test_support.hpp"
#include "src/secrets/store.hpp"
#include "src/store/configs.hpp"
#include "src/store/servers.hpp"
#include "testing/control_plane_server.hpp"
#include "testing/ed25519_key.hpp"
#include "testing/http_server.hpp"
#include "testing/shadowsocks.hpp"
#include "testing/test_ca.hpp"

namespace tolm::control_plane::credentials {
namespace {

using nlohmann::json;
using B64 = base::base64::Alphabet;

constexpr std::int64_t kNow = 1'800'000'000'000;
constexpr const char* kKeyId = "cpsign-t01";

class Credentials : public ::testing::Test {
  protected:
    Credentials() {
        test::reset_account();
        clock::use_manual_clock(&manual);
        const auto raw = base::hex_decode(key.public_hex());
        install_keys_for_testing(
            {{kKeyId, base::base64::encode(std::span<const std::uint8_t>(*raw), B64::UrlSafe, false)},
             {"cpsign-k02", ""},
             {"cpsign-bad", "AAAA"}});
    }
    ~Credentials() override {
        clock::use_manual_clock(nullptr);
        install_keys_for_testing({});
    }

    static json payload(json extra = json::object()) {
        json p{{"server_id", "srv_1"},    {"node_id", "own-srv_1"},
               {"host", "203.0.113.9"},   {"port", 8388},
               {"method", "aes-256-gcm"}, {"password", "pw-1"},
               {"issued_at", nullptr},    {"expires_at", base::format_rfc3339_ms(kNow + 60'000)},
               {"unknown", true}};
        p.update(extra);
        return p;
    }
    std::string signature(const std::string& text, B64 alphabet = B64::Standard, bool pad = true) const {
        return base::base64::encode(key.sign(text), alphabet, pad);
    }
    CpResult<OwnedNode> keep(const json& p, std::string key_id = kKeyId) {
        const std::string text = p.dump();
        return verify_and_store("srv_1", text, signature(text), key_id);
    }
    static std::optional<store::configs::Node> node() {
        auto conn = test::process_stores().store->conn();
        return store::configs::find_node_by_source_key(*conn, "owned", "srv_1").value();
    }

    base::ManualClock manual{kNow};
    testing::Ed25519Key key;
};

TEST_F(Credentials, TheChecksInTheirOrder) {
    const auto raw = base::hex_decode(key.public_hex());
    const std::span<const std::uint8_t, 32> public_key(raw->data(), 32);
    const auto verify = [&](const std::string& text, const std::string& sig,
                            std::string_view reply_key = kKeyId) {
        return verify_with(public_key, kKeyId, "srv_1", text, sig, reply_key);
    };
    const std::string text = payload().dump();
    for (const auto& form :
         {signature(text), signature(text, B64::Standard, false), signature(text, B64::UrlSafe),
          " \n" + signature(text, B64::UrlSafe, false) + "\t"})
        EXPECT_TRUE(verify(text, form)) << form;
    // The bytes as received are what is signed.
    EXPECT_EQ(verify(payload().dump(2), signature(text)).error().reason(), "credential_signature_invalid");
    EXPECT_EQ(verify(text, "AAAA").error().reason(), "credential_signature_invalid");  // not 64 bytes
    std::string odd_bits = signature(text, B64::Standard, false);
    odd_bits.back() = odd_bits.back() == 'B' ? 'C' : 'B';
    EXPECT_EQ(verify(text, odd_bits).error().message, "凭据签名不是合法的 base64");
    EXPECT_EQ(verify(text, signature(text), "cpsign-t01 ").error().details,
              (json{{"reason", "credential_key_unknown"}, {"key_id", "cpsign-t01 "}}));

    struct Case {
        json extra;
        std::string code;
        std::string message;
    };
    const Case cases[] = {
        {{{"server_id", "SRV_1"}}, "UPSTREAM_ERROR", "凭据与请求的服务器不一致"},
        {{{"node_id", " "}}, "UPSTREAM_ERROR", "凭据缺少 node_id"},
        {{{"port", 0}}, "UPSTREAM_ERROR", "凭据里的服务器地址不合法"},
        {{{"host", "  "}}, "UPSTREAM_ERROR", "凭据里的服务器地址不合法"},
        {{{"method", "AES-256-GCM"}}, "UNSUPPORTED", "不支持的加密方式：AES-256-GCM"},
        {{{"password", ""}}, "UPSTREAM_ERROR", "凭据缺少密码"},
        {{{"expires_at", "soon"}}, "UPSTREAM_ERROR", "凭据 expires_at 不是 ISO 8601"},
        {{{"expires_at", base::format_rfc3339_ms(kNow)}}, "PRECONDITION_FAILED", "凭据已过期，请重新获取"},
        {{{"port", 70000}}, "UPSTREAM_ERROR", "凭据载荷格式不正确"},
        {{{"port", "8388"}}, "UPSTREAM_ERROR", "凭据载荷格式不正确"},
    };
    for (const auto& c : cases) {
        const std::string changed = payload(c.extra).dump();
        auto refused = verify(changed, signature(changed));
        ASSERT_FALSE(refused) << c.extra;
        EXPECT_EQ(refused.error().code, c.code) << c.extra;
        EXPECT_EQ(refused.error().message, c.message) << c.extra;
    }
    // One millisecond ahead is still good, and so is an expiry written with another offset.
    for (const std::string& expiry :
         {base::format_rfc3339_ms(kNow + 1), std::string("2027-01-15T16:00:00.001+08:00")}) {
        const std::string changed = payload({{"expires_at", expiry}}).dump();
        EXPECT_TRUE(verify(changed, signature(changed))) << expiry;
    }
    const std::string spaces = payload({{"password", "   "}}).dump();
    EXPECT_TRUE(verify(spaces, signature(spaces)));
}

TEST_F(Credentials, WhatIsStoredAndWhatIsLeftAlone) {
    auto first = keep(payload());
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->to_json().dump(), R"({"server_id":"srv_1","node_id":"own-srv_1","name":"srv_1",)"
                                       R"("host":"203.0.113.9","port":8388,"method":"aes-256-gcm"})");
    const auto stored = node();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->password_ref, "node:own-srv_1");
    EXPECT_EQ(*secrets::get_secret(stored->password_ref), "pw-1");

    // The same again writes nothing; a differing node id or name does not count as a change.
    ASSERT_TRUE(keep(payload({{"node_id", "other"}})));
    EXPECT_EQ(node()->updated_at, stored->updated_at);

    // A new port and node id for the same server: the row keeps its id, takes the mirror's name, and is
    // linked.
    {
        auto conn = test::process_stores().store->conn();
        store::servers::ServerInput in;
        in.id = "srv_1";
        in.name = " 东京 ";
        in.state = "active";
        ASSERT_TRUE(store::servers::upsert(*conn, in));
    }
    auto moved = keep(payload({{"node_id", "other"}, {"port", 9000}}));
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->node_id, "own-srv_1");
    EXPECT_EQ(moved->name, "东京");  // the store keeps names trimmed
    EXPECT_EQ(moved->port, 9000);
    {
        auto conn = test::process_stores().store->conn();
        EXPECT_EQ(store::servers::get(*conn, "srv_1").value()->node_id, "own-srv_1");
    }

    // A password of spaces passes the checks, fails in the secret store and leaves the row as it was.
    const auto before_blank = node();
    auto blank = keep(payload({{"port", 9100}, {"host", "198.51.100.1"}, {"password", "   "}}));
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message, "保存节点密码失败");
    EXPECT_EQ(node(), before_blank);
    EXPECT_EQ(*secrets::get_secret("node:own-srv_1"), "pw-1");

    // Key refusals and a flipped byte change nothing.
    EXPECT_EQ(keep(payload(), "cpsign-zzz").error().reason(), "credential_key_unknown");
    EXPECT_EQ(keep(payload(), "cpsign-k02").error().reason(), "credential_key_missing");
    EXPECT_EQ(keep(payload(), "cpsign-bad").error().reason(), "credential_key_invalid");
    std::string flipped = payload({{"port", 9200}}).dump();
    const std::string sig = signature(flipped);
    flipped[flipped.find("9200")] = '8';
    auto forged = verify_and_store("srv_1", flipped, sig, kKeyId);
    ASSERT_FALSE(forged);
    EXPECT_EQ(forged.error().message, "凭据验签失败");
    EXPECT_EQ(node()->port, 9000);

    // A new server whose password cannot be kept leaves no row behind.
    test::reset_account();
    ASSERT_FALSE(keep(payload({{"password", " "}})));
    EXPECT_FALSE(node());
}

// A credential's node id that names a node the user made, or the node of another server: refused, and
// neither node nor password changes, also when the password could not have been kept anyway.
TEST_F(Credentials, ANodeIdInUseIsNeverTakenOver) {
    const auto stored_node = [](const std::string& id) {
        auto conn = test::process_stores().store->conn();
        return store::configs::get_node(*conn, id).value();
    };
    {
        auto conn = test::process_stores().store->conn();
        ASSERT_TRUE(store::configs::upsert_node(*conn, {"own-srv_1", "Mine", "192.0.2.5", 443, "aes-128-gcm",
                                                        "node:own-srv_1", "manual", "mine"}));
    }
    ASSERT_TRUE(secrets::set_secret("node:own-srv_1", "my-password"));
    const auto mine = stored_node("own-srv_1");
    for (const json& p : {payload(), payload({{"password", " "}})}) {
        auto refused = keep(p);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, "UPSTREAM_ERROR");
        EXPECT_EQ(refused.error().reason(), "invalid_response");
        EXPECT_EQ(stored_node("own-srv_1"), mine);
        EXPECT_EQ(*secrets::get_secret("node:own-srv_1"), "my-password");
        EXPECT_FALSE(node());
    }
    {
        auto conn = test::process_stores().store->conn();
        ASSERT_TRUE(store::configs::delete_node(*conn, "own-srv_1"));
    }

    // Two servers whose credentials carry one node id: the second is refused, the first keeps its node.
    ASSERT_TRUE(keep(payload()));
    const std::string second =
        payload({{"server_id", "srv_2"}, {"host", "198.51.100.2"}, {"password", "pw-2"}}).dump();
    auto clash = verify_and_store("srv_2", second, signature(second), kKeyId);
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().reason(), "invalid_response");
    EXPECT_EQ(node()->server, "203.0.113.9");
    EXPECT_EQ(node()->source_key, "srv_1");
    EXPECT_EQ(*secrets::get_secret("node:own-srv_1"), "pw-1");
    auto conn = test::process_stores().store->conn();
    EXPECT_FALSE(store::configs::find_node_by_source_key(*conn, "owned", "srv_2").value());
}

// Several credentials stored as one: one answer each in their order, unchanged ones untouched, and a
// password store that cannot write puts every row back.
TEST_F(Credentials, ABatchIsStoredAsOne) {
    ASSERT_TRUE(keep(payload()));
    const auto first = node();
    auto checked = [&](const std::string& server, json extra) {
        extra["server_id"] = server;
        if (!extra.contains("node_id"))
            extra["node_id"] = "own-" + server;
        const std::string text = payload(extra).dump();
        return verify(server, text, signature(text), kKeyId).value();
    };
    const auto store_batch = [](const std::vector<CredentialPayload>& batch) {
        auto conn = test::process_stores().store->conn();
        return store_verified(*conn, batch);
    };
    // srv_3 asks for the id srv_2 takes in this very batch.
    const auto answers =
        store_batch({checked("srv_1", json::object()), checked("srv_2", {{"password", "pw-2"}}),
                     checked("srv_3", {{"node_id", "own-srv_2"}}),
                     checked("srv_4", {{"password", "pw-4"}, {"port", 9004}})});
    ASSERT_EQ(answers.size(), 4u);
    ASSERT_TRUE(answers[0]);
    EXPECT_EQ(node(), first);  // unchanged: not even rewritten
    ASSERT_TRUE(answers[1]);
    EXPECT_EQ(answers[1]->node_id, "own-srv_2");
    ASSERT_FALSE(answers[2]);
    EXPECT_EQ(answers[2].error().reason(), "invalid_response");
    ASSERT_TRUE(answers[3]);
    EXPECT_EQ(answers[3]->port, 9004);
    EXPECT_EQ(*secrets::get_secret("node:own-srv_2"), "pw-2");
    EXPECT_EQ(*secrets::get_secret("node:own-srv_4"), "pw-4");

    // The password file cannot be written (a folder stands in its place).
    const auto file = secrets::installed()->path();
    const auto aside = file.string() + ".aside";
    std::filesystem::rename(file, aside);
    std::filesystem::create_directory(file);
    const auto failed = store_batch({checked("srv_1", {{"port", 9001}}), checked("srv_5", {})});
    std::filesystem::remove(file);
    std::filesystem::rename(aside, file);
    for (const auto& answer : failed) {
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message, "保存节点密码失败");
    }
    EXPECT_EQ(node(), first);
    auto conn = test::process_stores().store->conn();
    EXPECT_FALSE(store::configs::find_node_by_source_key(*conn, "owned", "srv_5").value());
}

// The credential the fake control plane signs for a real ss-server becomes a node that carries traffic.
TEST(CredentialFlow, AnOwnedNodeFromTheControlPlaneCarriesTraffic) {
    test::reset_account();
    testing::TestCa ca;
    testing::FakeControlPlane fake(ca);
    install_keys_for_testing({{fake.key_id(), fake.public_key_b64()}});
    configure({fake.base_url(), ca.ca_file().string()});
    testing::SsServer ss("aes-256-gcm", "own-node-password");
    testing::ScriptedHttpServer page;
    page.on("GET", "/hello", testing::ScriptedResponse::text(200, "hello through the node"));
    fake.set_credential("srv_e2e", json{{"server_id", "srv_e2e"},
                                        {"node_id", "own-e2e"},
                                        {"host", ss.host()},
                                        {"port", ss.port()},
                                        {"method", ss.method()},
                                        {"password", ss.password()},
                                        {"expires_at", base::format_rfc3339(base::now_ms() + 3'600'000)}});

    auto reply =
        with_credential_lock([] { return ControlPlane::current()->post("/v1/servers/srv_e2e/credentials"); });
    ASSERT_TRUE(reply) << reply.error().message;
    auto owned =
        verify_and_store("srv_e2e", (*reply)["payload"].get<std::string>(),
                         (*reply)["signature"].get<std::string>(), (*reply)["key_id"].get<std::string>());
    ASSERT_TRUE(owned) << owned.error().message;

    auto fetched = test::fetch_through_owned_node("srv_e2e", page.url("/hello"));
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(*fetched, "hello through the node");
    install_keys_for_testing({});
    configure({});
}

}  // namespace
}  // namespace tolm::control_plane::credentials
