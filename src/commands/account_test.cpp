// The account and export commands as the page calls them, through the dispatcher, against the fake control
// plane, with a real tolm.db and secrets.enc: sign-in, the shared refresh, sign-out with its clean-up, the
// fresh registration, the export pages with their QR codes and the saved profile, and afterwards no token,
// secret or code in the database or the log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/ui_event.hpp"
#include "src/commands/bodies.hpp"
#include "src/commands/commands_test_support.hpp"
#include "src/commands/dispatch.hpp"
#include "src/control_plane/auth.hpp"
#include "src/control_plane/clock.hpp"
#include "src/control_plane/control_plane_test_support.hpp"
#include "src/control_plane/mobile.hpp"
#include "src/secrets/store.hpp"
#include "src/services/not_built_services.hpp"
#include "src/store/configs.hpp"
#include "src/store/servers.hpp"
#include "src/store/settings.hpp"
#include "testing/control_plane_server.hpp"
#include "testing/temp_home.hpp"
#include "testing/test_ca.hpp"

namespace tolm::commands {
namespace {

using nlohmann::json;
using Fault = testing::FakeControlPlane::Fault;
namespace auth = control_plane::auth;
namespace cp_test = control_plane::test;

// Where the manual clock starts, in milliseconds. It moves only when a test sets or advances it,
// so a token's lifetime passes without waiting.
constexpr std::int64_t kStart = 1'800'000'000'000;
constexpr const char* kEmail = "user@example.org";

// Reports a proxy core that is stopped already; everything else keeps the behaviour of
// NotBuiltServices.
class StoppedServices final : public services::NotBuiltServices {
  public:
    services::JsonResult runtime_status() override { return json{{"state", "stopped"}}; }
    services::JsonResult runtime_stop() override { return json{{"state", "stopped"}}; }
};

// One command's reply: `value` is the result when `ok` is true, and the error envelope when it is
// false.
struct AccountAnswer {
    bool ok = false;
    json value;
};

// Runs the commands through the dispatcher with the process-wide stores, a fake control plane and
// a clock the test moves. The stores outlive a single test, so each one begins by resetting the
// account.
class AccountCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        auto& stores = cp_test::process_stores();
        // The global store can be set by another test in the same process; these tests then skip
        // and leave it alone.
        if (store::GLOBAL.get() != stores.store || !secrets::installed())
            GTEST_SKIP() << "the process-wide stores were set by another test";
        cp_test::reset_account();
        control_plane::clock::use_manual_clock(&manual);
        control_plane::configure({fake.base_url(), ca.ca_file().string()});
        // Keeps the page's events for counting. The lock is there because commands can raise them
        // on other threads than the test's.
        previous = base::install_ui_emitter([this](const std::string& name, json payload) {
            std::lock_guard lock(mu);
            events.emplace_back(name, std::move(payload));
        });
    }
    // The clock pointer and the emitter both refer to this fixture, so they have to be taken out
    // of the process before its members are destroyed.
    void TearDown() override {
        control_plane::clock::use_manual_clock(nullptr);
        control_plane::configure({});
        base::install_ui_emitter(previous);
    }

    // Sends one command and returns at once. The promise is shared with the reply callback because
    // the answer may come after this function has returned. A command has to answer exactly once:
    // a second set_value would throw.
    std::future<AccountAnswer> start(const std::string& name, json args = json::object()) {
        auto promise = std::make_shared<std::promise<AccountAnswer>>();
        auto future = promise->get_future();
        Context context{nullptr, services, nullptr};
        EXPECT_TRUE(
            handle_invoke(*built_registry(), context,
                          Invocation{name, std::move(args), Reply(name, [promise, name](bool ok, json value) {
                                         // Only a successful reply is held against the shape
                                         // expected for that command.
                                         if (ok)
                                             test::expect_reply_fits(name, value);
                                         promise->set_value(AccountAnswer{ok, std::move(value)});
                                     })}));
        return future;
    }
    AccountAnswer call(const std::string& name, json args = json::object()) {
        auto future = start(name, std::move(args));
        EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready) << name;
        return future.get();
    }
    json ok(const std::string& name, json args = json::object()) {
        const AccountAnswer a = call(name, std::move(args));
        EXPECT_TRUE(a.ok) << name << " " << a.value;
        return a.value;
    }
    // The counterpart of ok(): it expects a failure and returns the envelope, from which the tests
    // read the code and details.
    json refused(const std::string& name, json args = json::object()) {
        const AccountAnswer a = call(name, std::move(args));
        EXPECT_FALSE(a.ok) << name << " " << a.value;
        return a.value;
    }
    // The start has to come first, since it makes the fake control plane issue the code that
    // code_for then reads.
    json sign_in() {
        ok("my_server_login_start", json{{"email", kEmail}});
        return ok("my_server_login_verify", json{{"email", kEmail}, {"code", *fake.code_for(kEmail)}});
    }
    // One own server ready to serve, with its node and the node's password.
    void own_ready_server() {
        auto conn = cp_test::process_stores().store->conn();
        // The three records refer to one another: the node names its server srv_1 and its password
        // entry node:own-1, the server row names the node, and the secret is stored under that
        // same entry.
        ASSERT_TRUE(store::configs::upsert_node(
            *conn, {"own-1", "东京", "203.0.113.7", 8388, "aes-256-gcm", "node:own-1", "owned", "srv_1"}));
        store::servers::ServerInput in;
        in.id = "srv_1";
        in.state = "active";
        in.node_id = "own-1";
        ASSERT_TRUE(store::servers::upsert(*conn, in));
        ASSERT_TRUE(secrets::set_secret("node:own-1", "own-node-password"));
    }
    std::size_t events_named(const std::string& name) {
        std::lock_guard lock(mu);
        return std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.first == name; });
    }
    // Starts all the calls before it waits for the first, so that they overlap. The answers come
    // back in the order of the calls, not in the order they finished.
    std::vector<AccountAnswer> concurrently(const std::string& name, int n) {
        std::vector<std::future<AccountAnswer>> futures;
        for (int i = 0; i < n; ++i)
            futures.push_back(start(name));
        std::vector<AccountAnswer> answers;
        for (auto& f : futures)
            answers.push_back(f.get());
        return answers;
    }

    base::log::ScopedCapture capture{base::log::LevelFilter::Trace};
    // The order of these members matters: the fake is built from the CA and reads the manual clock
    // for its own time, so both are declared before it and destroyed after it.
    base::ManualClock manual{kStart};
    testing::TestCa ca;
    testing::FakeControlPlane fake{ca, [this] { return manual.now_ms(); }};
    std::shared_ptr<StoppedServices> services = std::make_shared<StoppedServices>();
    base::UiEmitter previous;
    // Guards `events`.
    std::mutex mu;
    std::vector<std::pair<std::string, json>> events;
};

TEST_F(AccountCommands, SignInWithTheCodeFromTheOutbox) {
    // The fault's last field is the number of requests it hits. With 1 the first start is limited
    // and the second goes through.
    fake.fail("/v1/auth/email/start",
              Fault{Fault::Kind::Status, 429,
                    R"({"code":"RATE_LIMITED","details":{"retry_after_seconds":45}})", 1});
    const json limited = refused("my_server_login_start", json{{"email", kEmail}});
    EXPECT_EQ(limited["code"], "RATE_LIMITED");
    EXPECT_EQ(limited["details"]["retry_after_seconds"], 45);
    // The fake's error body has no message, and the reply shows that none is made up for it.
    EXPECT_EQ(limited["message"], "");
    EXPECT_TRUE(
        capture.sink().contains("登录：验证码请求失败 code=RATE_LIMITED reason=rate_limited retryable=true "
                                "cooldown_seconds=45"));

    EXPECT_EQ(ok("my_server_login_start", json{{"email", kEmail}}),
              (json{{"sent", true}, {"cooldown_seconds", 60}}));
    const json wrong = refused("my_server_login_verify", json{{"email", kEmail}, {"code", "wrong"}});
    EXPECT_EQ(wrong["code"], "INVALID_ARGUMENT");
    // One wrong code leaves two attempts, so the same code from the outbox is still accepted
    // below.
    EXPECT_EQ(wrong["details"]["attempts_remaining"], 2);

    const json state =
        ok("my_server_login_verify", json{{"email", kEmail}, {"code", *fake.code_for(kEmail)}});
    EXPECT_EQ(state["logged_in"], true);
    EXPECT_EQ(state["email"], kEmail);
    EXPECT_EQ(state["account_kind"], "email");
    const std::string device_id = state["device_id"];
    // The prefix dev_ and 22 more characters.
    EXPECT_EQ(device_id.size(), 26u);
    EXPECT_TRUE(device_id.starts_with("dev_"));
    // The control plane is given only a hash of the device secret, so the secret kept here is
    // hashed the same way to compare them.
    EXPECT_EQ(fake.secret_hash_of(device_id), auth::secret_hash(auth::existing_device()->device_secret));
    {
        auto conn = cp_test::process_stores().store->conn();
        EXPECT_EQ(store::settings::get(*conn, store::settings::CONTROL_PLANE_ACCOUNT_ID).value(),
                  state["account_id"]);
    }
    EXPECT_EQ(ok("my_server_account"), state);
    EXPECT_EQ(ok("my_server_identity"), (json{{"has_identity", true}, {"account_id", state["account_id"]}}));
}

// Calls that need a new access token at the same moment must wait for one refresh and not each
// send their own. A second refresh with the same refresh token could be refused and end the
// session.
TEST_F(AccountCommands, TwentyExportsShareOneRefresh) {
    sign_in();
    own_ready_server();
    manual.advance_ms(15 * 60'000);  // the access token has expired
    for (const auto& a : concurrently("mobile_export_get", 20)) {
        ASSERT_TRUE(a.ok) << a.value;
        EXPECT_EQ(a.value["state"], "ok");
    }
    EXPECT_EQ(fake.count("/v1/auth/refresh"), 1u);

    // A token the control plane has revoked: one refresh, at most one retry per call.
    fake.revoke_access_tokens();
    // Taken before the second round because the first has already made token requests. Twenty
    // calls with at most one retry each give the limit of 40.
    const std::size_t tokens_before = fake.count("/v1/mobile/token");
    for (const auto& a : concurrently("mobile_export_get", 20))
        EXPECT_EQ(a.value["state"], "ok") << a.value;
    // The count runs from the start of the test: one refresh for the expired token and one for the
    // revoked token.
    EXPECT_EQ(fake.count("/v1/auth/refresh"), 2u);
    EXPECT_LE(fake.count("/v1/mobile/token") - tokens_before, 40u);

    // A refresh the control plane refuses ends the e-mail session here and tells the page.
    manual.advance_ms(15 * 60'000);
    // With the access token expired and the refresh token revoked, the next export has to refresh
    // and is refused.
    fake.revoke_refresh_tokens();
    const json ended = refused("mobile_export_get");
    EXPECT_EQ(ended["code"], "UNAUTHENTICATED");
    EXPECT_EQ(events_named("my-server-account-cleared"), 1u);
    // Only the call that met the refusal answers with an error. After it the account is simply
    // signed out, and an export says login_required.
    EXPECT_EQ(ok("mobile_export_get"), (json{{"state", "login_required"}}));
    EXPECT_EQ(ok("my_server_account")["logged_in"], false);
}

TEST_F(AccountCommands, PassingRefreshFailuresAndAStalledControlPlane) {
    control_plane::clock::use_manual_clock(nullptr);  // this part waits for real
    // The fake still dates its tokens by the manual clock, so that clock is set to the real time
    // before signing in; otherwise the two sides would disagree on when a token expires.
    manual.set_ms(base::now_ms());
    // A token that lives zero seconds has expired when it arrives, so the next command has to
    // refresh.
    fake.set_access_lifetime(std::chrono::seconds(0));
    sign_in();
    own_ready_server();
    const auto kept = auth::load_tokens()->refresh_token;
    // Two faults use up the first attempt and its single retry, so the export fails.
    fake.fail("/v1/auth/refresh", Fault{Fault::Kind::Status, 503, "", 2});
    EXPECT_EQ(refused("mobile_export_get")["code"], "UPSTREAM_ERROR");
    const auto at = fake.arrivals("/v1/auth/refresh");
    ASSERT_EQ(at.size(), 2u);
    // The retry waits its 2 seconds; the upper bound only tells that wait from none at all and from a hang.
    EXPECT_GE(at[1] - at[0], std::chrono::milliseconds(1'900));
    EXPECT_LT(at[1] - at[0], std::chrono::seconds(20));
    // A 503 says nothing about the session, so the refresh token stays, unlike after the refused
    // refresh in the test above.
    EXPECT_EQ(auth::load_tokens()->refresh_token, kept);

    // A stall ends in TIMEOUT; the account answers with it for 60 seconds, then with the state again.
    fake.set_access_lifetime(std::chrono::minutes(15));
    // Back to the manual clock, so that the 60 seconds below need no real wait.
    control_plane::clock::use_manual_clock(&manual);
    // The stored token was issued with no lifetime. Moving its expiry one hour ahead keeps a
    // refresh out of the sign-out and the account calls that follow, which move the clock by only
    // 61 seconds.
    ASSERT_TRUE(auth::store_tokens([&] {
        auto t = *auth::load_tokens();
        t.access_expires_at = base::format_rfc3339(manual.now_ms() + 3'600'000);
        return t;
    }()));
    fake.fail("/v1/auth/logout", Fault{Fault::Kind::Stall});
    const json stalled = refused("my_server_logout");
    EXPECT_EQ(stalled["code"], "TIMEOUT");
    EXPECT_TRUE(auth::load_tokens());  // nothing cleared
    // 59 seconds are still within the 60; the 2 added afterwards make 61 and end the wait.
    manual.advance_ms(59'000);
    EXPECT_EQ(refused("my_server_account")["code"], "TIMEOUT");
    manual.advance_ms(2'000);
    EXPECT_EQ(ok("my_server_account")["logged_in"], true);
}

TEST_F(AccountCommands, SignOutStoresTheDeviceSessionAndForgetsTheOwnNodes) {
    sign_in();
    own_ready_server();
    const std::string email_refresh = auth::load_tokens()->refresh_token;
    const json state = ok("my_server_logout");
    EXPECT_EQ(state["logged_in"], false);
    EXPECT_EQ(state["account_kind"], "device");
    const auto stored = auth::load_tokens();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->account_kind, "device");
    // The session left after signing out is a new one for the device, not the e-mail session under
    // another kind.
    EXPECT_NE(stored->refresh_token, email_refresh);
    {
        auto conn = cp_test::process_stores().store->conn();
        EXPECT_FALSE(store::configs::get_node(*conn, "own-1").value());
    }
    // The outer result says that the read worked; the optional inside it is empty because the
    // password is gone.
    EXPECT_FALSE(*secrets::get_secret("node:own-1"));
    EXPECT_EQ(events_named("node-list-changed"), 1u);

    // A sign-out the control plane refuses as no longer valid is done here anyway.
    sign_in();
    fake.fail("/v1/auth/logout", Fault{Fault::Kind::Status, 401,
                                       R"({"code":"UNAUTHENTICATED","details":{"reason":"token_invalid"}})"});
    EXPECT_EQ(ok("my_server_logout")["logged_in"], false);
    // Here no device session takes the place of the e-mail one: both the tokens and the account
    // marker are gone.
    EXPECT_FALSE(auth::load_tokens());
    EXPECT_FALSE(auth::stored_account_marker());
    // The count covers the whole test, so the two sign-outs together have raised this event once.
    EXPECT_EQ(events_named("my-server-account-cleared"), 1u);

    // One that cannot reach the control plane changes nothing.
    sign_in();
    // The first sign-out removed the node and its password, so they are stored again to show that
    // a failed one keeps them.
    own_ready_server();
    // Takes the 401 away, so that the stopped server is the only reason left for the failure.
    fake.clear_faults();
    fake.server().stop();
    EXPECT_EQ(refused("my_server_logout")["code"], "UPSTREAM_ERROR");
    EXPECT_EQ(auth::load_tokens()->account_kind, "email");
    EXPECT_TRUE(*secrets::get_secret("node:own-1"));
}

TEST_F(AccountCommands, AFreshRegistrationKeepsItsNewIdentityWhenTheRequestFails) {
    ok("my_server_identity");
    const json first = ok("my_server_register_device");
    EXPECT_TRUE(first["device_id"].get<std::string>().starts_with("dev_"));
    EXPECT_EQ(auth::existing_device()->device_id, first["device_id"]);
    fake.fail("/v1/auth/device", Fault{Fault::Kind::Status, 500, ""});
    EXPECT_EQ(refused("my_server_register_device")["code"], "UPSTREAM_ERROR");
    const auto kept = auth::existing_device();
    ASSERT_TRUE(kept);
    // The id differs from the first one although the request failed: the new identity is stored
    // whether or not the control plane accepts it. No session of the earlier identity is left
    // beside it.
    EXPECT_NE(kept->device_id, first["device_id"]);
    EXPECT_FALSE(auth::load_tokens());
}

TEST_F(AccountCommands, ExportPagesQrCodesAndTheSavedProfile) {
    EXPECT_EQ(ok("mobile_export_get"), (json{{"state", "login_required"}}));
    // The confirmation lets the command past its own check; the missing sign-in is what it then
    // reports.
    EXPECT_EQ(ok("mobile_export_rotate", json{{"confirm", true}}), (json{{"state", "login_required"}}));
    sign_in();
    EXPECT_EQ(ok("mobile_export_get"), (json{{"state", "no_ready_server"}}));
    // Without a ready server no export token is asked for.
    EXPECT_EQ(fake.count("/v1/mobile/token"), 0u);
    own_ready_server();

    const json page = ok("mobile_export_get");
    ASSERT_EQ(page["state"], "ok");
    EXPECT_EQ(page["node_count"], 1);
    const std::string token = *fake.export_token_of_email(kEmail);
    ASSERT_EQ(page["formats"].size(), 4u);
    for (const auto& format : page["formats"]) {
        const std::string url = format["url"];
        // The export token stands in the URL as the password of the user tolm.
        EXPECT_NE(url.find("tolm:" + token + "@"), std::string::npos) << url;
        const auto read = cp_test::decode_qr(format["qr_data_url"].get<std::string>());
        // The QR code is read back and compared. For singbox it holds the address made by
        // scheme_url; for the other formats it holds the page's URL as it is.
        EXPECT_EQ(read, format["format"] == "singbox" ? control_plane::mobile::scheme_url(url) : url);
    }
    EXPECT_EQ(ok("mobile_clients_qr", json{{"client", "cmfa"}})["platforms"].size(), 1u);
    EXPECT_EQ(refused("mobile_clients_qr", json{{"client", 3}})["details"]["reason"], "unknown_client");

    // A missing confirmation counts the same as false, and the count below shows that neither
    // reached the control plane.
    for (const json& args : {json::object(), json{{"confirm", false}}})
        EXPECT_EQ(refused("mobile_export_rotate", args)["details"]["reason"], "confirmation_required");
    EXPECT_EQ(fake.count("/v1/mobile/token/rotate"), 0u);
    const json rotated = ok("mobile_export_rotate", json{{"confirm", true}});
    EXPECT_EQ(fake.count("/v1/mobile/token/rotate"), 1u);
    // Rotating changes the token, and with it the URLs: one exported earlier differs from the one
    // on the new page.
    EXPECT_NE(*fake.export_token_of_email(kEmail), token);
    EXPECT_NE(rotated["formats"][0]["url"], page["formats"][0]["url"]);

    // The uneven spacing is deliberate: parsing the profile and writing it out again would change
    // it, so an equal file shows that the bytes were saved as they came.
    const std::string profile = "{\"outbounds\": [ {\"type\":\"shadowsocks\"} ],\n  \"log\":{} }\n";
    fake.set_profile(profile);
    testing::TempDir dir;
    const auto target = dir.path() / "tolm.json";
    // The target exists already with other content and a wider mode, so the save has to replace
    // the text and also narrow the mode to 0600. The profile carries a node's credentials.
    std::ofstream(target) << "older";
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    // The spaces around the path are dropped, as the path in the reply shows.
    const json saved = ok("mobile_export_save_file", json{{"path", "  " + target.string() + " "}});
    EXPECT_EQ(saved, (json{{"state", "saved"}, {"path", target.string()}, {"node_count", 1}}));
    EXPECT_EQ(base::read_file(target).value(), profile);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(refused("mobile_export_save_file", json{{"path", "relative/p.json"}})["details"]["kind"],
              "relative");

    // Here outbounds is an object, where the profile saved above has an array. It is refused
    // before the write, so the file keeps the earlier profile.
    fake.set_profile(R"({"outbounds":{}})");
    EXPECT_EQ(refused("mobile_export_save_file", json{{"path", target.string()}})["code"], "UPSTREAM_ERROR");
    EXPECT_EQ(base::read_file(target).value(), profile);
}

// Whether `secret` stands in `text`; a code of digits only counts when no digit touches it.
bool holds(const std::string& text, const std::string& secret) {
    const bool digits = secret.find_first_not_of("0123456789") == std::string::npos;
    // Goes on one character after each hit, since an occurrence that doesn't count may be followed
    // or overlapped by one that does.
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 1)) {
        const auto digit_at = [&](std::size_t i) {
            return i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]));
        };
        // The code 123456 doesn't count inside 1712345678, where a 7 stands on both sides, but it
        // does in "code=123456 ". This keeps a timestamp or an id from passing for a short code.
        // Any other secret counts wherever it stands.
        if (!digits || ((at == 0 || !digit_at(at - 1)) && !digit_at(at + secret.size())))
            return true;
    }
    return false;
}

// Whatever ran, the database (with its write-ahead log) and the log hold no token, secret or code.
TEST_F(AccountCommands, NoSecretReachesTheDatabaseOrTheLog) {
    sign_in();
    own_ready_server();
    ok("mobile_export_get");
    // Lets the access token expire, so that the second export brings a refresh, and with it new
    // tokens, into the run.
    manual.advance_ms(15 * 60'000);
    ok("mobile_export_get");
    ok("my_server_logout");
    ok("my_server_register_device");

    std::vector<std::string> secrets_seen = fake.issued_secrets();
    // The fake lists what it has issued; the device's own secret is added to that list here.
    secrets_seen.push_back(auth::existing_device()->device_secret);
    const auto dir = cp_test::process_stores().dir.path();
    std::string db = base::read_file(dir / "tolm.db").value_or("");
    // Recent writes may stand only in the write-ahead log, so it is searched too. If there is no
    // such file, it adds nothing.
    db += base::read_file(dir / "tolm.db-wal").value_or("");
    std::string log;
    for (const auto& r : capture.sink().records())
        log += r.message + "\n";
    // An empty log would pass the search below without proving anything.
    ASSERT_FALSE(log.empty());
    for (const auto& secret : secrets_seen) {
        // A very short secret could turn up by chance, and an empty one is found in any text.
        ASSERT_GE(secret.size(), 6u);
        EXPECT_FALSE(holds(db, secret)) << "the database holds a secret";
        EXPECT_FALSE(holds(log, secret)) << "the log holds a secret";
    }
}

}  // namespace
}  // namespace tolm::commands
