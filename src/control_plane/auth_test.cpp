// The stored records of the account and what is shown of them, on a real tolm.db and secrets.enc.
#include "src/control_plane/auth.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/time.hpp"
#include "base/ui_event.hpp"
#include "src/control_plane/clock.hpp"
#include "src/control_plane/control_plane_test_support.hpp"
#include "src/secrets/store.hpp"
#include "src/store/settings.hpp"

namespace tolm::control_plane::auth {
namespace {

using nlohmann::json;

// Milliseconds since the epoch. The manual clock starts here, so a refresh time of kNow + 1 is the
// earliest one still ahead.
constexpr std::int64_t kNow = 1'800'000'000'000;  // 2027-01-15T08:00:00Z

// Puts the process-wide account records, clock and UI emitter into a known state before each test.
// The destructor body runs before the members are destroyed, so the clock pointer and the
// emitter's captured this are withdrawn while both are still valid. Dropping either step would
// leave later tests calling into a dead fixture.
class Account : public ::testing::Test {
  protected:
    Account() {
        test::reset_account();
        clock::use_manual_clock(&manual);
        // Events land in a vector instead of the UI, which lets a test check both that one was
        // sent and that none was. The emitter returned here is the one put back at the end.
        previous = base::install_ui_emitter(
            [this](const std::string& name, json payload) { events.emplace_back(name, std::move(payload)); });
    }
    ~Account() override {
        clock::use_manual_clock(nullptr);
        base::install_ui_emitter(previous);
    }
    static std::optional<std::string> marker() { return stored_account_marker(); }
    // Writes the setting directly, without store_tokens, so a test can have a marker with no token
    // set behind it. A failed ASSERT_TRUE leaves this helper but not the calling test, which runs
    // on.
    static void set_marker(const std::string& value) {
        auto conn = test::process_stores().store->conn();
        ASSERT_TRUE(store::settings::set(*conn, store::settings::CONTROL_PLANE_ACCOUNT_ID, value));
    }
    // The access token expires at exactly kNow and the email is filled in whatever the kind, so
    // differences in the shown state come from the account, the kind and the refresh time.
    static TokenSet tokens(std::string account, std::string kind, std::int64_t refresh_ms) {
        return TokenSet{std::move(account),
                        "dev_1",
                        "at",
                        base::format_rfc3339(kNow),
                        "rt",
                        base::format_rfc3339_ms(refresh_ms),
                        std::move(kind),
                        "a@example.org"};
    }

    base::ManualClock manual{kNow};
    base::UiEmitter previous;
    std::vector<std::pair<std::string, json>> events;
};

// Works on plain text and values without the fixture, so the clock, the emitter and the stored
// account are not prepared here.
TEST(AccountRecords, ReadAndWriteRules) {
    const std::string written = write_token_set(TokenSet{"a", "d", "at", "x", "rt", "y", "", std::nullopt});
    // The exact text pins the key order, which is not alphabetical, and two empty cases: an empty
    // kind stays "" while an absent email is written as null.
    EXPECT_EQ(written, R"({"account_id":"a","device_id":"d","access_token":"at","access_expires_at":"x",)"
                       R"("refresh_token":"rt","refresh_expires_at":"y","account_kind":"","email":null})");
    const auto back = read_token_set(written);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->account_kind, "");
    EXPECT_FALSE(back->email);
    EXPECT_FALSE(read_token_set(R"({"account_id":"a"})"));
    // A repeated key is refused rather than letting one of the two account ids win. Text after the
    // closing brace and a top-level array are refused as well.
    EXPECT_FALSE(read_token_set(R"({"account_id":"a","account_id":"b"})"));
    EXPECT_FALSE(read_token_set(written + " x"));
    EXPECT_FALSE(read_token_set(R"([1])"));

    EXPECT_EQ(write_device({"dev_x", "s", ""}),
              R"({"device_id":"dev_x","device_secret":"s","account_id":""})");
    // An unknown key is ignored and a missing account_id reads as empty, but a missing
    // device_secret makes the record unreadable.
    EXPECT_EQ(read_device(R"({"device_id":"d","device_secret":"s","extra":1})")->account_id, "");
    EXPECT_FALSE(read_device(R"({"device_id":"d"})"));

    const auto start = read_login_start("{}");
    ASSERT_TRUE(start);
    // An empty object is a valid reply: sent falls back to true and the cooldown to 60 seconds. A
    // value of the wrong type is refused and does not fall back.
    EXPECT_TRUE(start->sent);
    EXPECT_EQ(start->cooldown_seconds, 60u);
    EXPECT_FALSE(read_login_start(R"({"sent":"yes"})"));
    // The absent third value leaves no key at all, unlike the null email of a token set.
    EXPECT_EQ((LoginTicket{true, 60, std::nullopt}.to_json().dump()),
              R"({"cooldown_seconds":60,"sent":true})");

    const StoredDevice device = new_device();
    EXPECT_EQ(device.device_id.size(), 26u);
    EXPECT_TRUE(device.device_id.starts_with("dev_"));
    // 43 is the length of 32 bytes in unpadded base64: 256 bits at 6 bits a character, rounded up.
    EXPECT_EQ(device.device_secret.size(), 43u);
    EXPECT_TRUE(device.account_id.empty());
    // The hash of the secret's text (not of the bytes it encodes), URL-safe without padding.
    EXPECT_EQ(secret_hash("abc"), "undOs94Em-bLSBSsHq1nD8ZYTaSYD7hrdCO_NaMGEv1");
    const json body = registration_body(device);
    // The count makes the test fail when a key is added to the body. The secret is expected there
    // as its hash.
    EXPECT_EQ(body.size(), 4u);
    EXPECT_EQ(body["platform"], "linux");
    EXPECT_EQ(body["app_version"], "1.1.5");
    EXPECT_EQ(body["secret_hash"], secret_hash(device.device_secret));
}

TEST_F(Account, StoringTokensMovesTheMarkerAndTheEpochOnlyForANewAccount) {
    // The epoch is a counter shared by the process and other tests move it too, so the checks
    // compare with a starting value instead of fixed numbers.
    const auto epoch = SESSION_EPOCH.load();
    ASSERT_TRUE(store_tokens(tokens("acc_1", "device", kNow)));
    EXPECT_EQ(SESSION_EPOCH.load(), epoch + 1);
    EXPECT_EQ(marker(), "acc_1");
    // Same account, different kind: the epoch stays, so the account id decides and not the rest of
    // the token set.
    ASSERT_TRUE(store_tokens(tokens("acc_1", "email", kNow)));
    EXPECT_EQ(SESSION_EPOCH.load(), epoch + 1);
    ASSERT_TRUE(store_tokens(tokens("  ", "device", kNow)));
    EXPECT_EQ(SESSION_EPOCH.load(), epoch + 2);
    EXPECT_EQ(marker(), "acc_1");  // a blank account writes no marker
}

TEST_F(Account, TheDeviceIsMadeOnceAndALostOneIsNotReplacedSilently) {
    const auto made = load_device();
    ASSERT_TRUE(made);
    EXPECT_EQ(load_device()->device_id, made->device_id);
    EXPECT_EQ(existing_device()->device_secret, made->device_secret);

    // A missing entry together with a marker that names an account is what counts as a lost
    // identity. load_device then refuses and, as the check of existing_device shows, stores
    // nothing in its place.
    ASSERT_TRUE(secrets::delete_secret(kDeviceEntry));
    set_marker("acc_lost");
    const auto lost = load_device();
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().code, "PRECONDITION_FAILED");
    EXPECT_EQ(lost.error().details, (json{{"reason", "device_identity_lost"}}));
    EXPECT_FALSE(existing_device());
    // Login may replace a lost identity: the same state that load_device refused yields a new
    // device here, and it is stored at once.
    const auto for_login = device_for_login();
    ASSERT_TRUE(for_login);
    EXPECT_NE(for_login->device_id, made->device_id);
    EXPECT_EQ(existing_device()->device_id, for_login->device_id);

    // A record that is present but unreadable gives an error of its own; it is neither overwritten
    // with a new device nor reported as lost.
    ASSERT_TRUE(secrets::set_secret(kDeviceEntry, "{not json"));
    EXPECT_EQ(load_device().error().message, "本地设备身份已损坏，请重新注册设备");
}

TEST_F(Account, StateAndIdentityAsShown) {
    // With nothing stored the keys are still present and hold null, so a reader of this JSON need
    // not test for missing ones.
    EXPECT_EQ(account_state().to_json(), (json{{"logged_in", false},
                                               {"email", nullptr},
                                               {"account_id", nullptr},
                                               {"device_id", nullptr},
                                               {"account_kind", nullptr},
                                               {"session_expires_at", nullptr}}));
    EXPECT_EQ(local_identity().to_json(), (json{{"has_identity", false}, {"account_id", nullptr}}));
    // A marker alone is no identity, and its account is not shown until a device is stored too.
    // The device stored next has an empty account_id, so the "acc_marked" shown after it comes
    // from the marker.
    set_marker("acc_marked");
    EXPECT_EQ(local_identity().to_json(), (json{{"has_identity", false}, {"account_id", nullptr}}));

    ASSERT_TRUE(store_device({"dev_1", "secret", ""}));
    EXPECT_EQ(local_identity().to_json(), (json{{"has_identity", true}, {"account_id", "acc_marked"}}));
    EXPECT_EQ(account_state().device_id, "dev_1");

    // One row is a stored kind and refresh time with what account_state should make of them. Being
    // logged in takes the email kind and a refresh time later than the clock: the device row has a
    // whole day left (86'400'000 ms) and is still not logged in.
    struct Case {
        std::string kind;
        std::int64_t refresh_ms;
        bool logged_in;
        std::optional<std::string> shown_kind;
        bool expiry_shown;
    };
    const Case cases[] = {
        {"email", kNow + 1, true, "email", true},
        {"email", kNow, false, "email", true},  // the same millisecond is over
        {"device", kNow + 86'400'000, false, "device", false},
        {"", kNow + 86'400'000, false, std::nullopt, false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(store_tokens(tokens("acc_2", c.kind, c.refresh_ms)));
        const AccountState state = account_state();
        EXPECT_EQ(state.logged_in, c.logged_in) << c.kind << c.refresh_ms;
        EXPECT_EQ(state.account_kind, c.shown_kind);
        EXPECT_EQ(state.session_expires_at.has_value(), c.expiry_shown);
        // The stored token set has an email in every row, so a missing one here was held back
        // because the account is not logged in.
        EXPECT_EQ(state.email.has_value(), c.logged_in);
        EXPECT_EQ(state.device_id, "dev_1");  // the identity's, never the token set's
    }
    // A refresh time that cannot be parsed is stored without complaint and shown as no expiry,
    // while the kind is still shown.
    TokenSet odd = tokens("acc_2", "email", kNow);
    odd.refresh_expires_at = "tomorrow";
    ASSERT_TRUE(store_tokens(odd));
    EXPECT_FALSE(account_state().session_expires_at);
    EXPECT_EQ(account_state().account_kind, "email");
}

TEST_F(Account, DeadSessionsAndRefusedSignOuts) {
    const auto error = [](std::string code, std::string reason) {
        return CpError::make(std::move(code), "m", false, json{{"reason", std::move(reason)}});
    };
    // The code and the reason count together: UNAUTHENTICATED is dead with any reason tried here,
    // while auth_required is dead under UPSTREAM_ERROR but not under PERMISSION_DENIED.
    EXPECT_TRUE(session_is_dead(error("UNAUTHENTICATED", "anything")));
    EXPECT_TRUE(session_is_dead(error("PERMISSION_DENIED", "device_revoked")));
    EXPECT_FALSE(session_is_dead(error("PERMISSION_DENIED", "auth_required")));
    EXPECT_TRUE(session_is_dead(error("UPSTREAM_ERROR", "auth_required")));
    EXPECT_FALSE(session_is_dead(error("TIMEOUT", "timeout")));
    // A revoked device keeps its code, whereas auth_required is turned into an UNAUTHENTICATED
    // error that asks the user to log in again.
    EXPECT_EQ(email_refresh_error(error("PERMISSION_DENIED", "device_revoked")).code, "PERMISSION_DENIED");
    const CpError expired = email_refresh_error(error("PRECONDITION_FAILED", "auth_required"));
    EXPECT_EQ(expired.code, "UNAUTHENTICATED");
    EXPECT_EQ(expired.message, "登录已过期，请重新登录");
    EXPECT_TRUE(expired.retryable);

    ASSERT_TRUE(store_device({"dev_1", "secret", "acc_3"}));
    ASSERT_TRUE(store_tokens(tokens("acc_3", "email", kNow + 1000)));
    const CpError unauthenticated = CpError::make("UNAUTHENTICATED", "m", true, json::object());
    // An empty result means the sign-out failed and the session was kept: the tokens are still
    // stored and no event went out, neither now nor while the records were being written.
    auto kept = logout_failure(unauthenticated);
    ASSERT_FALSE(kept);
    EXPECT_TRUE(load_tokens());
    EXPECT_TRUE(events.empty());

    // Read after store_tokens, because storing a new account moves the epoch as well and would
    // spoil the count.
    const auto epoch = SESSION_EPOCH.load();
    // PERMISSION_DENIED ends the session locally, and the new state is returned as a success. The
    // event carries the fixed reason "server_rejected", not the "why" of the error.
    auto cleared = logout_failure(error("PERMISSION_DENIED", "why"));
    ASSERT_TRUE(cleared);
    EXPECT_FALSE(cleared->logged_in);
    EXPECT_FALSE(load_tokens());
    EXPECT_FALSE(marker());
    EXPECT_TRUE(existing_device());  // the identity stays
    EXPECT_EQ(SESSION_EPOCH.load(), epoch + 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "my-server-account-cleared");
    EXPECT_EQ(events[0].second["reason"], "server_rejected");
}

}  // namespace
}  // namespace tolm::control_plane::auth
