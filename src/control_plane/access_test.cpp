// The access-token flow against the fake control plane, on a clock the test moves: reuse, refresh, the one
// retry, re-registration and the end of an e-mail session.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/time.hpp"
#include "base/ui_event.hpp"
#include "src/control_plane/auth.hpp"
#include "src/control_plane/clock.hpp"
#include "src/control_plane/control_plane_test_support.hpp"
#include "testing/control_plane_server.hpp"
#include "testing/test_ca.hpp"

namespace tolm::control_plane::auth {
namespace {

using nlohmann::json;
using Fault = testing::FakeControlPlane::Fault;

// Milliseconds since the epoch; the manual clock starts here, and the expiries the tests write
// themselves are offsets from it.
constexpr std::int64_t kStart = 1'800'000'000'000;
constexpr const char* kRefresh = "/v1/auth/refresh";
constexpr const char* kDevice = "/v1/auth/device";

// Runs each test against a fresh fake control plane and a manual clock, and records the UI events
// that are emitted. The account records are process-wide, so the constructor resets them and the
// destructor undoes what it installed.
class Access : public ::testing::Test {
  protected:
    // The body runs after the members are built, so the clock, the CA file and the server's URL
    // all exist by the time they are installed.
    Access() {
        test::reset_account();
        clock::use_manual_clock(&manual);
        configure({fake.base_url(), ca.ca_file().string()});
        previous = base::install_ui_emitter(
            [this](const std::string& name, json payload) { events.emplace_back(name, std::move(payload)); });
    }
    // This body runs before the members are destroyed. The clock pointer and the emitter, which
    // captures `this`, are therefore detached while `manual` and `events` still exist.
    ~Access() override {
        clock::use_manual_clock(nullptr);
        configure({});
        base::install_ui_emitter(previous);
    }
    // `rejected` stands for a token that a server has just refused; without it the call is an
    // ordinary request for a token.
    CpResult<std::string> access(std::optional<std::string_view> rejected = std::nullopt) {
        return ensure_access(base_url(), *http_client(kDefaultTimeout), rejected);
    }
    // A device session opened by the first call.
    std::string registered() {
        auto token = access();
        EXPECT_TRUE(token) << token.error().message;
        return token ? *token : std::string();
    }
    // 900,000 - 30,000 = 870,000 ms. Reuse needs more than 30 s left, so a token issued at the
    // current time is now just due for refresh.
    void expire_access() { manual.advance_ms(15 * 60'000 - 30'000); }  // exactly 30 s left

    // The declaration order matters: `fake` takes `ca` and reads `manual` through its lambda, so
    // both must be built before it and destroyed after it.
    base::ManualClock manual{kStart};
    testing::TestCa ca;
    testing::FakeControlPlane fake{ca, [this] { return manual.now_ms(); }};
    base::UiEmitter previous;
    std::vector<std::pair<std::string, json>> events;
};

TEST_F(Access, FirstUseRegistersTheDeviceThenReusesTheToken) {
    // The counter is never reset between tests in the same process, so only differences from this
    // value mean anything.
    const auto epoch = SESSION_EPOCH.load();
    const std::string token = registered();
    const auto device = existing_device();
    ASSERT_TRUE(device);
    // The server's record is compared with a hash computed here from the locally stored secret,
    // which shows that both sides derive it in the same way.
    EXPECT_EQ(fake.secret_hash_of(device->device_id), secret_hash(device->device_secret));
    EXPECT_EQ(device->account_id, load_tokens()->account_id);
    EXPECT_EQ(stored_account_marker(), device->account_id);
    EXPECT_EQ(SESSION_EPOCH.load(), epoch + 1);

    manual.advance_ms(15 * 60'000 - 31'000);  // 31 s left: reused
    EXPECT_EQ(access().value(), token);
    EXPECT_EQ(access("someone-elses").value(), token);  // superseded: the stored one
    EXPECT_EQ(fake.count(kRefresh), 0u);
    // The refused token itself is never handed back, however long it has left.
    const std::string renewed = access(token).value();
    EXPECT_NE(renewed, token);
    EXPECT_EQ(fake.count(kRefresh), 1u);
    // The renewed token was issued at the clock's present time, so its 15 minutes run from there.
    // Moving 870,000 ms leaves exactly 30 s, one second less than the reuse case above, and forces
    // the second refresh.
    manual.advance_ms(15 * 60'000 - 30'000);
    EXPECT_NE(access().value(), renewed);
    EXPECT_EQ(fake.count(kRefresh), 2u);
    EXPECT_EQ(fake.count(kDevice), 1u);
}

// Eight callers find the same token due for refresh. Whoever takes REFRESH_LOCK first renews it;
// the others wait and must then look at the stored token again instead of refreshing with what
// they saw earlier.
TEST_F(Access, ConcurrentCallersShareOneRefresh) {
    registered();
    expire_access();
    // Sized up front, so each thread writes through a reference to its own slot and no element
    // moves.
    std::vector<std::string> tokens(8);
    std::vector<std::jthread> threads;
    for (auto& slot : tokens)
        threads.emplace_back([&, this] { slot = access().value_or(""); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(fake.count(kRefresh), 1u);
    for (const auto& t : tokens)
        EXPECT_EQ(t, tokens.front());
    // Eight failures would all become the same empty text and pass the comparison above; this
    // check rules that out.
    EXPECT_FALSE(tokens.front().empty());
}

TEST_F(Access, APassingFailureIsRetriedOnceAfterTwoSeconds) {
    registered();
    expire_access();
    const std::string stored = load_tokens()->access_token;
    // Two scripted 503 replies use up both the first attempt and its retry, so the call has to
    // fail.
    fake.fail(kRefresh, Fault{Fault::Kind::Status, 503, "", 2});
    const auto before = manual.now_ms();
    auto failed = access();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "UPSTREAM_ERROR");
    EXPECT_EQ(fake.count(kRefresh), 2u);
    // The test does not move the clock here, so the difference is the retry wait itself, which
    // runs on the manual clock and takes no real time.
    EXPECT_EQ(manual.now_ms() - before, 2'000);
    EXPECT_EQ(load_tokens()->access_token, stored);  // kept for the next call

    // With a single failing reply the retry succeeds, which takes the count from 2 to 4.
    fake.fail(kRefresh, Fault{Fault::Kind::Status, 502, "", 1});
    EXPECT_TRUE(access());
    EXPECT_EQ(fake.count(kRefresh), 4u);

    // No retry once the first attempt and the wait together pass 50 s.
    expire_access();
    // Counts the handler's calls. Each one uses up 49 s, and with the 2 s wait that makes 51 s,
    // past the 50 s limit, so the handler must run only once.
    int slow = 0;
    fake.server().on("POST", kRefresh, [&](const testing::RecordedRequest&) {
        ++slow;
        manual.advance_ms(49'000);
        return testing::ScriptedResponse::json(503, "");
    });
    EXPECT_FALSE(access());
    EXPECT_EQ(slow, 1);
}

TEST_F(Access, ADeadSessionRegistersTheDeviceAgainOrEndsTheEmailSession) {
    registered();
    const auto device = existing_device()->device_id;
    expire_access();
    // The access token is due and its refresh token is no longer accepted, so the refresh ends in
    // a dead session, not a passing failure.
    fake.revoke_refresh_tokens();
    const auto epoch = SESSION_EPOCH.load();
    EXPECT_TRUE(access());
    EXPECT_EQ(fake.count(kDevice), 2u);
    EXPECT_EQ(existing_device()->device_id, device);  // the same identity, registered again
    EXPECT_EQ(SESSION_EPOCH.load(), epoch + 2);       // the clearing, then tokens stored where none were
    // Replacing a dead device session is silent; the account-cleared event belongs to the e-mail
    // case below.
    EXPECT_TRUE(events.empty());

    // A revoked device is not registered again.
    expire_access();
    // PERMISSION_DENIED with the reason device_revoked counts as dead in session_is_dead, so the
    // tokens go, but the registration count stays at the 2 reached above.
    fake.fail(kRefresh, Fault{Fault::Kind::Status, 403,
                              R"({"code":"FORBIDDEN","details":{"reason":"device_revoked"}})", 1});
    auto revoked = access();
    ASSERT_FALSE(revoked);
    EXPECT_EQ(revoked.error().code, "PERMISSION_DENIED");
    EXPECT_EQ(fake.count(kDevice), 2u);
    EXPECT_FALSE(load_tokens());

    // An e-mail session that dies is cleared and announced; the marker stays.
    TokenSet email = TokenSet{"acc_e",      "dev",
                              "at",         base::format_rfc3339(kStart),
                              "rt-unknown", base::format_rfc3339(kStart + 86'400'000),
                              "email",      "a@example.org"};
    // The clock is already 1,740,000 ms past kStart, so the access token has expired while the
    // refresh expiry, a day after kStart, lies ahead. The session therefore ends because the
    // server does not know "rt-unknown", not because of a local date.
    ASSERT_TRUE(store_tokens(email));
    auto ended = access();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().code, "UNAUTHENTICATED");
    EXPECT_EQ(ended.error().message, "登录已过期，请重新登录");
    EXPECT_FALSE(load_tokens());
    // store_tokens wrote this marker. Unlike a refused sign-out in logout_failure, an e-mail
    // session that dies during a refresh leaves it in place.
    EXPECT_EQ(stored_account_marker(), "acc_e");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "my-server-account-cleared");
    EXPECT_EQ(events[0].second["reason"], "token_invalid");
}

TEST_F(Access, RefusalsBeforeAnyRequest) {
    // An expired session, no identity, and a marker: the identity is lost and nothing is sent.
    ASSERT_TRUE(store_tokens(TokenSet{"acc_m", "dev", "at", base::format_rfc3339(kStart - 1), "rt",
                                      base::format_rfc3339(kStart + 86'400'000), "device", std::nullopt}));
    // store_tokens has also written the marker "acc_m". With no device entry beside it,
    // load_device answers device_identity_lost instead of making a new identity.
    auto lost = access();
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().reason(), "device_identity_lost");
    EXPECT_EQ(fake.server().request_count(), 0u);

    // Unreadable replies store nothing.
    test::reset_account();
    // "{}" is valid JSON but lacks the required members, so read_token_set gives nothing even
    // though the status is 200.
    fake.fail(kDevice, Fault{Fault::Kind::Status, 200, "{}", 1});
    EXPECT_EQ(access().error().message, "设备注册响应格式不正确");
    EXPECT_FALSE(load_tokens());
    // Each fault covers one request. Since nothing is stored after a refusal, every round starts
    // without tokens and asks for a registration again.
    for (auto kind : {Fault::Kind::Malformed, Fault::Kind::NonUtf8, Fault::Kind::Oversized,
                      Fault::Kind::OversizedUndeclared}) {
        fake.fail(kDevice, Fault{kind, 200, "", 1});
        auto refused = access();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, "UPSTREAM_ERROR");
        EXPECT_EQ(refused.error().reason(), "invalid_response");
    }
    EXPECT_FALSE(load_tokens());
}

}  // namespace
}  // namespace tolm::control_plane::auth
