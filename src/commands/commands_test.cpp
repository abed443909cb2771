/*
 * Exercises the command layer from the outside: a name and a payload go in through handle_invoke,
 * and the test waits for the reply a page would get. A fake service object stands behind the
 * forwarding bodies, recording what it was handed and answering with fixed values, so argument
 * decoding, argument mapping and error shapes can be checked apart from a running proxy. The log
 * capture is the second observation point, because answers carry an empty message where the log
 * keeps the text. The store, the control-plane origin and the frontend flag are process-wide, so
 * the tests that touch them set, restore or check them explicitly. The suites without a store come
 * first, since the later fixture sets one that stays for the rest of the process.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "base/log.hpp"
#include "src/app_commands/state.hpp"
#include "src/commands/bodies.hpp"
#include "src/commands/commands_test_support.hpp"
#include "src/commands/dispatch.hpp"
#include "src/control_plane/client.hpp"
#include "src/lifecycle/state.hpp"
#include "src/services/not_built_services.hpp"
#include "src/store/chat.hpp"
#include "src/store/db.hpp"
#include "src/store/settings.hpp"
#include "testing/http_server.hpp"
#include "testing/ports.hpp"
#include "testing/temp_home.hpp"

namespace tolm::commands {
namespace {

using nlohmann::json;
using services::JsonResult;
using services::ServerCatalogSource;
using services::ServiceResult;

// The service object of these tests: every operation not built, except the ones a test watches.
class FakeServices final : public services::NotBuiltServices {
  public:
    // Atomic because bodies run off the test's thread: an invoke can return while its service call
    // is still waiting inside the fake.
    std::atomic<int> status_calls{0};
    std::atomic<int> reset_calls{0};
    std::atomic<bool> status_fails{false};
    std::mutex mu;
    // Two levels of optional: the outer one says whether runtime_start was called at all, the
    // inner one holds the argument. A call with a null configId therefore leaves an engaged outer
    // value around an empty inner one.
    std::optional<std::optional<std::string>> started_with;
    // Stays empty until net_repair is reached, which lets a test prove that a payload rejected in
    // decoding never got this far.
    std::optional<std::pair<std::string, std::optional<std::uint16_t>>> repaired_with;
    // network_force_reset waits until released.
    std::promise<void> reset_entered;
    // Must be assigned before network_force_reset is called, since waiting on a shared_future
    // without state is undefined. Being shared, it stays ready after the release and lets later
    // resets straight through.
    std::shared_future<void> reset_release;

    std::atomic<int> stop_calls{0};
    json status_value = json{{"state", "stopped"}};  // set before the calls

    // Counts the call before choosing the answer, so failed status reads are counted too.
    JsonResult runtime_status() override {
        ++status_calls;
        if (status_fails)
            return base::err(services::svc_error("RUNTIME_NOT_INSTALLED", "代理内核未安装"));
        return status_value;
    }
    JsonResult runtime_stop() override {
        ++stop_calls;
        return json{{"state", "stopped"}};
    }
    // With `starts_meet` set, runtime_start waits (up to 10 s) until a second start has entered too.
    bool starts_meet = false;
    // Guarded by mu, as is starts_met; read them under the lock once the calls have been answered.
    int starts = 0;
    bool starts_met = true;  // every waiting start saw the other one
    std::condition_variable start_cv;

    // Answers an error on every path, with or without the meeting, so a start in these tests ends
    // in no_config. The argument is stored before any waiting, so the latest start to enter is the
    // one seen in started_with.
    JsonResult runtime_start(std::optional<std::string> profile_id) override {
        std::unique_lock lock(mu);
        started_with = profile_id;
        ++starts;
        start_cv.notify_all();
        // wait_for gives up mu while it sleeps, which is what lets the second start enter and
        // raise the count. It returns the predicate's value, so a start left alone for 10 s turns
        // starts_met false, and the &= keeps it false whatever later starts see.
        if (starts_meet)
            starts_met &= start_cv.wait_for(lock, std::chrono::seconds(10), [&] { return starts >= 2; });
        return base::err(
            services::svc_error_with_details("PRECONDITION_FAILED", "没有配置", {{"reason", "no_config"}}));
    }
    JsonResult net_repair(std::string action, std::optional<std::uint16_t> port) override {
        std::lock_guard lock(mu);
        repaired_with = std::pair(action, port);
        return json{{"action", action}};
    }
    // Signals entry first, then blocks, so a test that has seen reset_entered knows the call is
    // held inside the service. A promise can be fulfilled once only: put a new one in
    // reset_entered before each further reset, or set_value throws.
    JsonResult network_force_reset() override {
        ++reset_calls;
        reset_entered.set_value();
        // wait() also returns when the releasing promise is destroyed unfulfilled, so a test that
        // stops early at an ASSERT does not leave this call blocked.
        reset_release.wait();
        return json{{"steps", json::array()}};
    }

    // The profile, routing and node operations record what they were handed ("absent" for a missing value).
    std::vector<json> calls;
    // Every recorded operation gives the same answer, so tests tell calls apart by the stored
    // array: the operation's name first, then its arguments in order.
    JsonResult record(json call) {
        std::lock_guard lock(mu);
        calls.push_back(std::move(call));
        return json{{"done", true}};
    }
    // Turns a missing value into the text "absent", so it differs from an empty string, a zero or
    // an empty list. For example, no limit gives "absent" and a limit of 0 gives 0.
    template <class T>
    static json given(const std::optional<T>& value) {
        return value ? json(*value) : json("absent");
    }
    // The braces build a two-element JSON array, not an object: the library makes an object only
    // when each element is itself a pair that starts with a string, and the bare name here is not
    // one.
    JsonResult config_create(json r) override { return record({"config_create", r}); }
    JsonResult config_update(std::optional<std::string> id, json r) override {
        return record({"config_update", given(id), r});
    }
    JsonResult config_set_mode(std::optional<std::string> id, std::string mode, bool flag) override {
        return record({"config_set_mode", given(id), mode, flag});
    }
    JsonResult route_set_mode(std::optional<std::string> id, std::string mode, bool confirm) override {
        return record({"route_set_mode", given(id), mode, confirm});
    }
    JsonResult category_list(std::optional<std::string> q, std::optional<std::uint32_t> limit) override {
        return record({"category_list", given(q), given(limit)});
    }
    JsonResult node_update(json r) override { return record({"node_update", r}); }
    JsonResult node_create(json r) override { return record({"node_create", r}); }
    JsonResult node_attach(std::optional<std::string> source, std::optional<std::vector<std::string>> ids,
                           std::optional<std::string> id) override {
        return record({"node_attach", given(source), given(ids), given(id)});
    }
    JsonResult node_probe_all(std::optional<std::string> id,
                              std::optional<std::vector<std::string>> ids) override {
        return record({"node_probe_all", given(id), given(ids)});
    }
    // Fails without recording anything, so that a service error with its own reason can be
    // followed out to the reply.
    JsonResult route_targets_set(std::string, std::vector<std::string>) override {
        return base::err(services::svc_error_with_details("INVALID_ARGUMENT", "不认识的分类",
                                                          {{"reason", "unknown_category"}}));
    }
    // Returns a copy made under the lock, or null when nothing has been recorded yet.
    json last_call() {
        std::lock_guard lock(mu);
        return calls.empty() ? json() : calls.back();
    }
};

// With ok false the value is the error, either an object with code and details or, for rejected
// arguments and a few commands, a plain text.
struct Answer {
    bool ok = false;
    json value;
};

// A call through handle_invoke and its answer, awaited.
struct Harness {
    // The registry is shared and const; a test that wants other bindings replaces the pointer, as
    // the unbound-name test does.
    std::shared_ptr<const Registry> registry = built_registry();
    std::shared_ptr<FakeServices> fake = std::make_shared<FakeServices>();
    // Only the service object is supplied. A test that needs the shared state puts it into the
    // context before its call.
    Context context{nullptr, fake, nullptr};

    // Starts a command without waiting, for tests that need two calls in flight or a name that is
    // not handled. The first result says whether a command of that name was found, the second
    // delivers the reply.
    std::pair<bool, std::future<Answer>> invoke(std::string name, Payload payload) {
        // Held by a shared_ptr because the reply callback can run after this function has
        // returned, and because a callback that may be copied cannot own a promise directly.
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        // The dispatcher's own rows forward to the service object, which the fake answers with stand-in
        // values; the other areas' bodies are real, and their replies must fit the declared shapes.
        const Entry* entry = registry->find(name);
        // An unknown name has no entry and counts as not real, so the lookup result is tested
        // before its owner is read.
        const bool real_body = entry && entry->owner != "dispatch";
        Invocation call{name, std::move(payload),
                        Reply(name, [promise, name, real_body](bool ok, json value) {
                            // Only successful replies have a declared shape to compare with. The
                            // check comes before set_value, so a mismatch is reported before the
                            // waiting test can go on and finish.
                            if (ok && real_body)
                                test::expect_reply_fits(name, value);
                            promise->set_value(Answer{ok, std::move(value)});
                        })};
        // The context is passed at call time, so changes a test makes to it between calls take
        // effect with the next one.
        const bool handled = handle_invoke(*registry, context, std::move(call));
        return {handled, std::move(future)};
    }
    // The blocking form for commands expected to exist: it fails the test when the name is not
    // handled, so use invoke for unknown names. Without a payload it sends an empty object, as a
    // page does for a command without arguments.
    Answer call(std::string name, Payload payload = json::object()) {
        auto [handled, future] = invoke(std::move(name), std::move(payload));
        EXPECT_TRUE(handled);
        EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        return future.get();
    }
};

// One expected table entry. The views point at string literals, so rows can be kept for the whole
// run.
struct Row {
    std::string_view name;
    std::string_view owner;
    // Compared with whether the entry holds a handler, so binding or unbinding a body has to be
    // matched here.
    bool built;
};

// Every command of the page, the area that owns its body, and whether that body is bound today.
const Row kTable[] = {
    {"os_platform", "shell", true},
    {"ui_log", "dispatch", true},
    {"open_log_dir", "shell", true},
    {"open_external", "shell", true},
    {"quit_decision", "shell", true},
    {"quit_prompt_shown", "shell", true},
    {"app_language_get", "shell", true},
    {"app_language_set", "shell", true},
    {"app_update_status", "platform", true},
    {"app_update_check", "platform", true},
    {"app_update_install", "platform", true},
    {"proxy_port_get", "dispatch", true},
    {"proxy_port_set", "dispatch", true},
    {"server_sync_interval_get", "dispatch", true},
    {"server_sync_interval_set", "dispatch", true},
    {"proxy_recovery_report", "dispatch", true},
    {"runtime_status", "dispatch", true},
    {"runtime_start", "dispatch", true},
    {"runtime_stop", "dispatch", true},
    {"core_info", "dispatch", true},
    {"core_check_updates", "dispatch", true},
    {"core_upgrade", "dispatch", true},
    {"core_cancel_upgrade", "dispatch", true},
    {"core_rollback", "dispatch", true},
    {"tun_helper_info", "dispatch", true},
    {"tun_helper_prepare", "dispatch", true},
    {"tun_helper_restart", "dispatch", true},
    {"tun_service_status", "platform", true},
    {"install_tun_service", "platform", true},
    {"tun_helper_uninstall", "platform", true},
    {"tun_helper_open_settings", "platform", true},
    {"helper_guide_cancel", "network_tools", true},
    {"net_repair", "dispatch", true},
    {"network_force_reset", "dispatch", true},
    {"config_list", "dispatch", true},
    {"config_detail", "dispatch", true},
    {"config_create", "dispatch", true},
    {"config_update", "dispatch", true},
    {"config_delete", "dispatch", true},
    {"config_activate", "dispatch", true},
    {"config_set_mode", "dispatch", true},
    {"route_get", "dispatch", true},
    {"route_set_mode", "dispatch", true},
    {"route_targets_set", "dispatch", true},
    {"rules_status", "dispatch", true},
    {"category_list", "dispatch", true},
    {"system_region", "dispatch", true},
    {"node_create", "dispatch", true},
    {"node_update", "dispatch", true},
    {"node_remove", "dispatch", true},
    {"node_forget", "dispatch", true},
    {"node_attach", "dispatch", true},
    {"node_switch", "dispatch", true},
    {"node_import_url", "dispatch", true},
    {"node_import_text", "dispatch", true},
    {"node_import_file", "dispatch", true},
    {"node_probe", "dispatch", true},
    {"node_probe_all", "dispatch", true},
    {"node_probe_cancel", "dispatch", true},
    {"node_probe_snapshot", "dispatch", true},
    {"node_probe_reachability", "platform", true},
    {"node_upgrade_singbox", "own_servers", true},
    {"node_rotate_credentials", "own_servers", true},
    {"default_profile_status", "dispatch", true},
    {"default_profile_refresh", "dispatch", true},
    {"community_nodes_status", "community_nodes", true},
    {"community_nodes_consent_set", "community_nodes", true},
    {"community_nodes_refresh", "community_nodes", true},
    {"community_nodes_revoke", "community_nodes", true},
    {"node_refresh_settings_get", "refresh", true},
    {"node_refresh_settings_set", "refresh", true},
    {"node_refresh_all", "refresh", true},
    {"subscription_list", "subscriptions", true},
    {"subscription_get", "subscriptions", true},
    {"subscription_create", "subscriptions", true},
    {"subscription_update", "subscriptions", true},
    {"subscription_set_enabled", "subscriptions", true},
    {"subscription_refresh", "subscriptions", true},
    {"subscription_delete", "subscriptions", true},
    {"my_server_identity", "account", true},
    {"my_server_register_device", "account", true},
    {"my_server_account", "account", true},
    {"my_server_login_start", "account", true},
    {"my_server_login_verify", "account", true},
    {"my_server_logout", "account", true},
    {"mobile_export_get", "account", true},
    {"mobile_export_rotate", "account", true},
    {"mobile_export_save_file", "account", true},
    {"mobile_clients_qr", "account", true},
    {"my_server_list", "own_servers", true},
    {"my_server_get", "own_servers", true},
    {"my_server_sync", "own_servers", true},
    {"my_server_catalog", "own_servers", true},
    {"my_server_create", "own_servers", true},
    {"my_server_checkout", "own_servers", true},
    {"my_server_cancel_order", "own_servers", true},
    {"my_server_order_get", "own_servers", true},
    {"my_server_events", "own_servers", true},
    {"my_server_credentials", "own_servers", true},
    {"my_server_rename", "own_servers", true},
    {"my_server_rebuild", "own_servers", true},
    {"my_server_destroy", "own_servers", true},
    {"my_servers_forget_owned", "own_servers", true},
    {"my_server_wallet", "own_servers", true},
    {"my_server_topup", "own_servers", true},
    {"my_server_billing_ledger", "own_servers", true},
    {"llm_provider_list", "ai_records", true},
    {"llm_provider_save", "ai_records", true},
    {"llm_provider_delete", "ai_records", true},
    {"llm_provider_activate", "ai_records", true},
    {"llm_provider_test", "ai_records", true},
    {"deepseek_key_status", "ai_records", true},
    {"deepseek_save_key", "ai_records", true},
    {"deepseek_clear_key", "ai_records", true},
    {"ai_session_kickoff", "ai_session", true},
    {"ai_send_message", "ai_session", true},
    {"ai_cancel", "ai_session", true},
    {"chat_history", "store", true},
    {"chat_delete", "ai_session", true},
    {"rename_session", "store", true},
    {"list_pending_questions", "ai_session", true},
    {"reply_user_question", "ai_session", true},
    {"issue_report_preference", "issue_reports", true},
    {"issue_report_mail", "issue_reports", true},
    {"issue_report_reveal", "issue_reports", true},
};

// Compares the registry with the hand-written list in both directions: the counts must be equal
// and each listed name must be found, so with no name listed twice neither side can hold an extra
// one. Adding a command means a new row here, a new kCommandCount and perhaps new totals below.
TEST(CommandTable, HoldsTheHundredTwentyFiveNamesWithTheirOwners) {
    const auto registry = built_registry();
    ASSERT_EQ(std::size(kTable), kCommandCount);
    ASSERT_EQ(registry->entries().size(), kCommandCount);
    int sync = 0, state = 0, app = 0;
    for (const auto& row : kTable) {
        const Entry* entry = registry->find(row.name);
        ASSERT_NE(entry, nullptr) << row.name;
        EXPECT_EQ(entry->owner, row.owner) << row.name;
        EXPECT_EQ(static_cast<bool>(entry->handler), row.built) << row.name;
        // The bounds are tight: "ui_log" has 6 characters and "community_nodes_consent_set" has
        // 27, so a shorter or longer name needs them moved.
        EXPECT_GE(row.name.size(), 6u);
        EXPECT_LE(row.name.size(), 27u);
        // Each comparison adds 0 or 1. The rows do not list mode or injection, so these totals are
        // what notices a change in them.
        sync += entry->mode == Mode::Sync;
        state += entry->injected == Injected::State;
        app += entry->injected == Injected::App;
    }
    // Totals only: two commands that swapped their modes would leave this sum as it was.
    EXPECT_EQ(sync, 6);
    EXPECT_EQ(state, 58);
    EXPECT_EQ(app, 6);
    // bind reports a name outside the table by returning false and does not add it, so a misspelt
    // binding can be noticed.
    EXPECT_FALSE(Registry().bind("no_such_command", {}));
}

// A default-made registry knows the names but has no handlers. A call with good arguments must
// still be handled and answered, with not_built as its reason, while a bad argument is reported
// first.
TEST(Dispatch, UnboundNamesAnswerNotBuiltAfterDecoding) {
    Harness h;
    h.registry = std::make_shared<const Registry>();  // the table with no body bound
    const auto answer = h.call("node_rotate_credentials", json{{"serverId", "s"}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(
        answer.value,
        json::parse(
            R"({"code":"INTERNAL","contract_version":"2.32.0","details":{"reason":"not_built"},"message":"","request_id":"","retryable":false})"));
    // Decoding still comes first.
    const auto bad = h.call("subscription_get", json{{"subscriptionId", 5}});
    // A decoding rejection is a bare text, not an error object, so comparing the whole value also
    // proves that not_built was not reached.
    EXPECT_EQ(bad.value,
              "invalid args `subscriptionId` for command `subscription_get`: invalid type: integer `5`, "
              "expected a string");
}

// Tries a changed capital, a trailing space, an unrelated name and a prefix of a real one. Lookup
// must neither trim, fold case nor complete, and each miss leaves a warning that quotes the name
// as given.
TEST(Dispatch, NamesMatchByteForByteAndUnknownOnesAreWarned) {
    base::log::ScopedCapture capture;
    Harness h;
    for (const char* name : {"Runtime_status", "runtime_status ", "x", "runtime"}) {
        auto [handled, future] = h.invoke(name, json::object());
        EXPECT_FALSE(handled) << name;
        EXPECT_TRUE(capture.contains(fmt::format("命令 {} 没有对应的处理函数", name))) << name;
    }
    // Three of the names nearly match runtime_status, so a lenient lookup would show up as a call
    // here.
    EXPECT_EQ(h.fake->status_calls.load(), 0);
}

// The texts are compared whole because the page receives them as they are: argument name, command
// name and the expected type are all part of the answer.
TEST(Dispatch, DecodingRejectsWithTheExactTexts) {
    Harness h;
    struct Case {
        const char* name;
        json args;
        const char* text;  // the rejection; empty: it decodes and the body runs
    };
    // The cases pair up by rule. A u16 refuses 65536, one past its largest value, as well as -1
    // and the text "443". Null counts as missing: fine for the optional port of node_update, an
    // error for the required configId of config_detail. The last two rows decode although their
    // values are of the wrong kind, because those bodies judge the values themselves and answer
    // with an error object.
    const Case cases[] = {
        {"node_create",
         {{"name", "a"}, {"server", "s"}, {"port", 65536}, {"password", "p"}, {"method", "m"}},
         "invalid args `port` for command `node_create`: invalid value: integer `65536`, expected u16"},
        {"node_create",
         {{"name", "a"}, {"server", "s"}, {"port", "443"}, {"password", "p"}, {"method", "m"}},
         "invalid args `port` for command `node_create`: invalid type: string \"443\", expected u16"},
        {"node_update", {{"nodeId", "n"}, {"name", "a"}, {"port", nullptr}}, ""},
        {"llm_provider_save", {{"name", "a"}, {"protocol", "openai"}, {"model", "m"}}, ""},
        {"llm_provider_save",
         {{"name", "a"}, {"protocol", "openai"}},
         "invalid args `model` for command `llm_provider_save`: command llm_provider_save missing required "
         "key model"},
        {"config_detail",
         {{"configId", nullptr}},
         "invalid args `configId` for command `config_detail`: command config_detail missing required key "
         "configId"},
        {"node_attach",
         {{"nodeIds", json::array({"a", 1})}},
         "invalid args `nodeIds` for command `node_attach`: invalid type: integer `1`, expected a string"},
        {"net_repair",
         {{"action", "flush_dns"}, {"port", -1}},
         "invalid args `port` for command `net_repair`: invalid value: integer `-1`, expected u16"},
        {"node_refresh_settings_set", {{"seedEnabled", "abc"}}, ""},
        {"config_update", {{"config_id", "cfg_0"}, {"name", 3}}, ""},
    };
    for (const auto& c : cases) {
        const auto answer = h.call(c.name, c.args);
        // Looks at the first character, so an empty text marks a case that must get past decoding.
        if (*c.text) {
            EXPECT_FALSE(answer.ok) << c.name;
            EXPECT_EQ(answer.value, c.text) << c.name;
        } else {
            // Decoded: the body ran (a rejection of decoding is a text).
            EXPECT_FALSE(answer.value.is_string()) << c.name << answer.value.dump();
        }
    }
    // The net_repair row carried a valid action, so an empty record shows that one bad argument
    // stops the whole call.
    EXPECT_FALSE(h.fake->repaired_with.has_value());
}

// A byte payload has no keys to read. core_upgrade needs "version" and is rejected, while
// runtime_status takes no arguments, so the bytes are ignored and it runs.
TEST(Dispatch, RawBytesAreRejectedByCommandsWithArgumentsOnly) {
    base::log::ScopedCapture capture;
    Harness h;
    const auto rejected = h.call("core_upgrade", RawBytes{1, 2, 3});
    EXPECT_EQ(rejected.value,
              "invalid args `version` for command `core_upgrade`: command core_upgrade expected a "
              "value for key version but the IPC call used a bytes payload");
    // The log states only the number of bytes, 3 for {1, 2, 3}, and not their content.
    EXPECT_TRUE(capture.contains("命令 core_upgrade ") && capture.contains("args=<raw 3 字节>"));
    const auto ran = h.call("runtime_status", RawBytes{9});
    EXPECT_TRUE(ran.ok);
    EXPECT_EQ(h.fake->status_calls.load(), 1);
}

// Sends payloads that hold a login code, an address with a password, an API key and user text,
// then reads back the dispatcher's own log lines. The commands' answers are discarded, since only
// the logging matters here.
TEST(Dispatch, TheLogLineMasksSecretsAndShowsTheLevelByName) {
    base::log::ScopedCapture capture;
    // Cleared first because earlier tests in the process may have set it; the check further down
    // then shows that one of these calls raised it.
    lifecycle::FRONTEND_ALIVE.store(false);
    Harness h;
    // The sign-in goes to a closed loopback port, never to the built-in origin.
    control_plane::configure({"https://127.0.0.1:" + std::to_string(testing::free_port()), std::nullopt});
    (void)h.call("my_server_login_verify", json{{"email", "a@b.c"}, {"code", "482913"}});
    // The origin is process-wide, so it goes back to the default as soon as the sign-in has been
    // answered; otherwise later tests would use the closed port.
    control_plane::configure({});
    (void)h.call("subscription_create", json{{"url", "https://user:pw@sub.example.org:8443/p/tok?k=v"}});
    (void)h.call("llm_provider_save",
                 json{{"name", "a"}, {"protocol", "openai"}, {"model", "m"}, {"apiKey", "sk-abc"}});
    (void)h.call("ui_log", json{{"level", "info"}, {"target", "page"}, {"message", "你好"}});
    (void)h.call("runtime_status");
    EXPECT_TRUE(lifecycle::FRONTEND_ALIVE.load());

    std::vector<std::string> lines;
    // Bodies write log lines of their own under other targets. Keeping just the dispatcher's
    // target prevents, for instance, the text logged by ui_log from being mistaken for the masked
    // call line.
    for (const auto& r : capture.records())
        if (r.target == kLogTarget)
            lines.push_back(fmt::format("{} {}", static_cast<int>(r.level), r.message));
    // Returns the first line for a command, or an empty text when there is none. The space after
    // the name keeps a command from matching a longer one that begins the same way.
    const auto find = [&](std::string_view command) {
        for (const auto& l : lines)
            if (l.find(fmt::format("命令 {} ", command)) != std::string::npos)
                return l;
        return std::string();
    };
    // Object keys are printed in sorted order, so "code" comes before "email" and the masked value
    // stands right after the opening brace. This check also proves that the line exists, which the
    // next one, expecting nothing found, could not.
    EXPECT_NE(find("my_server_login_verify").find(R"(args={"code":"***",)"), std::string::npos);
    EXPECT_EQ(find("my_server_login_verify").find("482913"), std::string::npos);
    // Just scheme and host survive: user, password, port 8443, path and query are all cut, because
    // a subscription address can carry its token in any of them.
    EXPECT_NE(find("subscription_create").find(R"(args={"url":"https://sub.example.org"})"),
              std::string::npos)
        << find("subscription_create");
    EXPECT_NE(find("llm_provider_save").find(R"("apiKey":"***")"), std::string::npos);
    // The count is in characters, not bytes: the two characters of the message take six bytes in
    // UTF-8.
    EXPECT_NE(find("ui_log").find(R"("message":"「共 2 字」")"), std::string::npos) << find("ui_log");
    // Debug level (4) for every command but the status, which is traced (5).
    EXPECT_EQ(find("ui_log").rfind("4 ", 0), 0u);
    // rfind with position 0 is a prefix test. A missing line gives an empty text and fails it, so
    // the command must have been logged.
    EXPECT_EQ(find("runtime_status").rfind("5 ", 0), 0u);
    // The text itself does reach the log, through the body of ui_log; it is the dispatcher's
    // record of the call that hides it.
    EXPECT_TRUE(capture.contains("你好"));
}

// Follows values both ways: arguments in, with null or missing ones as empty optionals, and
// service errors out. Most commands answer the error object, whose message is blanked, while
// runtime_status answers one text of code and message.
TEST(Connection, ForwardsArgumentsAndAnswersErrorsInBothShapes) {
    Harness h;
    const auto started = h.call("runtime_start", json{{"configId", nullptr}});
    EXPECT_FALSE(started.ok);
    EXPECT_EQ(
        started.value,
        json::parse(
            R"({"code":"PRECONDITION_FAILED","contract_version":"2.32.0","details":{"reason":"no_config"},"message":"","request_id":"","retryable":false})"));
    // Checked before the inner value, so that "called without a profile" is not confused with "not
    // called".
    ASSERT_TRUE(h.fake->started_with.has_value());
    EXPECT_FALSE(h.fake->started_with->has_value());

    const auto repaired = h.call("net_repair", json{{"action", "flush_dns"}});
    EXPECT_TRUE(repaired.ok);
    EXPECT_EQ(h.fake->repaired_with, std::pair(std::string("flush_dns"), std::optional<std::uint16_t>()));
    (void)h.call("net_repair", json{{"action", "reset_proxy"}, {"port", 7890}});
    // The same field is overwritten by each repair, so this reads the second call's port; the
    // first call had none.
    EXPECT_EQ(h.fake->repaired_with->second, std::optional<std::uint16_t>(7890));

    h.fake->status_fails = true;
    const auto status = h.call("runtime_status");
    EXPECT_FALSE(status.ok);
    // The service's own message stays in this form, unlike in the error object above, where "没有配置"
    // became an empty message.
    EXPECT_EQ(status.value, "RUNTIME_NOT_INSTALLED: 代理内核未安装");

    // An operation the service object has not built answers its own not_built error.
    const auto info = h.call("core_info");
    EXPECT_EQ(info.value["code"], "INTERNAL");
    EXPECT_EQ(info.value["details"]["reason"], "not_built");
}

// The first reset is held inside the service while a second one is sent. The second must be turned
// away at once with reset_in_flight, marked retryable, rather than wait its turn or reach the
// service.
TEST(Connection, ConcurrentForcedResetsReachTheServiceOnce) {
    Harness h;
    std::promise<void> release;
    // Set before the first invoke, because the fake waits on this future as soon as it is entered.
    h.fake->reset_release = release.get_future().share();
    // Taken before the call starts: get_future works once per promise, and the fake may fulfil it
    // from another thread right after the invoke.
    auto entered = h.fake->reset_entered.get_future();
    auto [handled1, first] = h.invoke("network_force_reset", json::object());
    ASSERT_TRUE(handled1);
    // Without this wait the second call could overtake the first, be the one accepted and then
    // block, as nothing would have released it.
    ASSERT_EQ(entered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto second = h.call("network_force_reset");
    EXPECT_EQ(
        second.value,
        json::parse(
            R"({"code":"PRECONDITION_FAILED","contract_version":"2.32.0","details":{"reason":"reset_in_flight"},"message":"","request_id":"","retryable":true})"));
    // Released only after the second answer is in, which proves that the refusal did not depend on
    // the first reset finishing.
    release.set_value();
    ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(first.get().ok);
    EXPECT_EQ(h.fake->reset_calls.load(), 1);

    // Once it has finished, the next one is accepted again.
    h.fake->reset_entered = std::promise<void>();
    // The fresh promise lets the fake signal entry again, and the old release is still ready, so
    // this call does not block. Its success shows that the in-flight mark is cleared when a reset
    // ends.
    EXPECT_TRUE(h.call("network_force_reset").ok);
    EXPECT_EQ(h.fake->reset_calls.load(), 2);
}

// The dispatcher serialises nothing: two starts in quick succession are inside the service object together.
TEST(Connection, TwoQuickStartsBothReachTheServiceAtOnce) {
    // If starts were handled one after the other, the first would wait 10 s alone and record that
    // no other came, then the second would pass at once because the count is already 2. That stays
    // within the 30 s limits below, so serialising shows up as a failed starts_met rather than as
    // a timeout.
    Harness h;
    h.fake->starts_meet = true;
    auto [handled1, first] = h.invoke("runtime_start", json{{"configId", "a"}});
    auto [handled2, second] = h.invoke("runtime_start", json{{"configId", "b"}});
    EXPECT_TRUE(handled1 && handled2);
    ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_EQ(second.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(first.get().value["details"]["reason"], "no_config");
    EXPECT_EQ(second.get().value["details"]["reason"], "no_config");
    // Both replies are in, but these two fields belong to mu, so they are read under it.
    std::lock_guard lock(h.fake->mu);
    EXPECT_EQ(h.fake->starts, 2);
    EXPECT_TRUE(h.fake->starts_met);
}

// Checks the translation itself, without a dispatcher. A code the page does not know becomes a
// general one with a reason: SECRET_STORE turns into INTERNAL with keychain_failed. The retry mark
// and the details pass through, while the message is emptied.
TEST(Errors, ServiceErrorsBecomeCommandErrorValues) {
    const auto secret = error_value(services::svc_error("SECRET_STORE", "钥匙串不可用"));
    EXPECT_EQ(secret["code"], "INTERNAL");
    EXPECT_EQ(secret["details"], json({{"reason", "keychain_failed"}}));
    const auto retry =
        error_value(services::svc_error_retryable("TIMEOUT", "忙", {{"reason", "runtime_busy"}}));
    EXPECT_EQ(retry["retryable"], true);
    EXPECT_EQ(retry["message"], "");
    // An error that is only text gets its code from the part before the colon, here NOT_FOUND, and
    // has null details.
    const auto other = error_value(services::Error::other("NOT_FOUND: 没有这个节点"));
    EXPECT_EQ(other["code"], "NOT_FOUND");
    EXPECT_TRUE(other["details"].is_null());
}

// Calls ui_log directly, since the page's text is checked in the function itself. A target with a
// space or with 33 characters drops the line entirely instead of being cleaned up.
TEST(UiLog, DropsBadTargetsMasksAndCapsTheRate) {
    base::log::ScopedCapture capture;
    ui_log("warn", "bad target", "x");
    ui_log("warn", std::string(33, 'a'), "x");
    EXPECT_TRUE(capture.records().empty());
    // Combines a key with 400 filler characters, so one record shows both the masking and the
    // shortening to at most 300 bytes.
    ui_log("error", "page-1", "key sk-abcdefghijklmnop " + std::string(400, 'z'));
    ASSERT_EQ(capture.records().size(), 1u);
    // A copy, since the sink is emptied a few lines further down.
    const auto record = capture.records()[0];
    EXPECT_EQ(record.level, base::log::Level::Error);
    EXPECT_EQ(record.target, "ui::page-1");
    EXPECT_EQ(record.message.find("sk-abc"), std::string::npos);
    EXPECT_LE(record.message.size(), 300u);
    capture.sink().clear();
    // 60 lines in a row: at most 50 of them fall into one wall-clock second, and at most 100 into two.
    for (int i = 0; i < 60; ++i)
        ui_log("bogus", "page", "line");
    EXPECT_GE(capture.records().size(), 10u);
    // The level "bogus" is not refused: the lines are kept and recorded as Debug.
    for (const auto& r : capture.records())
        EXPECT_EQ(r.level, base::log::Level::Debug);
}

// Covers what a picked path can turn out to be. An empty or relative path is invalid_path, a
// missing file, a directory or a pipe is file_unreadable, and a file past the limit is
// file_too_large along with the limit.
TEST(NodeFile, ReadsOnlyRegularFilesUpToOneMebibyte) {
    testing::TempDir dir;
    const auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto big = dir.path() / "big";
    const auto small = dir.path() / "small";
    std::FILE* f = std::fopen(big.c_str(), "wb");
    // One byte more than the limit: 1024 × 1024 is 1,048,576, so this is the smallest size that
    // must be refused.
    std::fwrite(std::string(1'048'577, 'a').data(), 1, 1'048'577, f);
    std::fclose(f);
    f = std::fopen(small.c_str(), "wb");
    std::fputs("ss://x", f);
    std::fclose(f);
    struct Case {
        std::string path;
        json details;
    };
    const Case cases[] = {
        {"", {{"reason", "invalid_path"}}},
        {"relative/file", {{"reason", "invalid_path"}}},
        {(dir.path() / "missing").string(), {{"reason", "file_unreadable"}}},
        {dir.path().string(), {{"reason", "file_unreadable"}}},
        {fifo.string(), {{"reason", "file_unreadable"}}},  // answered at once: no writer is waited for
        {big.string(), {{"reason", "file_too_large"}, {"max_bytes", 1048576}}},
    };
    for (const auto& c : cases) {
        const auto read = read_node_file(c.path);
        ASSERT_FALSE(read) << c.path;
        EXPECT_EQ(read.error()["details"], c.details) << c.path;
        EXPECT_EQ(read.error()["code"], "INVALID_ARGUMENT");
    }
    // Success hands back the content as it is in the file; whether it is a usable node is left to
    // the import.
    EXPECT_EQ(read_node_file(small.string()).value(), "ss://x");
    Harness h;
    // The same refusal must come through the command, which shows that the import body reads the
    // file with this check and passes its error on.
    EXPECT_EQ(h.call("node_import_file", json{{"path", fifo.string()}}).value["details"]["reason"],
              "file_unreadable");
    // A readable file goes on to the import, which this service object has not built.
    EXPECT_EQ(h.call("node_import_file", json{{"path", small.string()}}).value["details"]["reason"],
              "not_built");
}

// config_update takes the payload whole and checks it by hand, so its errors are objects with a
// reason instead of decoding texts. Each row gives either the reason and no service call, or the
// exact call that the payload turns into.
TEST(Profiles, ConfigUpdateChecksItsArgumentObjectInOrderAndMapsIt) {
    base::log::ScopedCapture capture;
    Harness h;
    const json some = json::array({"a"});
    struct Case {
        json payload;
        const char* reason;  // empty: the service is called with `call`
        json call;
    };
    // The rows fix the order of the checks as well as their results. An empty configId together
    // with connect_mode answers invalid_config_id, so the id is judged before the mode. Ids are
    // trimmed, "  cfg_1 " becoming "cfg_1", and keys are accepted in both spellings but passed on
    // in snake_case. An empty node list is a real value and is forwarded, whereas null is refused.
    const Case cases[] = {
        {json::array(), "invalid_payload", nullptr},
        {"cfg_1", "invalid_payload", nullptr},
        {{{"configId", "  cfg_1 "}, {"name", "家里"}}, "", {"config_update", "cfg_1", {{"name", "家里"}}}},
        {{{"config_id", "cfg_1"}}, "", {"config_update", "cfg_1", json::object()}},
        // "configId" decides alone once present.
        {{{"configId", 5}, {"config_id", "cfg_1"}}, "invalid_config_id", nullptr},
        {{{"configId", " \t"}}, "invalid_config_id", nullptr},
        {{{"configId", "cfg_1"}, {"connectMode", nullptr}}, "use_config_set_mode", nullptr},
        {{{"configId", ""}, {"connect_mode", "tun"}}, "invalid_config_id", nullptr},
        {{{"configId", "cfg_1"}, {"nodeIds", json::array()}},
         "",
         {"config_update", "cfg_1", {{"node_ids", json::array()}}}},
        {{{"configId", "cfg_1"}, {"nodeIds", nullptr}}, "invalid_node_ids", nullptr},
        {{{"configId", "cfg_1"}, {"node_ids", json::array({"a", 1})}}, "invalid_node_ids", nullptr},
        {{{"configId", "cfg_1"}, {"nodeIds", some}, {"node_ids", 3}},
         "",
         {"config_update", "cfg_1", {{"node_ids", some}}}},
        {{{"configId", "cfg_1"}, {"tun_excludes", "10.0.0.0/8"}}, "invalid_tun_excludes", nullptr},
        // A routing mode or name that is no text (the camelCase key decides), the targets and a listen port
        // are left out; null DNS is a value.
        {{{"configId", "cfg_1"},
          {"routingMode", 3},
          {"routing_mode", "direct"},
          {"name", 5},
          {"dns", nullptr},
          {"targets", some},
          {"listen_port", 1080}},
         "",
         {"config_update", "cfg_1", {{"dns", nullptr}}}},
        {{{"configId", "cfg_1"}, {"routing_mode", "smart"}, {"tunExcludes", some}},
         "",
         {"config_update", "cfg_1", {{"routing_mode", "smart"}, {"tun_excludes", some}}}},
    };
    for (const auto& c : cases) {
        // The count is taken before the call because the fake keeps the calls of all rows; an
        // unchanged count proves that this refusal stopped short of the service.
        const auto before = h.fake->calls.size();
        const auto answer = h.call("config_update", c.payload);
        if (*c.reason) {
            EXPECT_FALSE(answer.ok) << c.payload;
            EXPECT_EQ(answer.value["code"], "INVALID_ARGUMENT") << c.payload;
            // The extra parentheses are needed: the preprocessor would otherwise split the macro's
            // arguments at the comma inside the braces.
            EXPECT_EQ(answer.value["details"], (json{{"reason", c.reason}})) << c.payload;
            EXPECT_EQ(answer.value["message"], "");
            EXPECT_EQ(h.fake->calls.size(), before) << c.payload;
        } else {
            EXPECT_TRUE(answer.ok) << c.payload << answer.value;
            EXPECT_EQ(h.fake->last_call(), c.call) << c.payload;
        }
    }
    EXPECT_FALSE(h.call("config_update", RawBytes{1, 2}).ok);
    // The readable explanation goes to the log alone; the answer's message was checked to be empty
    // above.
    EXPECT_TRUE(capture.contains("[config_update] invalid_tun_excludes: tun_excludes 必须是字符串数组"));
    EXPECT_TRUE(capture.contains("[config_update] use_config_set_mode: 改接管方式请到设置里切换"));
}

// Pins what each service operation receives for a given payload, including defaults and renamed
// keys. Absent, empty and zero must stay distinct, because an empty list of nodes to probe means
// something else than no list.
TEST(Profiles, ArgumentsReachTheServiceAsDecodedWithAbsentKeptApart) {
    Harness h;
    const json full_node{{"name", "n"},      {"server", "s.example"},   {"port", 8388},
                         {"password", "pw"}, {"method", "aes-256-gcm"}, {"configId", "cfg_1"}};
    struct Case {
        const char* name;
        json args;
        json call;  // null: refused before the service
    };
    // Defaults show in the first rows: route_set_mode passes false unless confirmReconnect is
    // sent, and config_set_mode passes true. For config_create the source " SeEd " satisfies the
    // check after trimming and case folding, yet is forwarded untouched. "other" is accepted only
    // because a node id comes with it, and an empty nodeIds without a source is refused. A null
    // dns is dropped here, whereas config_update keeps it as a value.
    const Case cases[] = {
        {"route_set_mode", {{"mode", "smart"}}, {"route_set_mode", "absent", "smart", false}},
        {"route_set_mode",
         {{"configId", "c"}, {"mode", "smart"}, {"confirmReconnect", true}},
         {"route_set_mode", "c", "smart", true}},
        {"config_set_mode", {{"configId", "c"}, {"mode", "tun"}}, {"config_set_mode", "c", "tun", true}},
        {"category_list", json::object(), {"category_list", "absent", "absent"}},
        {"category_list", {{"query", ""}, {"limit", 0}}, {"category_list", "", 0}},
        {"node_probe_all", {{"nodeIds", json::array()}}, {"node_probe_all", "absent", json::array()}},
        {"node_probe_all", {{"configId", nullptr}}, {"node_probe_all", "absent", "absent"}},
        {"node_attach", json::object(), {"node_attach", "absent", "absent", "absent"}},
        {"node_update",
         {{"nodeId", "n1"}, {"name", "a"}},
         {"node_update", {{"name", "a"}, {"node_id", "n1"}}}},
        {"node_create",
         full_node,
         {"node_create",
          {{"config_id", "cfg_1"},
           {"method", "aes-256-gcm"},
           {"name", "n"},
           {"password", "pw"},
           {"port", 8388},
           {"server", "s.example"}}}},
        {"config_create",
         {{"name", "n"}, {"connectMode", "tun"}, {"routingMode", "smart"}, {"source", " SeEd "}},
         {"config_create",
          {{"connect_mode", "tun"}, {"name", "n"}, {"routing_mode", "smart"}, {"source", " SeEd "}}}},
        {"config_create",
         {{"name", "n"},
          {"connectMode", "tun"},
          {"routingMode", "smart"},
          {"source", "other"},
          {"nodeIds", {"n1"}},
          {"dns", nullptr}},
         {"config_create",
          {{"connect_mode", "tun"},
           {"name", "n"},
           {"node_ids", {"n1"}},
           {"routing_mode", "smart"},
           {"source", "other"}}}},
        {"config_create",
         {{"name", "n"}, {"connectMode", "tun"}, {"routingMode", "smart"}, {"nodeIds", json::array()}},
         nullptr},
    };
    for (const auto& c : cases) {
        const auto before = h.fake->calls.size();
        const auto answer = h.call(c.name, c.args);
        // A null call marks the refused row; its count must not move, so the check for a node
        // source comes before the service.
        if (c.call.is_null()) {
            EXPECT_EQ(answer.value["details"], (json{{"reason", "source_required"}})) << c.args;
            EXPECT_EQ(h.fake->calls.size(), before);
        } else {
            EXPECT_EQ(answer.value, (json{{"done", true}})) << c.name << c.args;
            EXPECT_EQ(h.fake->last_call(), c.call) << c.name << c.args;
        }
    }
    // A service error reaches the page with its own code and reason.
    const auto refused =
        h.call("route_targets_set", json{{"configId", "c"}, {"categories", json::array({"x"})}});
    EXPECT_EQ(refused.value["code"], "INVALID_ARGUMENT");
    EXPECT_EQ(refused.value["details"], (json{{"reason", "unknown_category"}}));
}

// Has to run while the process has no store: the commands must then answer an error object with
// INTERNAL rather than crash or invent default settings.
TEST(Settings, WithoutAStoreTheyAnswerInternal) {
    // The store is set once and stays, so under another test order, or next to other tests that
    // set it, the condition cannot be recreated and the test steps aside.
    if (store::GLOBAL.get())
        GTEST_SKIP() << "this test program's store is already set";
    base::log::ScopedCapture capture;
    Harness h;
    for (const char* name : {"proxy_port_get", "server_sync_interval_get", "community_nodes_refresh",
                             "community_nodes_revoke"}) {
        const auto answer = h.call(name);
        EXPECT_EQ(answer.value["code"], "INTERNAL") << name;
        // The answer does not say why; the cause, store_unavailable, is found in the log lines
        // checked below.
        EXPECT_TRUE(answer.value["details"].is_null()) << name;
    }
    EXPECT_EQ(h.call("proxy_port_set", json{{"port", 8080}}).value["code"], "INTERNAL");
    EXPECT_EQ(h.call("community_nodes_consent_set", json{{"consent", true}}).value["code"], "INTERNAL");
    EXPECT_TRUE(capture.contains("[server_sync_interval] code=INTERNAL reason=store_unavailable"));
    EXPECT_TRUE(capture.contains("[community_nodes] code=INTERNAL reason=store_unavailable"));
    EXPECT_EQ(h.call("node_refresh_settings_get").value["details"], nullptr);
    // Refreshing everything differs from the settings commands: its error names the reason
    // "internal" and is marked retryable.
    const auto run = h.call("node_refresh_all").value;
    EXPECT_EQ(run["details"], (json{{"reason", "internal"}}));
    EXPECT_EQ(run["retryable"], true);
}

// Without a shared state the command still succeeds and answers a null recovery, the same as
// having nothing to report.
TEST(Settings, TheRecoveryReportComesFromTheSharedState) {
    Harness h;
    EXPECT_EQ(h.call("proxy_recovery_report").value, (json{{"recovery", nullptr}}));
    // Replaces the missing state in the harness's own context, so just the calls from here on see
    // it.
    h.context.state = app_commands::AppState::make();
    const auto report = proxy_shared::lease::RecoveryReport::create(
        proxy_shared::lease::RecoveryStatus::Restored, "127.0.0.1:7890", std::nullopt, std::nullopt,
        proxy_shared::lease::RecoverySource::Startup);
    h.context.state->set_proxy_recovery(report);
    EXPECT_EQ(h.call("proxy_recovery_report").value, (json{{"recovery", report.to_json()}}));
    // Asking leaves the report in place.
    EXPECT_EQ(h.call("proxy_recovery_report").value, (json{{"recovery", report.to_json()}}));
}

// The bodies over the store, against a real tolm.db set as the process's store (once for this test program).
class PoolBodies : public ::testing::Test {
  protected:
    // Runs once before the suite's first test. The directory is static because the global store
    // goes on using its files after the suite has ended; a local one would be removed while they
    // are in use.
    static void SetUpTestSuite() {
        static testing::TempDir dir;
        auto opened = store::Store::open_file(dir.path());
        ASSERT_TRUE(opened);
        store::GLOBAL.set(std::make_shared<store::Store>(std::move(*opened)));
    }
    // A new harness for each test, so the fake's counters start at zero, while the database is
    // shared: settings written by one test are still there for the next.
    Harness h;
};

TEST_F(PoolBodies, ChatHistoryAndRename) {
    {
        // The inner block gives the connection back before the commands run and use the store
        // themselves.
        auto guard = store::GLOBAL.get()->conn();
        // Nothing creates the session "s1" separately; storing its first message is enough for the
        // history and the rename below to find it.
        ASSERT_TRUE(store::chat::append_message(*guard, store::chat::new_message_id(), "s1", "user",
                                                "你好，帮我连上", std::nullopt));
    }
    const auto history = h.call("chat_history", json{{"sessionId", "s1"}});
    ASSERT_TRUE(history.ok) << history.value.dump();
    EXPECT_EQ(history.value["messages"].size(), 1u);

    // The title is trimmed before it is stored and answered; the spaces inside a title are not in
    // question here.
    const auto renamed = h.call("rename_session", json{{"sessionId", "s1"}, {"title", "  新标题 "}});
    ASSERT_TRUE(renamed.ok) << renamed.value.dump();
    EXPECT_EQ(renamed.value["title"], "新标题");
    EXPECT_EQ(renamed.value["id"], "s1");

    struct Case {
        const char* session;
        std::string title;
        json details;
    };
    // A title of blanks is empty after trimming, and 81 characters are one too many, reported with
    // both the limit and the actual length. A good title for an unknown session answers
    // session_gone.
    const Case cases[] = {
        {"s1", " \t ", {{"reason", "empty_title"}}},
        {"s1", std::string(81, 'x'), {{"reason", "title_too_long"}, {"max", 80}, {"actual", 81}}},
        {"gone", "标题", {{"reason", "session_gone"}}},
        // The id is not trimmed.
        {" s1", "标题", {{"reason", "session_gone"}}},
    };
    for (const auto& c : cases) {
        const auto answer = h.call("rename_session", json{{"sessionId", c.session}, {"title", c.title}});
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value["details"], c.details) << c.title;
        EXPECT_EQ(answer.value["message"], "");
    }
    // Exactly 80 characters are accepted, so the limit is inclusive.
    EXPECT_TRUE(h.call("rename_session", json{{"sessionId", "s1"}, {"title", std::string(80, 'y')}}).ok);
}

// Writes through the commands and reads back, including after refusals, to show that a bad value
// leaves the stored one alone. Steps build on each other, so their order matters.
TEST_F(PoolBodies, PortAndIntervalSettingsLiveInTheStore) {
    EXPECT_EQ(h.call("proxy_port_get").value, (json{{"default_port", 7890}, {"port", 7890}}));
    // Zero and 65536 lie just outside the range 1 to 65535. A number written with a fraction is
    // refused even when it is whole, as 8080.0 is, and so are texts and null; all of them give
    // invalid_port from the body, not a decoding text.
    for (const json& bad :
         {json(0), json(65536), json(-1), json(7890.5), json(8080.0), json("7890"), json(nullptr)}) {
        const auto answer = h.call("proxy_port_set", json{{"port", bad}});
        EXPECT_EQ(answer.value["details"], (json{{"reason", "invalid_port"}})) << bad;
    }
    EXPECT_EQ(h.call("proxy_port_get").value["port"], 7890);
    EXPECT_EQ(h.call("proxy_port_set", json{{"port", 65535}}).value["port"], 65535);
    // A port something listens on is stored all the same, and the answer says it is taken.
    testing::ScriptedHttpServer listener;
    // The listener stays open until the test ends, so the port is really in use when the command
    // looks at it.
    const auto taken = listener.port();
    EXPECT_EQ(h.call("proxy_port_set", json{{"port", taken}}).value,
              (json{{"availability", "occupied"}, {"port", taken}}));
    EXPECT_EQ(h.call("proxy_port_get").value["port"], taken);
    EXPECT_EQ(h.call("proxy_port_set", json{{"port", 1}}).value["port"], 1);

    base::log::ScopedCapture capture;
    // These are the accepted intervals. The loop ends on 1440, which is therefore the value that
    // must survive the refusals below.
    for (const int minutes : {0, 120, 240, 360, 600, 1440})
        EXPECT_EQ(h.call("server_sync_interval_set", json{{"minutes", minutes}}).value,
                  (json{{"minutes", minutes}}));
    EXPECT_EQ(h.call("server_sync_interval_get").value["minutes"], 1440);
    // The interval must be one of the set, not merely inside its range: 480 lies between two
    // accepted values and 1439 just under the largest, and both are refused.
    for (const json& bad : {json(60), json(480), json(1439), json(360.0), json("360"), json(-120)}) {
        const auto answer = h.call("server_sync_interval_set", json{{"minutes", bad}});
        EXPECT_EQ(answer.value["details"], (json{{"reason", "invalid_interval"}})) << bad;
    }
    EXPECT_TRUE(capture.contains("[server_sync_interval] code=INVALID_ARGUMENT reason=invalid_interval"));
    EXPECT_EQ(h.call("server_sync_interval_get").value["minutes"], 1440);
    // Writes the row directly, past the command's own check, to show how reading copes with
    // anything found there. Blank, non-numeric or unlisted values fall back to 360, so "15" gives
    // 360, while " +120 " is read as 120 despite the spaces and the sign.
    for (const auto& [stored, minutes] :
         {std::pair{"15", 360}, {" ", 360}, {"abc", 360}, {" +120 ", 120}, {"99999999", 360}}) {
        {
            auto conn = store::GLOBAL.get()->conn();
            ASSERT_TRUE(store::settings::set(*conn, store::settings::SERVER_SYNC_INTERVAL_MINUTES, stored));
        }
        EXPECT_EQ(h.call("server_sync_interval_get").value["minutes"], minutes) << stored;
    }
}

// Missing switches count as on, and a write happens only when every given value is a boolean.
TEST_F(PoolBodies, RefreshSwitchesAreWrittenOnlyFromBooleans) {
    const json all_on{{"interval_minutes", 360},
                      {"seed_enabled", true},
                      {"servers_enabled", true},
                      {"subscriptions_enabled", true}};
    // Reads the raw row, since the command's answer cannot tell a stored "on" from a default. A
    // store failure makes value() throw instead of passing for an empty row.
    const auto stored = [] {
        auto conn = store::GLOBAL.get()->conn();
        return store::settings::get(*conn, store::settings::NODE_REFRESH_SEED_ENABLED).value();
    };
    {
        auto conn = store::GLOBAL.get()->conn();
        // An interval test that ran earlier leaves its row in the shared database; removing it
        // brings back the default of 360 that all_on expects.
        ASSERT_TRUE(store::settings::remove(*conn, store::settings::SERVER_SYNC_INTERVAL_MINUTES));
    }
    EXPECT_EQ(h.call("node_refresh_settings_get").value, all_on);
    // An empty object changes nothing and answers the current settings.
    EXPECT_EQ(h.call("node_refresh_settings_set", json::object()).value, all_on);

    base::log::ScopedCapture capture;
    // The second payload pairs a valid serversEnabled with a seedEnabled of 0. All values are
    // checked before any is written, so the valid half must not be stored either, as the all_on
    // comparison below confirms.
    for (const json& bad :
         {json{{"seedEnabled", "false"}}, json{{"serversEnabled", false}, {"seedEnabled", 0}}}) {
        const auto answer = h.call("node_refresh_settings_set", bad);
        EXPECT_EQ(answer.value["code"], "INVALID_ARGUMENT") << bad;
        EXPECT_EQ(answer.value["details"], (json{{"reason", "invalid_value"}})) << bad;
    }
    EXPECT_TRUE(capture.contains("reason=invalid_value key=node_refresh_seed_enabled"));
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_EQ(h.call("node_refresh_settings_get").value, all_on);

    // Null means "leave as it is": servers stay on while seed goes off, and the answer shows the
    // full settings after the change.
    const auto off =
        h.call("node_refresh_settings_set", json{{"seedEnabled", false}, {"serversEnabled", nullptr}});
    EXPECT_EQ(off.value["seed_enabled"], false);
    EXPECT_EQ(off.value["servers_enabled"], true);
    // A switch is stored as text, "0" for off.
    EXPECT_EQ(stored(), "0");
    EXPECT_TRUE(capture.contains("节点刷新开关已更新：servers=true seed=false subscriptions=true"));
    EXPECT_EQ(h.call("node_refresh_settings_set", json{{"seedEnabled", true}}).value, all_on);
}

// Walks consent through refusal, agreement and withdrawal, then checks what a revoke does to a
// running connection. Consent has to be a real boolean; the text "yes" is refused.
TEST_F(PoolBodies, PublicNodeConsentRefreshAndRevoke) {
    EXPECT_EQ(h.call("community_nodes_consent_set", json{{"consent", "yes"}}).value["details"],
              (json{{"reason", "invalid_consent"}}));
    const auto agreed = h.call("community_nodes_consent_set", json{{"consent", true}});
    ASSERT_TRUE(agreed.ok) << agreed.value;
    EXPECT_EQ(agreed.value["consented"], true);
    EXPECT_EQ(h.call("community_nodes_consent_set", json{{"consent", false}}).value["consented"], false);
    // Without consent the refresh fetches nothing and says so.
    const auto refreshed = h.call("community_nodes_refresh");
    // Missing consent is not an error: the command succeeds and reports the state not_consented.
    ASSERT_TRUE(refreshed.ok) << refreshed.value;
    EXPECT_EQ(refreshed.value["state"], "not_consented") << refreshed.value;

    // A connection on a node that is gone is stopped before the revoke; a stopped one is left alone.
    ASSERT_TRUE(h.call("community_nodes_revoke").ok);
    // The fake's default status is "stopped", so the first revoke has no connection to end.
    EXPECT_EQ(h.fake->stop_calls.load(), 0);
    // Changed between two awaited calls, so no body is reading the value at this moment. The node
    // id matches nothing in the store, which makes the connection one on a node that is gone.
    h.fake->status_value = json{{"state", "running"}, {"node_id", "node_gone"}};
    const auto revoked = h.call("community_nodes_revoke");
    ASSERT_TRUE(revoked.ok) << revoked.value;
    // No public nodes were ever fetched, so none are removed; the stop below comes from the
    // connection's missing node alone.
    EXPECT_EQ(revoked.value["removed"], 0);
    EXPECT_EQ(h.fake->stop_calls.load(), 1);
    EXPECT_EQ(h.call("community_nodes_status").value["consented"], false);
}

// A light check that these commands are wired to the store: each gets an answer that could only
// come from its own body, without any network access.
TEST_F(PoolBodies, SubscriptionsAndPublicNodesAreReachable) {
    const auto list = h.call("subscription_list");
    ASSERT_TRUE(list.ok) << list.value.dump();
    EXPECT_TRUE(list.value.is_array() || list.value.is_object());
    // The id has the usual form but no row, so the answer is NOT_FOUND rather than a complaint
    // about the argument.
    const auto missing = h.call("subscription_get", json{{"subscriptionId", "sub_0000000000000000"}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value["code"], "NOT_FOUND");
    // Refused before any fetch: not an https address.
    const auto bad = h.call("subscription_create", json{{"url", "ftp://example.org/list"}});
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.value["code"], "INVALID_ARGUMENT") << bad.value.dump();
    const auto status = h.call("community_nodes_status");
    ASSERT_TRUE(status.ok);
    // Holds after the consent test too, because that one ends by revoking.
    EXPECT_EQ(status.value["consented"], false);
}

}  // namespace
}  // namespace tolm::commands
