// The TUN errors, and the backend against a channel, a registration and a clock the test plays.
#include "tun/backend/backend.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "tun/backend/backend_test_support.hpp"
#include "tun/identity/identity.hpp"

namespace tolm::tun::backend {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeClock;
using xpc::XpcError;
using xpc::XpcErrorKind;

// Pins the numeric order of TunErrorCode as well as the words. from_wire decides by position, so a
// code inserted before Internal, or one moved across it, fails here.
TEST(TunErrors, WordsWireCodesAndConversions) {
    // Covers 0 to 16. Codes 0 to 7 must survive the round trip through as_str and from_wire, while
    // 8 to 16 have a word that from_wire refuses. "tun_denied", for example, is code 8 and gives
    // nothing back.
    for (int i = 0; i <= static_cast<int>(TunErrorCode::Cancelled); ++i) {
        const auto code = static_cast<TunErrorCode>(i);
        EXPECT_EQ(from_wire(as_str(code)), i <= 7 ? std::optional(code) : std::nullopt) << as_str(code);
    }
    // "timeout" is a real word of the table but not a wire word, and "Internal" differs from an
    // accepted word only in case, so the match has to be exact.
    for (const char* word : {"precondition_failed", "unknown", "timeout", "", "Internal"})
        EXPECT_FALSE(from_wire(word)) << word;
    EXPECT_EQ(from_wire("internal"), TunErrorCode::Internal);

    // A code word the conversion doesn't know becomes Internal, yet the message is kept. With no
    // detail on the registration error, details stays unset instead of becoming a JSON null.
    auto odd = TunError::from_privilege({"消息", std::nullopt, "something_else"});
    EXPECT_EQ(odd.code, TunErrorCode::Internal);
    EXPECT_EQ(odd.message, "消息");
    EXPECT_FALSE(odd.details);
    auto denied = TunError::from_privilege({"需要允许", std::string("状态"), "tun_denied"});
    EXPECT_EQ(denied.code, TunErrorCode::TunDenied);
    EXPECT_EQ(denied.details, json("状态"));
    // with_detail is callable on temporaries only, hence the chaining straight onto make.
    auto shown = TunError::make(TunErrorCode::Timeout, "超时").with_detail({{"local_code", "timeout"}});
    EXPECT_EQ(shown.display(), "超时");
    EXPECT_EQ(shown.detail("local_code"), "timeout");
}

// Registration whose state the test sets directly. Neither registering nor repairing changes
// `now`, so a test that needs another status must assign it itself.
class FakeRegistration : public privilege::Registration {
  public:
    privilege::HelperStatus now = privilege::HelperStatus::Enabled;
    // Once set, an error is returned by each later call until the test replaces or clears it.
    std::optional<privilege::PrivilegeError> ensure_error;
    std::optional<privilege::PrivilegeError> repair_error;
    int ensures = 0;
    int repairs = 0;

    std::string kind() const override { return "smappservice"; }
    privilege::HelperStatus status() override { return now; }
    base::Result<void, privilege::PrivilegeError> ensure_registered() override {
        // Counted before the outcome is decided, so failed attempts show up in the totals too.
        ++ensures;
        if (ensure_error)
            return base::err(*ensure_error);
        return {};
    }
    base::Result<void, privilege::PrivilegeError> unregister() override { return {}; }
    base::Result<void, privilege::PrivilegeError> repair_registration() override {
        ++repairs;
        if (repair_error)
            return base::err(*repair_error);
        return {};
    }
};

// Each call takes the next scripted answer for its method (the last one repeats).
class FakeChannel : public HelperChannel {
  public:
    using Outcome = base::Result<xpc::Answer, XpcError>;
    // Keyed by method name. Assigning a new deque in mid-test replaces whatever answers were left,
    // which is how the tests change the helper's behaviour between calls.
    std::map<std::string, std::deque<Outcome>> script;
    std::vector<std::string> calls;

    // Ignores the configuration and the time limit, so a scripted Timeout returns at once and
    // doesn't move the fake clock.
    Outcome call(std::string_view method, const std::optional<xpc::Bytes>&,
                 std::chrono::milliseconds) override {
        // Recorded before the lookup, so a call that has no script still appears in the list.
        calls.emplace_back(method);
        // at() throws for a method without a script, which exposes a call the test didn't expect.
        // A scripted deque must hold at least one answer, because front() on an empty one is
        // undefined.
        auto& q = script.at(std::string(method));
        Outcome o = q.front();
        if (q.size() > 1)
            q.pop_front();
        return o;
    }
    // Leases have no script: the call is recorded and then always times out, so no Lease has to be
    // built here.
    base::Result<Lease, XpcError> lease(std::chrono::milliseconds) override {
        calls.emplace_back("lease");
        return base::err(XpcError{XpcErrorKind::Timeout, "", "", ""});
    }
};

// The fixed "why" is what map_xpc_error passes on as "detail" for a Connect failure. `code` and
// `message` matter for Remote errors, where they carry the helper's own word and text.
XpcError xpc_error(XpcErrorKind kind, std::string code = {}, std::string message = {}) {
    return XpcError{kind, "why", std::move(code), std::move(message)};
}

// Only the kind is set. A bare Status reply therefore serves as the answer of a helper with no
// tunnel running.
xpc::Answer reply(xpc::ReplyKind kind) {
    xpc::Answer a;
    a.reply.kind = kind;
    return a;
}

// The pids differ on purpose: 77 is the tunnel's and 12 the channel peer's, so a test can tell
// whether the two were swapped in a snapshot. `since` is a parameter because a reply may lack it.
xpc::Answer running_status(std::optional<std::string> since) {
    xpc::Answer a = reply(xpc::ReplyKind::Status);
    a.reply.status.running = true;
    a.reply.status.pid = 77;
    a.reply.status.clash_addr = "127.0.0.1:9090";
    a.reply.status.clash_secret = "s";
    a.reply.status.since = std::move(since);
    a.peer_pid = 12;
    return a;
}

// One backend with its fakes. The job_state lambda captures `this`, so a Rig has to stay where it
// was built.
struct Rig {
    std::shared_ptr<FakeRegistration> registration = std::make_shared<FakeRegistration>();
    std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    // Read through the lambda at call time, so it can be set after the backend exists. The default
    // is Unknown, which has no label.
    JobState job;
    // Declared last because its initializer copies the pointers above, which must already be
    // constructed.
    XpcBackend backend{registration,
                       {channel, clock, [this] { return job; }, [] { return std::optional<std::string>(); }}};
};

TEST(XpcBackendRequests, MapFailuresAndUnexpectedReplies) {
    Rig rig;
    // Done is a valid reply but not the one restart expects, so the call fails even though the
    // channel succeeded.
    rig.channel->script["restart"] = {reply(xpc::ReplyKind::Done)};
    auto r = rig.backend.restart();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, TunErrorCode::Internal);
    EXPECT_EQ(r.error().message, "特权助手回了意料之外的结果");

    // "precondition_failed" is no wire code, so the error falls back to TunStartFailed. The
    // original word survives under "wire_code", and the helper's text stays the message.
    rig.channel->script["stop"] = {
        base::err(xpc_error(XpcErrorKind::Remote, "precondition_failed", "宽限期"))};
    auto stopped = rig.backend.stop();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().code, TunErrorCode::TunStartFailed);
    EXPECT_EQ(stopped.error().message, "宽限期");
    EXPECT_EQ(stopped.error().details, (json{{"wire_code", "precondition_failed"}}));

    // Same channel and clock, but with a location hint, which must end up appended to the Connect
    // message.
    XpcBackend hinted(rig.registration, {rig.channel, rig.clock, [] { return JobState{}; },
                                         [] { return std::optional<std::string>("把 Tolm 拖到那里"); }});
    auto connect = hinted.map_xpc_error(xpc_error(XpcErrorKind::Connect));
    EXPECT_EQ(connect.code, TunErrorCode::HelperMissing);
    EXPECT_EQ(connect.message, "连不上特权助手，接管全部流量需要它。把 Tolm 拖到那里");
    EXPECT_EQ(connect.details, (json{{"detail", "why"}, {"local_code", "helper_missing"}}));
    // Unlike Connect, a Timeout leaves the "why" text out of its details.
    EXPECT_EQ(rig.backend.map_xpc_error(xpc_error(XpcErrorKind::Timeout)).details,
              (json{{"local_code", "timeout"}}));
    EXPECT_EQ(rig.backend.map_xpc_error(xpc_error(XpcErrorKind::Interrupted)).message,
              "与特权助手的连接中断");

    rig.channel->script["status"] = {running_status("2026-01-02T03:04:05Z")};
    auto snap = rig.backend.status();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->pid, 77u);
    EXPECT_EQ(snap->clash, (ClashApi{"127.0.0.1:9090", "s"}));
    EXPECT_EQ(snap->helper_pid, 12u);
    // availability reads the registration and sends nothing.
    rig.registration->now = privilege::HelperStatus::RequiresApproval;
    const auto before = rig.channel->calls.size();
    EXPECT_EQ(rig.backend.availability().value(), privilege::HelperStatus::RequiresApproval);
    EXPECT_EQ(rig.channel->calls.size(), before);
}

TEST(XpcBackendStart, RetriesConnectsAndFindsATunnelThatCameUpAfterATimeout) {
    Rig rig;
    xpc::Answer started = reply(xpc::ReplyKind::Start);
    started.reply.start.pid = 5;
    // Two refused connections, then success. The backend retries within a single start, and its
    // waits add up to 500 ms on the fake clock.
    rig.channel->script["start"] = {base::err(xpc_error(XpcErrorKind::Connect)),
                                    base::err(xpc_error(XpcErrorKind::Connect)), started};
    auto r = rig.backend.start({'{', '}'});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->pid, 5u);
    EXPECT_EQ(rig.clock->slept, 500ms);

    Rig late;
    // A timed-out start doesn't prove that the tunnel failed, so the backend goes on asking for
    // status. The third answer reports it running, and the start reply is then built from that
    // status.
    late.channel->script["start"] = {base::err(xpc_error(XpcErrorKind::Timeout))};
    xpc::Answer stopped_status = reply(xpc::ReplyKind::Status);
    late.channel->script["status"] = {stopped_status, stopped_status, running_status(std::nullopt)};
    auto found = late.backend.start({});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->pid, 77u);
    EXPECT_EQ(found->clash_secret, "s");
    // The status carried no start time, so the backend fills in its own. A form such as
    // 2026-01-02T03:04:05Z has 20 characters.
    EXPECT_EQ(found->since.size(), 20u) << "now, in whole seconds with Z: " << found->since;

    Rig never;
    // The helper answers but never reports a tunnel. Polling ends only because each sleep moves
    // the fake clock forward.
    never.channel->script["start"] = {base::err(xpc_error(XpcErrorKind::Timeout))};
    never.channel->script["status"] = {stopped_status};
    never.job = JobState{JobState::Kind::State, "running"};
    auto gave_up = never.backend.start({});
    ASSERT_FALSE(gave_up);
    EXPECT_EQ(gave_up.error().code, TunErrorCode::Timeout);
    EXPECT_EQ(gave_up.error().details, (json{{"local_code", "timeout"}}));
    EXPECT_EQ(never.registration->repairs, 0) << "a busy job is not repaired underneath itself";
}

TEST(XpcBackendStart, RepairsAnUnreachableHelperOnceAndSaysWhatFailed) {
    Rig rig;
    // Both the start and the status probe fail, which makes the helper count as unreachable and
    // leads to the repair. The single scripted Connect error repeats, so the start after the
    // repair fails as well.
    rig.channel->script["start"] = {base::err(xpc_error(XpcErrorKind::Connect))};
    rig.channel->script["status"] = {base::err(xpc_error(XpcErrorKind::Interrupted))};
    rig.job = JobState{JobState::Kind::NotFound, ""};
    auto r = rig.backend.start({});
    ASSERT_FALSE(r);
    EXPECT_EQ(rig.registration->repairs, 1);
    EXPECT_EQ(r.error().code, TunErrorCode::HelperUnavailable);
    // "start_failure" comes from the first start and "retry_failure" from the one after the
    // repair. Both read "helper_missing" because that is what Connect maps to.
    EXPECT_EQ(r.error().details, (json{{"launchd_state", "not found"},
                                       {"local_code", "helper_unavailable"},
                                       {"registration", "enabled"},
                                       {"retry_failure", "helper_missing"},
                                       {"start_failure", "helper_missing"}}));

    Rig denied;
    denied.channel->script["start"] = {base::err(xpc_error(XpcErrorKind::Connect))};
    denied.channel->script["status"] = {base::err(xpc_error(XpcErrorKind::Connect))};
    // When the repair itself is refused there is no second start, so "retry_failure" is absent and
    // "recovery_error" takes its place. The job is Unknown here, hence the null "launchd_state".
    denied.registration->repair_error = privilege::PrivilegeError{"需要允许", std::nullopt, "tun_denied"};
    auto d = denied.backend.start({});
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().code, TunErrorCode::TunDenied);
    EXPECT_EQ(d.error().details, (json{{"launchd_state", nullptr},
                                       {"local_code", "helper_unavailable"},
                                       {"recovery_error", "tun_denied"},
                                       {"registration", "enabled"},
                                       {"start_failure", "helper_missing"}}));

    Rig refused;
    // A Remote error proves the helper is reachable, so neither a retry nor a repair could help.
    // "status" has no script, so a probe would make the channel throw.
    refused.channel->script["start"] = {
        base::err(xpc_error(XpcErrorKind::Remote, "config_invalid", "坏配置"))};
    EXPECT_EQ(refused.backend.start({}).error().code, TunErrorCode::ConfigInvalid);
    EXPECT_EQ(refused.registration->repairs, 0);
}

TEST(XpcBackendAvailability, CachesForASecondAndRepairsOnlyWhatIsReallyGone) {
    Rig rig;
    // A probe that times out while launchd reports the job running counts as busy, not gone, so
    // the result is Enabled without a repair.
    rig.channel->script["status"] = {base::err(xpc_error(XpcErrorKind::Timeout))};
    rig.job = JobState{JobState::Kind::State, "running"};
    EXPECT_EQ(rig.backend.ensure_available().value(), privilege::HelperStatus::Enabled);
    EXPECT_EQ(rig.registration->repairs, 0);
    EXPECT_EQ(rig.backend.ensure_available().value(), privilege::HelperStatus::Enabled);
    EXPECT_EQ(rig.registration->ensures, 1) << "within a second the first result stands";
    // One millisecond past the second for which a result is kept, so the next call checks again.
    rig.clock->t += 1001ms;
    // Interrupted leads to a repair although the job still reads "running"; that state excuses
    // only a timeout. A denied repair keeps its own code, whereas the install failure further down
    // becomes HelperUnavailable.
    rig.channel->script["status"] = {base::err(xpc_error(XpcErrorKind::Interrupted))};
    rig.registration->repair_error = privilege::PrivilegeError{"需要允许", std::nullopt, "tun_denied"};
    auto denied = rig.backend.ensure_available();
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().code, TunErrorCode::TunDenied);
    rig.clock->t += 1001ms;
    rig.registration->repair_error =
        privilege::PrivilegeError{"失败", std::string("细节"), "helper_install_failed"};
    auto broken = rig.backend.ensure_available();
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().code, TunErrorCode::HelperUnavailable);
    EXPECT_EQ(broken.error().details, (json{{"local_code", "helper_unavailable"},
                                            {"recovery_detail", "细节"},
                                            {"recovery_error", "helper_install_failed"},
                                            {"stage", "preflight_repair"}}));
    // A failure is cached like a success.
    EXPECT_EQ(rig.backend.ensure_available().error().code, TunErrorCode::HelperUnavailable);
    // Five calls, of which the second and the fifth were answered from the cache.
    EXPECT_EQ(rig.registration->ensures, 3);
}

}  // namespace
}  // namespace tolm::tun::backend
