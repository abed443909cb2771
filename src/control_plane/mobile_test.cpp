// Export to other devices: the origin rule, the links, the QR images as a phone reads them, the token reply
// and the count of ready servers.
#include "src/control_plane/mobile.hpp"

#include <gtest/gtest.h>

#include "src/control_plane/control_plane_test_support.hpp"
#include "src/store/configs.hpp"
#include "src/store/servers.hpp"

namespace tolm::control_plane::mobile {
namespace {

using nlohmann::json;

const std::string kToken = "mx_" + std::string(40, 'a') + "-_Z";

TEST(ProfileOrigins, TheOriginRuleAndTheLinks) {
    for (const char* refused :
         {"http://cp.example.org", "ftp://cp.example.org", "not a url", "https://", "https://workers.dev",
          "https://a.workers.dev", "https://A.WORKERS.DEV.", "https://workers.dev."}) {
        auto origin = ProfileOrigin::parse(refused);
        ASSERT_FALSE(origin) << refused;
        EXPECT_EQ(origin.error().details, (json{{"reason", "insecure_profile_origin"}})) << refused;
    }
    EXPECT_TRUE(ProfileOrigin::parse("https://myworkers.dev"));

    auto plain = ProfileOrigin::parse("  https://cp.example.org/ \n");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->profile_url(kProfilePath, kToken).value(),
              "https://tolm:" + kToken + "@cp.example.org/v1/mobile/profile");
    auto nested = ProfileOrigin::parse("https://u:p@cp.example.org:8443/base//?q=1#f");
    ASSERT_TRUE(nested);
    EXPECT_EQ(nested->profile_url("/v1/mobile/profile/ss", kToken).value(),
              "https://tolm:" + kToken + "@cp.example.org:8443/base/v1/mobile/profile/ss");
    EXPECT_EQ(nested->endpoint(kProfilePath).value(), "https://cp.example.org:8443/base/v1/mobile/profile");

    const std::string link = scheme_url("https://tolm:t@h/p?a=b&c");
    EXPECT_EQ(link, "sing-box://import-remote-profile?url=https%3A%2F%2Ftolm%3At%40h%2Fp%3Fa%3Db%26c#Tolm");

    EXPECT_TRUE(is_export_token(kToken));
    for (const std::string& bad : {kToken.substr(1), kToken + "a", "zz" + kToken.substr(2),
                                   kToken.substr(0, 45) + ".", kToken.substr(0, 45) + "+"})
        EXPECT_FALSE(is_export_token(bad)) << bad;
}

TEST(ProfileOrigins, TheFourFormatsAndTheirQrCodesReadBack) {
    auto origin = ProfileOrigin::parse("https://cp.example.org");
    auto formats = build_formats(*origin, kToken);
    ASSERT_TRUE(formats);
    ASSERT_EQ(formats->size(), 4u);
    const char* names[] = {"singbox", "clash", "ss", "shadowrocket"};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& f = (*formats)[i];
        EXPECT_EQ(f.format, names[i]);
        const std::string expected = i == 0 ? scheme_url(f.url) : f.url;
        EXPECT_EQ(test::decode_qr(f.qr_data_url), expected) << f.format;
    }
    EXPECT_EQ((*formats)[0].url, "https://tolm:" + kToken + "@cp.example.org/v1/mobile/profile");

    // A version-2 code is 25 modules a side: 20 pixels each with the quiet zone makes 660.
    const auto svg = qr_svg("https://example.org/ab");
    ASSERT_TRUE(svg);
    EXPECT_NE(svg->find(R"(width="660")"), std::string::npos);
    EXPECT_NE(svg->find("#000"), std::string::npos);
    auto too_long = qr_data_url(std::string(3000, 'x'));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().details, (json{{"reason", "qr_encode_failed"}}));
}

TEST(ProfileOrigins, ClientDownloads) {
    const auto singbox = clients_qr("singbox");
    ASSERT_TRUE(singbox);
    ASSERT_EQ(singbox->size(), 2u);
    EXPECT_EQ((*singbox)[0].platform, "ios");
    EXPECT_EQ((*singbox)[1].platform, "android");
    EXPECT_EQ(test::decode_qr((*singbox)[1].qr_data_url), (*singbox)[1].url);
    EXPECT_EQ(clients_qr("cmfa")->size(), 1u);
    EXPECT_EQ(clients_qr("shadowrocket")->at(0).platform, "ios");
    EXPECT_EQ(clients_qr("hiddify")->size(), 2u);
    for (const char* unknown : {"SingBox", ""})
        EXPECT_EQ(clients_qr(unknown).error().details, (json{{"reason", "unknown_client"}})) << unknown;
}

TEST(ExportReplies, TokenRepliesAndErrors) {
    EXPECT_TRUE(decode_token("/v1/mobile/token", 204, "").value().is_null());
    EXPECT_TRUE(decode_token("/v1/mobile/token", 200, " \n").value().is_null());
    EXPECT_EQ(decode_token("/v1/mobile/token", 200, "plain").error().message, "控制面响应格式不正确");
    EXPECT_EQ(decode_token("/v1/mobile/token", 409, "").error().reason(), "conflict");

    const auto internal = error_from_body(500, R"({"code":"INTERNAL","details":{"reason":"db_down"}})");
    EXPECT_EQ(internal.code, "INTERNAL");
    EXPECT_EQ(internal.reason(), "db_down");
    const auto other = error_from_body(404, R"({"code":"NOT_FOUND","details":{"reason":"no_token"}})");
    EXPECT_EQ(other.reason(), "no_token");
    EXPECT_EQ(error_from_body(500, R"({"details":{"reason":"x"}})").code, "UPSTREAM_ERROR");
}

TEST(ExportReplies, ReadyServersCounted) {
    test::reset_account();
    EXPECT_EQ(ready_server_count(), 0u);
    {
        auto conn = test::process_stores().store->conn();
        ASSERT_TRUE(store::configs::upsert_node(
            *conn, {"own-1", "n", "203.0.113.1", 8388, "aes-256-gcm", "node:own-1", "owned", "s1"}));
        const auto server = [&](const char* id, const char* state, bool linked) {
            store::servers::ServerInput in;
            in.id = id;
            in.state = state;
            ASSERT_TRUE(store::servers::upsert(*conn, in));
            if (linked) {
                ASSERT_TRUE(store::servers::set_node(*conn, id, "own-1"));
            }
        };
        server("s1", "active", true);
        server("s2", "active", false);
        server("s3", "Active", true);
        server("s4", "installing", true);
        server("s5", "healthy", true);
    }
    EXPECT_EQ(ready_server_count(), 2u);
}

}  // namespace
}  // namespace tolm::control_plane::mobile
