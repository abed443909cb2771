// What the real-window tests share: the program as a user meets it, `tolm` with the web front end built in,
// started by WebKitWebDriver on a private Xvfb display and session bus, in a temporary home with its real
// tolm.db, the stand-in core it ships, the networksetup stand-in, a real ss-server as the node and a loopback
// page to reach through it. The test clicks and reads the real window's page; the network side is read from
// the stand-in and curl. Buying a server runs tolm-test-app's "program" mode instead: the same wiring and
// front end, its control-plane client pointed at a fake control plane on loopback.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/time.hpp"
#include "src/ai_services/commands.hpp"
#include "src/community_nodes/real_seams.hpp"
#include "src/community_nodes/seams_test_support.hpp"
#include "src/public_http/fetch.hpp"
#include "src/secrets/store.hpp"
#include "src/store/configs.hpp"
#include "src/store/configs_test_support.hpp"
#include "src/store/db.hpp"
#include "src/subscriptions/subscriptions.hpp"
#include "testing/control_plane_server.hpp"
#include "testing/desktop.hpp"
#include "testing/http_server.hpp"
#include "testing/model_server.hpp"
#include "testing/networksetup.hpp"
#include "testing/ports.hpp"
#include "testing/private_network.hpp"
#include "testing/shadowsocks.hpp"
#include "testing/temp_home.hpp"
#include "testing/test_ca.hpp"
#include "testing/webdriver.hpp"

namespace tolm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loaded CI machine starts WebKit slowly; every wait is generous and none is a measurement.
constexpr auto kSlowWindow = 120s;

fs::path program() {
    return fs::read_symlink("/proc/self/exe").parent_path() / "tolm";
}

// The test program (test_app.hpp), which can run the program's own wiring against a test control plane.
fs::path test_program() {
    return fs::read_symlink("/proc/self/exe").parent_path() / "tolm-test-app";
}

// The processes whose environment holds `mark` (the stand-in's state directory: everything this test
// started, the program and the core among them) and whose command line holds `needle`.
std::vector<pid_t> processes(const std::string& mark, const std::string& needle) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = std::stoi(name);
        if (pid == ::getpid())
            continue;
        auto environ = base::read_file(entry.path() / "environ");
        auto cmdline = base::read_file(entry.path() / "cmdline");
        if (!environ || !cmdline || cmdline->find(needle) == std::string::npos)
            continue;
        for (std::size_t start = 0; start < environ->size();) {
            const auto end = environ->find('\0', start);
            if (environ->compare(start, end - start, mark) == 0)
                found.push_back(pid);
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
    }
    return found;
}

inline std::optional<std::string> curl_through(std::uint16_t port, const std::string& url) {
    base::ProcessOptions o;
    o.search_path = {"/usr/bin", "/bin"};
    o.timeout = 60s;
    auto ran = base::run(
        "curl", {"-sS", "--max-time", "30", "-x", "http://127.0.0.1:" + std::to_string(port), url}, o);
    if (!ran || !ran->status.success())
        return std::nullopt;
    return ran->stdout_bytes;
}

using testing::model_answer;

// The variable's value when it is set and not empty, else `fallback`.
const char* set_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

// Answers the model's requests with `bodies` in turn (the last one again once they are used up), streamed at
// once.
inline void answer_in_turn(testing::ScriptedHttpServer& model, std::vector<std::string> bodies) {
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    model.on("POST", "*", [next, bodies = std::move(bodies)](const testing::RecordedRequest&) {
        return testing::ScriptedResponse::sse(bodies.at(std::min((*next)++, bodies.size() - 1)), {}, 0ms);
    });
}

// A model's answer that says `text` and calls `tool` without input.
inline std::string tool_call_answer(const std::string& text, const std::string& tool) {
    return model_answer({text}, {{"id", "call_1"}, {"name", tool}, {"input", json::object()}});
}

// Everything one test runs against; made inside the private network only.
struct Scene {
    testing::Desktop desktop;
    testing::TempHome home;
    testing::NetworksetupStandin standin;
    // The core resolves "localhost" as a public address, so that the proxy-all plan sends the page through
    // the node (a loopback address would go direct); ss-server resolves it itself and reaches the page.
    testing::ScopedEnv hosts{"TOLM_STANDIN_HOSTS", "localhost=192.0.2.10"};
    testing::SsServer node{"chacha20-ietf-poly1305", "real-window-password", true};
    testing::ScriptedHttpServer page;
    // The core's connectivity check asks the loopback page; the exit-address lookup finds nothing there.
    testing::ScopedEnv check_host{"TOLM_CONNECTIVITY_CHECK_HOST",
                                  ("127.0.0.1:" + std::to_string(page.port())).c_str()};
    testing::ScopedEnv echo_host{"TOLM_IP_ECHO_HOST", "127.0.0.1:9"};
    // The automatic update check finds nothing listening on loopback, unless the test serves a feed of its
    // own (it names the feed's host before the scene).
    testing::ScopedEnv update_host{"TOLM_APP_UPDATE_HOST", set_or("TOLM_APP_UPDATE_HOST", "127.0.0.1:9")};
    // A Chinese desktop: the interface starts in Chinese, its default.
    testing::ScopedEnv language{"LANGUAGE", "zh_CN"};
    // Last: the program the driver starts inherits the environment set above.
    testing::WebDriver driver;
    const fs::path data_dir = home.path() / ".tolm";
};

// The control plane a user signs in to and buys a server from, on loopback, and the bought server itself: a
// real ss-server whose credential the control plane signs. Made before the driver starts, so that the test
// program the driver launches runs the program's own front end and wiring against it.
struct OwnServerScene {
    static constexpr const char* kOrder = "ord_1";  // the control plane numbers its orders from 1
    static constexpr const char* kServer = "srv_w1";
    static constexpr const char* kNode = "own-srv_w1";

    OwnServerScene() {
        using testing::RecordedRequest;
        using testing::ScriptedResponse;
        // The payment makes the server at once; it serves once the test says so.
        fake.server().on(
            "POST", std::string("/v1/orders/") + kOrder + "/checkout", [this](const RecordedRequest&) {
                std::lock_guard lock(mu);
                state = "installing";
                return ScriptedResponse::json(200, json{{"order_id", kOrder},
                                                        {"state", "paid"},
                                                        {"region", "nrt1"},
                                                        {"plan", "p1"},
                                                        {"amount_usd", 5},
                                                        {"created_at", base::format_rfc3339(base::now_ms())},
                                                        {"server_id", kServer}}
                                                       .dump());
            });
        fake.server().on("GET", "/v1/servers", [this](const RecordedRequest&) {
            std::lock_guard lock(mu);
            json servers = json::array();
            if (!state.empty())
                servers.push_back(record());
            return ScriptedResponse::json(200, json{{"servers", std::move(servers)}}.dump());
        });
        fake.server().on("GET", std::string("/v1/servers/") + kServer, [this](const RecordedRequest&) {
            std::lock_guard lock(mu);
            return state.empty() ? ScriptedResponse::json(404, R"({"code":"NOT_FOUND"})")
                                 : ScriptedResponse::json(200, record().dump());
        });
        fake.set_credential(kServer, json{{"server_id", kServer},
                                          {"node_id", kNode},
                                          {"host", server.host()},
                                          {"port", server.port()},
                                          {"method", server.method()},
                                          {"password", server.password()},
                                          {"expires_at", base::format_rfc3339(base::now_ms() + 3'600'000)}});
    }

    // The server finished setting up and serves.
    void ready() {
        std::lock_guard lock(mu);
        state = "active";
    }

    // Called with `mu` held.
    json record() const {
        json s{{"server_id", kServer},
               {"name", "东京"},
               {"region", "nrt1"},
               {"plan", "p1"},
               {"state", state},
               {"created_at", created_at},
               {"hourly_usd", 0.007},
               {"monthly_usd", 5},
               {"daily_price_cents", 17},
               {"transfer_gib", 1000},
               {"paid_until", base::format_rfc3339(base::now_ms() + 30LL * 86'400'000)},
               {"billing_state", "active"}};
        if (state == "active") {
            s["node_id"] = kNode;
            s["ready_at"] = created_at;
        }
        return s;
    }

    testing::TestCa ca;
    testing::FakeControlPlane fake{ca};
    // Credentials are only signed for this cipher.
    testing::SsServer server{"aes-256-gcm", "bought-server-password", true};
    testing::ScopedEnv mode{"TOLM_TEST_PAGE", "program"};
    testing::ScopedEnv url{"TOLM_TEST_CONTROL_PLANE_URL", fake.base_url().c_str()};
    testing::ScopedEnv ca_file{"TOLM_TEST_CONTROL_PLANE_CA", ca.ca_file().c_str()};
    testing::ScopedEnv key{"TOLM_TEST_SIGNING_KEY", (fake.key_id() + ":" + fake.public_key_b64()).c_str()};
    const std::string created_at = base::format_rfc3339(base::now_ms());
    std::mutex mu;
    std::string state;  // empty: not bought yet
};

// Runs in network and mount namespaces of its own (testing/private_network.hpp): only loopback exists there,
// so nothing the program sends on its own (update checks, node lists) leaves the machine.
class RealWindow : public ::testing::Test {
  protected:
    // False outside the private network, where the caller runs the test again inside and returns.
    // `before_scene` runs inside, before the driver starts (what it sets in the environment reaches the
    // program).
    bool enter(const std::function<void()>& before_scene = {}) {
#ifndef TOLM_PAGE_IS_FRONTEND
        // The build embedded the stand-in page: frontend/dist was not built before CMake was configured.
        if (std::getenv("TOLM_REQUIRE_FRONTEND") != nullptr)
            ADD_FAILURE() << "tolm was built without frontend/dist (build the front end before configuring)";
        else
            std::printf("skipped: tolm was built without frontend/dist\n");
        return false;
#endif
        if (!testing::inside_private_network()) {
            testing::run_inside_private_network(network);
            return false;
        }
        if (before_scene)
            before_scene();
        scene = std::make_unique<Scene>();
        EXPECT_TRUE(scene->desktop.ready()) << scene->desktop.error();
        EXPECT_TRUE(scene->driver.ready()) << scene->driver.error();
        if (!scene->desktop.ready() || !scene->driver.ready())
            return false;
        scene->page.on("GET", "/hello", testing::ScriptedResponse::text(200, "hello through the node"));
        scene->page.on("GET", "/generate_204", testing::ScriptedResponse::text(204, ""));
        // Something the user had set before: Disconnect must give it back exactly.
        scene->standin.run({"-setwebproxy", "Wi-Fi", "10.0.0.2", "3128"});
        seed();
        return !::testing::Test::HasFailure();
    }

    void TearDown() override {
        if (!scene)
            return;
        for (pid_t pid : processes(mark(), ""))
            ::kill(pid, SIGKILL);
    }

    // In the environment of every process this test started.
    std::string mark() const {
        return "TOLM_PLATFORM_STATE_DIR=" + scene->standin.state_dir().string();
    }

    // What the user had before this session: one profile, with no node yet, on a port of its own.
    void seed() {
        const fs::path& data_dir = scene->data_dir;
        fs::create_directories(data_dir);
        auto store = store::Store::open_file(data_dir);
        ASSERT_TRUE(store);
        auto conn = store->conn();
        store::test::add_active_profile(*conn, "p", "Home", "system_proxy", "proxy_all",
                                        testing::free_port());
    }

    // Adds a node through the window's "添加节点" dialog, from the empty profile's page or the custom tab.
    void add_node(const testing::WebSession& s, const std::string& name, const std::string& server,
                  std::uint16_t port, const std::string& method, const std::string& password) {
        auto entry = s.wait_for("[data-testid=no-nodes] .btn.primary, [data-testid=add-node]", "添加节点",
                                kSlowWindow);
        ASSERT_TRUE(entry) << "no way to add a node\n" << shown(s);
        ASSERT_TRUE(s.click(*entry));
        const std::string dialog = "[data-testid=node-dialog] ";
        ASSERT_TRUE(s.wait_for(dialog + "h2", "添加节点", kSlowWindow));
        const std::pair<const char*, std::string> fields[] = {
            {"input[data-autofocus]", name},
            {".form-row .grow input", server},
            {".form-row .port input", std::to_string(port)},
            {"input[type=password]", password},
        };
        for (const auto& [css, value] : fields) {
            auto input = s.find(dialog + css);
            ASSERT_TRUE(input && s.type(*input, value)) << css;
        }
        ASSERT_TRUE(click(s, dialog + "select option[value=\"" + method + "\"]"));
        ASSERT_TRUE(click(s, dialog + ".btn.primary", "保存"));
        ASSERT_TRUE(s.wait_gone("[data-testid=node-dialog]", kSlowWindow)) << "the dialog stayed open\n"
                                                                           << shown(s);
    }

    // The scene's real node, added through the dialog as "Loopback node" and picked; answers its row.
    std::string add_and_pick_real_node(const testing::WebSession& s) {
        add_node(s, "Loopback node", scene->node.host(), scene->node.port(), scene->node.method(),
                 scene->node.password());
        const std::string row = row_of(s, "Loopback node");
        EXPECT_TRUE(click(s, row + " .node-name"));
        return row;
    }

    // The program, started with the model at `model_url` as the user's AI service, the scene's node added as
    // "Loopback node" and picked, and the assistant's panel open; nothing after a fatal failure.
    std::optional<testing::WebSession> launch_with_assistant(const std::string& model_url) {
        seed_assistant(model_url);
        if (HasFatalFailure())
            return std::nullopt;
        auto s = launch();
        if (!s)
            return s;
        add_and_pick_real_node(*s);
        open_panel(*s);
        if (HasFatalFailure())
            return std::nullopt;
        return s;
    }

    // The program, started with the scene's node added as "Loopback node", picked and connected through the
    // console's button; nothing after a fatal failure.
    std::optional<testing::WebSession> launch_connected() {
        auto s = launch();
        if (!s)
            return s;
        add_and_pick_real_node(*s);
        EXPECT_TRUE(click(*s, "[data-testid=primary]", "连接"));
        EXPECT_TRUE(s->wait_for("[data-testid=state-line]", "已连接", kSlowWindow))
            << shown(*s) << log_tail();
        if (HasFailure())
            return std::nullopt;
        return s;
    }

    // launch_connected, once the system proxy points at the core too.
    std::optional<testing::WebSession> launch_connected_through_the_proxy() {
        auto s = launch_connected();
        if (s)
            EXPECT_EQ(http_proxy_once_set()["server"], "127.0.0.1") << log_tail();
        if (HasFailure())
            return std::nullopt;
        return s;
    }

    // The test program (test_program()), started and signed in from the account layer (see sign_in); nothing
    // after a fatal failure.
    std::optional<testing::WebSession> launch_signed_in() {
        auto s = launch(test_program());
        if (!s)
            return s;
        sign_in(*s);
        if (HasFatalFailure())
            return std::nullopt;
        return s;
    }

    // The first four texts of the facts a tool card shows (labels and values in turn).
    json card_rows(const testing::WebSession& s, const std::string& card) const {
        auto rows = s.execute(
            "return [...document.querySelectorAll(arguments[0] + ' dl > *')].map((e) => e.textContent)",
            json::array({card}));
        EXPECT_TRUE(rows && rows->is_array() && rows->size() >= 4) << (rows ? rows->dump() : rows.error());
        if (!rows || !rows->is_array() || rows->size() < 4)
            return nullptr;
        return json(std::vector<json>(rows->begin(), rows->begin() + 4));
    }

    // The id of the listed row that shows `name`, once one does.
    std::string row_of(const testing::WebSession& s, const std::string& name) const {
        for (const auto deadline = Clock::now() + kSlowWindow; Clock::now() < deadline;
             std::this_thread::sleep_for(200ms)) {
            auto id = s.execute(
                "return [...document.querySelectorAll('[data-node-id]')].find((e) => "
                "e.querySelector('.node-name').innerText === arguments[0])?.dataset.nodeId ?? ''",
                json::array({name}));
            if (id && id->is_string() && !id->get<std::string>().empty())
                return "[data-node-id=\"" + id->get<std::string>() + "\"]";
        }
        ADD_FAILURE() << "no row shows " << name << "\n" << shown(s);
        return "[data-node-id=none]";
    }

    // Clicks the row, then its "测速", and returns the status the row settles on.
    std::string speed_test(const testing::WebSession& s, const std::string& row) const {
        EXPECT_TRUE(click(s, row + " .node-name"));
        EXPECT_TRUE(click(s, row + " .row-actions button", "测速"));
        auto settled = s.poll(
            row + " .lat",
            [](const std::string& text) {
                return text.find("ms") != std::string::npos || text.find("不可达") != std::string::npos ||
                       text.find("未测") != std::string::npos;
            },
            kSlowWindow);
        return settled ? s.text(*settled) : "the row never settled: " + shown(s);
    }

    // Settings' Advanced tab, opened from the left column, or from Settings' own tabs when `settings_open`.
    void open_advanced(const testing::WebSession& s, bool settings_open = false) {
        if (!settings_open)
            ASSERT_TRUE(click(s, "nav.rail > button:nth-of-type(3)"));
        ASSERT_TRUE(click(s, ".layer-nav button:nth-of-type(3)"));
    }

    // Settings -> Advanced -> Language: English, which applies at once (`settings_open`: see open_advanced).
    // Settings stays open.
    void switch_to_english(const testing::WebSession& s, bool settings_open = false) {
        open_advanced(s, settings_open);
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(click(s, "[data-row=language] option[value=en]"));
        ASSERT_TRUE(s.wait_for(".layer-nav h2", "Settings", kSlowWindow)) << "the page did not turn English";
    }

    // Signs in from the account layer with the code the own-server scene's control plane mailed, and closes
    // the layer.
    void sign_in(const testing::WebSession& s, const std::string& email = "mei@example.com") {
        ASSERT_TRUE(click(s, "[data-nav=account]"));
        auto email_field = s.wait_for("[data-testid=login-email]", "", kSlowWindow);
        ASSERT_TRUE(email_field && s.type(*email_field, email)) << shown(s);
        ASSERT_TRUE(click(s, "[data-testid=send-code]"));
        std::optional<std::string> code;
        for (const auto deadline = Clock::now() + kSlowWindow; !code && Clock::now() < deadline;
             std::this_thread::sleep_for(200ms))
            code = own->fake.code_for(email);
        ASSERT_TRUE(code) << "no code was sent\n" << shown(s) << log_tail();
        auto code_field = s.wait_for("[data-testid=login-code]", "", kSlowWindow);
        ASSERT_TRUE(code_field && s.type(*code_field, *code));
        ASSERT_TRUE(click(s, "[data-testid=verify-code]"));
        ASSERT_TRUE(s.wait_for("[data-testid=account-email]", email, kSlowWindow)) << shown(s) << log_tail();
        ASSERT_TRUE(click(s, "[data-testid=account] .layer-nav .btn"));
    }

    // The secret store of the program's data directory, installed in this process on first use.
    secrets::SecretsStore* secret_store() {
        if (secrets::installed() == nullptr) {
            auto made = secrets::SecretsStore::create(scene->data_dir);
            EXPECT_TRUE(made) << made.error().message();
            if (made)
                EXPECT_TRUE(secrets::install_store(std::move(*made)));
        }
        return secrets::installed();
    }

    // An AI service the user had set up: an OpenAI-compatible one at `base_url`, active.
    void seed_assistant(const std::string& base_url) {
        seed_service("Loopback model", "openai", "loopback-model", base_url, true);
    }

    // The user's active AI service: OpenAI's gpt-4o-mini, played by a server that refuses what OpenAI refuses
    // and answers with `replies` in turn; nothing after a fatal failure.
    std::unique_ptr<testing::ModelServer> seed_gpt_4o_mini(std::vector<testing::Reply> replies) {
        auto model = std::make_unique<testing::ModelServer>(
            testing::VendorRules{testing::Vendor::openai, {{"gpt-4o-mini", 16384}}, {}});
        model->replies = std::move(replies);
        seed_service("OpenAI mini", "openai", "gpt-4o-mini", model->http.base_url(), true);
        if (HasFatalFailure())
            return nullptr;
        return model;
    }

    // Settings opened at the AI services: the selector of the row of the service listed as `name` (end it
    // with the row's parts, such as "button"); nothing to click when the row is not there.
    std::string service_row(const testing::WebSession& s, const std::string& name) const {
        EXPECT_TRUE(click(s, "nav.rail > button:nth-of-type(3)"));
        EXPECT_TRUE(s.wait_for("[data-row=provider]", name, kSlowWindow)) << shown(s);
        auto index = s.execute(
            "return [...document.querySelectorAll('[data-row=provider] .list-row')].findIndex((e) => "
            "e.querySelector('.node-name').innerText === arguments[0]) + 1",
            json::array({name}));
        const int at = index && index->is_number_integer() ? index->get<int>() : 0;
        return "[data-row=provider] .list-row:nth-child(" + std::to_string(at) + ") ";
    }

    // The texts of the assistant's bubbles, in order.
    std::vector<std::string> bubble_texts(const testing::WebSession& s) const {
        auto texts = s.execute(
            "return [...document.querySelectorAll('[data-testid=chat-body] [data-role=assistant]')].map((e) "
            "=> "
            "e.innerText.trim())");
        std::vector<std::string> out;
        if (texts && texts->is_array())
            for (const auto& t : *texts)
                out.push_back(t.get<std::string>());
        return out;
    }

    // What the panel's input box holds.
    std::string input_text(const testing::WebSession& s) const {
        auto value = s.execute("return document.querySelector('[data-testid=chat-input]').value");
        return value && value->is_string() ? value->get<std::string>() : "unreadable";
    }

    // An AI service the user had set up, with its key stored; the active one when `active`.
    void seed_service(const std::string& name, const std::string& protocol, const std::string& model,
                      const std::string& base_url, bool active) {
        ASSERT_TRUE(secret_store());
        ai_services::CommandEnv env;
        env.store = store::Store::open(scene->data_dir);
        ASSERT_TRUE(env.store);
        ai_services::ProviderInput input;
        input.name = name;
        input.protocol = protocol;
        input.model = model;
        input.base_url = base_url;
        input.api_key = "sk-loopback-key";
        auto saved = ai_services::llm_provider_save(env, input);
        ASSERT_TRUE(saved.ok()) << saved.error().dump();
        if (!active)
            return;
        auto activated = ai_services::llm_provider_activate(env, (*saved)["provider_id"].get<std::string>());
        ASSERT_TRUE(activated.ok()) << activated.error().dump();
    }

    // A subscription the user had added, with `links` as its nodes: the subscription code itself fetches them
    // over HTTPS from a loopback server (the shipped program reaches public addresses only) and stores the
    // subscription in tolm.db and its address in the secret store. Answers its id.
    std::string seed_subscription(const std::string& name, const std::vector<std::string>& links) {
        testing::TestCa ca;
        testing::ScriptedHttpServer feed(ca);
        std::string body;
        for (const auto& link : links)
            body += link + "\n";
        feed.on("GET", "/subscription", testing::ScriptedResponse::text(200, body));
        public_http::FetchOptions fetch;
        fetch.address_allowed = [](std::string_view ip) { return ip == "127.0.0.1"; };
        fetch.ca_file = ca.ca_file().string();
        return seed_subscription_from(name, feed.url("/subscription"), fetch);
    }

    // A subscription the user had added from `url`, fetched once with `fetch` as the subscription code does;
    // answers its id.
    std::string seed_subscription_from(const std::string& name, const std::string& url,
                                       const public_http::FetchOptions& fetch) {
        secrets::SecretsStore* store_of_secrets = secret_store();
        auto store = store::Store::open_file(scene->data_dir);
        EXPECT_TRUE(store_of_secrets && store);
        if (!store_of_secrets || !store)
            return "";
        community_nodes::StoreSecrets secrets(*store_of_secrets);
        community_nodes::test::RecordingEvents events;
        const subscriptions::Env env{&*store, &secrets, &events};
        auto made = subscriptions::create_with(env, url, name, community_nodes::public_fetch(fetch));
        EXPECT_TRUE(made) << (made ? "" : made.error().to_value().dump());
        return made ? (*made)["id"].get<std::string>() : "";
    }

    // Rows of tolm.db that `count_query` (a SELECT COUNT(*) with one parameter) counts for `value`, read
    // from the file itself.
    std::int64_t db_count(const std::string& count_query, const std::string& value) const {
        SQLite::Database db((scene->data_dir / "tolm.db").string(), SQLite::OPEN_READONLY);
        SQLite::Statement query(db, count_query);
        query.bind(1, value);
        return query.executeStep() ? query.getColumn(0).getInt64() : -1;
    }

    // The assistant's panel, opened from its tab when it is closed.
    void open_panel(const testing::WebSession& s) {
        auto place =
            s.wait_for("[data-testid=assistant-panel], [data-testid=assistant-tab] button", "", kSlowWindow);
        ASSERT_TRUE(place) << shown(s);
        if (!s.find("[data-testid=assistant-panel]")) {
            ASSERT_TRUE(s.click(*place));
        }
        ASSERT_TRUE(s.wait_for("[data-testid=assistant-panel]", "", kSlowWindow));
    }

    // The page loaded anew, as a reload does, until it draws its frame again.
    void load_anew(const testing::WebSession& s) {
        ASSERT_TRUE(s.execute("window.__beforeReload = true; location.reload();"));
        bool reloaded = false;
        for (const auto deadline = Clock::now() + kSlowWindow; !reloaded && Clock::now() < deadline;
             std::this_thread::sleep_for(200ms)) {
            auto now = s.execute(
                "return window.__beforeReload === undefined && "
                "!!document.querySelector('[data-testid=frame]')");
            reloaded = now && *now == true;
        }
        ASSERT_TRUE(reloaded) << "the page did not load again";
    }

    // Types a message into the panel and sends it.
    void say(const testing::WebSession& s, const std::string& text) {
        auto input = s.wait_for("[data-testid=chat-input]", "", kSlowWindow);
        ASSERT_TRUE(input && s.type(*input, text));
        ASSERT_TRUE(click(s, "[data-testid=chat-send]"));
    }

    // Starts the program through the driver and waits for the page to be past its loading state.
    std::optional<testing::WebSession> launch(const fs::path& binary = program()) {
        auto session = scene->driver.open(binary.string(), {"--automation"});
        EXPECT_TRUE(session) << (session ? "" : session.error());
        if (!session)
            return std::nullopt;
        EXPECT_TRUE(session->wait_for("[data-testid=frame]", "", kSlowWindow))
            << "the front end never drew its frame";
        // A first start without an AI service offers the onboarding; this user goes on without one.
        const std::string console = "[data-testid=console], [data-testid=no-nodes]";
        if (auto skip = session->wait_for("[data-testid=onboarding-skip], " + console, "", kSlowWindow);
            skip && session->find("[data-testid=onboarding-skip]"))
            session->click(*session->find("[data-testid=onboarding-skip]"));
        // The console, or the empty profile's page that offers to add a node.
        EXPECT_TRUE(session->wait_for(console, "", kSlowWindow)) << "no console\n" << shown(*session);
        return std::move(*session);
    }

    // A new session of the program that runs already (the driver's session ends with the page's web
    // process), through a driver of its own that attaches to it; once the page draws its frame again.
    // `program_path` is the program's binary.
    std::optional<testing::WebSession> reattach(const fs::path& program_path = program()) {
        std::string target;
        for (pid_t pid : processes(mark(), program_path.string())) {
            const std::string environ =
                base::read_file("/proc/" + std::to_string(pid) + "/environ").value_or("");
            const std::string name = std::string("WEBKIT_INSPECTOR_SERVER=");
            std::istringstream vars(environ);
            for (std::string var; std::getline(vars, var, '\0');)
                if (var.rfind(name, 0) == 0)
                    target = var.substr(name.size());
        }
        EXPECT_FALSE(target.empty()) << "the program names no inspector server";
        if (target.empty())
            return std::nullopt;
        attached.push_back(std::make_unique<testing::WebDriver>(target));
        EXPECT_TRUE(attached.back()->ready()) << attached.back()->error();
        auto session = attached.back()->attach();
        EXPECT_TRUE(session) << (session ? "" : session.error());
        if (!session)
            return std::nullopt;
        EXPECT_TRUE(session->wait_for("[data-testid=frame]", "", kSlowWindow))
            << "the front end never drew its frame again";
        return std::move(*session);
    }

    // What the page shows, for failure messages.
    std::string shown(const testing::WebSession& s) const {
        auto text = s.execute(
            "return document.body.innerText + '\\n' + "
            "[...document.querySelectorAll('[data-node-id]')].map((e) => "
            "e.outerHTML).join('\\n')");
        return text && text->is_string() ? "page text:\n" + text->get<std::string>() : "page text unreadable";
    }

    // The program's log so far (its last 6,000 bytes), for failure messages.
    std::string log_tail() const {
        std::string text;
        std::vector<fs::path> files;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(scene->data_dir / "logs", ec))
            files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        for (const auto& f : files)
            if (auto bytes = base::read_file(f))
                text += *bytes;
        return "program log:\n" + (text.size() > 6000 ? text.substr(text.size() - 6000) : text);
    }

    // Clicks the first element matching the selector once it reads `text` exactly (empty: any text).
    bool click(const testing::WebSession& s, const std::string& css, const std::string& text = "") const {
        auto element =
            text.empty() ? s.wait_for(css, "", kSlowWindow) : s.wait_for_exact(css, text, kSlowWindow);
        EXPECT_TRUE(element) << "nothing to click at " << css << " " << text;
        return element && s.click(*element);
    }

    // Replaces what the field holds with `value`, as a user who goes to its end, deletes every character and
    // types does (End, Backspace, the keys).
    bool retype(const testing::WebSession& s, const std::string& css, const std::string& value) const {
        auto field = s.wait_for(css, "", kSlowWindow);
        EXPECT_TRUE(field) << "no field at " << css;
        if (!field)
            return false;
        auto held = s.execute("return document.querySelector(arguments[0]).value.length", json::array({css}));
        if (!held || !held->is_number_integer())
            return false;
        std::string keys = "\xEE\x80\x90";  // End
        for (int i = 0; i < held->get<int>(); ++i)
            keys += "\xEE\x80\x83";  // Backspace
        return s.click(*field) && s.type(*field, keys + value);
    }

    // The program's processes (the driver starts it by its full path).
    std::vector<pid_t> programs() const {
        return processes(mark(), program().string());
    }

    // Ctrl+Q on the window, as a user presses it.
    void press_ctrl_q() {
        const auto windows = scene->desktop.wait_for_window("^Tolm$", kSlowWindow);
        ASSERT_FALSE(windows.empty());
        ASSERT_TRUE(scene->desktop.xdotool({"windowfocus", "--sync", windows.front()}));
        ASSERT_TRUE(scene->desktop.xdotool({"key", "--window", windows.front(), "ctrl+q"}));
    }

    // The program ends after a Quit, within the deadline only a hang misses.
    void ends_after_quit() {
        for (const auto deadline = Clock::now() + kSlowWindow;
             !programs().empty() && Clock::now() < deadline;)
            std::this_thread::sleep_for(200ms);
        EXPECT_TRUE(programs().empty()) << "the program did not end after Quit\n" << log_tail();
    }

    // "Quit" in the page's question, once it asks, and the program ends.
    void quit_in_page(const testing::WebSession& s) {
        // The program may end before the driver's answer to the click: its result says nothing.
        auto choice = s.wait_for("[data-testid=quit-dialog] .choice:not(.primary)", "", kSlowWindow);
        ASSERT_TRUE(choice) << "no quit question\n" << shown(s) << log_tail();
        (void)s.click(*choice);
        ends_after_quit();
    }

    // Quits the way a user does: Ctrl+Q on the window, then "Quit" in the page's question.
    void quit(const testing::WebSession& s) {
        press_ctrl_q();
        if (!HasFatalFailure())
            quit_in_page(s);
    }

    // Answers the program's file dialog as a user does: the path typed into its name field, then Enter. The
    // dialog is the program's visible window that is not the main one.
    void answer_file_dialog(const fs::path& path) {
        const auto main = scene->desktop.wait_for_window("^Tolm$", kSlowWindow);
        ASSERT_FALSE(main.empty());
        const auto pids = processes(mark(), test_program().string());
        ASSERT_EQ(pids.size(), 1u);
        std::string dialog;
        for (const auto deadline = Clock::now() + kSlowWindow; dialog.empty() && Clock::now() < deadline;
             std::this_thread::sleep_for(200ms)) {
            const auto listed = scene->desktop.xdotool(
                {"search", "--onlyvisible", "--pid", std::to_string(pids.front()), "--name", ".*"});
            std::istringstream lines(listed.value_or(""));
            for (std::string id; std::getline(lines, id);)
                if (!id.empty() && id != main.front())
                    dialog = id;
        }
        ASSERT_FALSE(dialog.empty()) << "no file dialog";
        ASSERT_TRUE(scene->desktop.xdotool({"windowfocus", "--sync", dialog}));
        ASSERT_TRUE(scene->desktop.xdotool({"key", "--clearmodifiers", "ctrl+a"}));
        ASSERT_TRUE(scene->desktop.xdotool({"type", "--delay", "30", path.string()}));
        ASSERT_TRUE(scene->desktop.xdotool({"key", "Return"}));
    }

    json wifi(const std::string& kind) {
        return scene->standin.setting("Wi-Fi", kind);
    }

    // Wi-Fi's HTTP proxy once it points at the core (the window may say "已连接" a moment before the system
    // proxy is set: the core runs first), or as it stands when it does not within the deadline.
    json http_proxy_once_set() {
        json http = wifi("http");
        for (const auto deadline = Clock::now() + kSlowWindow;
             http["server"] != "127.0.0.1" && Clock::now() < deadline; http = wifi("http"))
            std::this_thread::sleep_for(200ms);
        return http;
    }

    // The backend's own answer to a command, asked through the page's bridge.
    json backend(const testing::WebSession& s, const std::string& command) const {
        auto answer = s.execute_async(
            "const done = arguments[arguments.length - 1]; window.__TOLM_IPC__.invoke(arguments[0]).then("
            "(v) => done(v), (e) => done({failed: e}));",
            json::array({command}));
        EXPECT_TRUE(answer) << (answer ? "" : answer.error());
        return answer ? *answer : json();
    }

    // The profile as tolm.db holds it; nothing when it cannot be read.
    std::optional<store::configs::Config> stored_profile() const {
        auto store = store::Store::open_file(scene->data_dir);
        if (!store)
            return std::nullopt;
        auto conn = store->conn();
        auto profile = store::configs::get(*conn, "p");
        return profile && *profile ? std::optional(**profile) : std::nullopt;
    }

    // The capture mode tolm.db holds for the profile.
    std::string stored_mode() const {
        const auto profile = stored_profile();
        return profile ? profile->connection_mode : "missing";
    }

    // The console's primary button and state line, and the left column's state.
    static constexpr const char* kPrimary = "[data-testid=primary]";
    static constexpr const char* kStateLine = "[data-testid=state-line]";
    static constexpr const char* kRailState = "[data-testid=rail-state]";

    // The desktop's proxy settings, as the stand-in holds them.
    json desktop() const {
        return scene->standin.state().at("services");
    }

    // The saved settings' text in tolm.db (empty: no backup).
    std::string backup_payload() const {
        SQLite::Database db((scene->data_dir / "tolm.db").string(), SQLite::OPEN_READONLY);
        SQLite::Statement query(db, "SELECT payload_json FROM proxy_backup WHERE id = 1");
        return query.executeStep() ? query.getColumn(0).getString() : std::string();
    }

    // The cores this test's program started (they run with their configuration under the data directory).
    std::vector<pid_t> cores() const {
        return processes(mark(), (scene->data_dir / "config").string());
    }

    // The window says "Not connected", and then the desktop holds `expected` again, with no backup and no
    // core left, within the deadline only a hang misses.
    void ends_as(const testing::WebSession& s, const json& expected, const std::string& row) {
        SCOPED_TRACE(row);
        EXPECT_TRUE(s.wait_for(kStateLine, "未连接", kSlowWindow)) << shown(s) << log_tail();
        const auto deadline = Clock::now() + kSlowWindow;
        while ((desktop() != expected || !backup_payload().empty() || !cores().empty()) &&
               Clock::now() < deadline)
            std::this_thread::sleep_for(200ms);
        EXPECT_EQ(desktop(), expected) << log_tail();
        EXPECT_EQ(backup_payload(), "") << "a backup was left";
        EXPECT_TRUE(cores().empty()) << "a core still runs\n" << log_tail();
        std::printf("%-44s desktop as before: %s\n", row.c_str(), desktop() == expected ? "yes" : "NO");
    }

    // Presses the button as it is now and answers what it read when pressed: the reading and the press are
    // one step of the page, so that a label that changes between them cannot fool the test.
    std::string press_now(const testing::WebSession& s, const std::string& css) const {
        auto read = s.execute(
            "const b = document.querySelector(arguments[0]); if (!b) return ''; const t = "
            "b.innerText.trim(); "
            "b.click(); return t;",
            json::array({css}));
        EXPECT_TRUE(read && read->is_string()) << (read ? read->dump() : read.error());
        return read && read->is_string() ? read->get<std::string>() : std::string();
    }

    // Settings › Advanced, then "Fix network"; answers what the repair's line says, and what the console's
    // and the left column's state lines said the moment it said it.
    struct Repaired {
        std::string said;
        std::string state_line;
        std::string rail_state;
    };
    Repaired fix_network_reading_state(const testing::WebSession& s) {
        const std::string result = "[data-testid=repair-result][data-action=restore_direct]";
        EXPECT_TRUE(click(s, "nav.rail > button:nth-of-type(3)"));
        EXPECT_TRUE(click(s, ".layer-nav button:nth-of-type(3)"));
        EXPECT_TRUE(click(s, "[data-row=network] .inline .btn:nth-child(1)", "修复网络"));
        Repaired read;
        for (const auto deadline = Clock::now() + kSlowWindow;
             read.said.empty() && Clock::now() < deadline;) {
            auto now = s.execute(
                "const text = (css) => document.querySelector(css)?.innerText.trim() ?? ''; "
                "return [text(arguments[0]), text(arguments[1]), text(arguments[2])];",
                json::array({result, kStateLine, kRailState}));
            if (now && now->is_array() && now->size() == 3)
                read = {(*now)[0].get<std::string>(), (*now)[1].get<std::string>(),
                        (*now)[2].get<std::string>()};
            if (read.said.empty())
                std::this_thread::sleep_for(20ms);
        }
        EXPECT_FALSE(read.said.empty()) << shown(s) << log_tail();
        EXPECT_TRUE(click(s, ".layer-nav .btn", "关闭"));
        return read;
    }
    std::string fix_network(const testing::WebSession& s) {
        return fix_network_reading_state(s).said;
    }

    // The program started, connected through the console's button (the system proxy set) and killed as a
    // crash would, then started again: the start that recovers from it. Nothing after a fatal failure.
    std::optional<testing::WebSession> launch_after_a_crash() {
        if (!launch_connected_through_the_proxy())
            return std::nullopt;
        kill_program();
        if (HasFailure())
            return std::nullopt;
        return launch();
    }

    // The texts of the elements matching `css`, in order.
    std::vector<std::string> texts(const testing::WebSession& s, const std::string& css) const {
        auto read =
            s.execute("return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent.trim())",
                      json::array({css}));
        std::vector<std::string> out;
        if (read && read->is_array())
            for (const auto& t : *read)
                out.push_back(t.get<std::string>());
        return out;
    }

    // Kills the program as a crash would (kill -9) and waits until it is gone.
    void kill_program() {
        for (pid_t pid : programs())
            ::kill(pid, SIGKILL);
        const auto deadline = Clock::now() + kSlowWindow;
        while (!programs().empty() && Clock::now() < deadline)
            std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(programs().empty()) << "the program outlived kill -9";
    }

    std::vector<pid_t> web_processes() const {
        return processes(mark(), "WebKitWebProcess");
    }

    // The one web process of the window, once there is one (none when there is none within the deadline).
    std::optional<pid_t> web_process() const {
        for (const auto deadline = Clock::now() + kSlowWindow; Clock::now() < deadline;
             std::this_thread::sleep_for(200ms)) {
            const auto pids = web_processes();
            if (pids.size() == 1)
                return pids.front();
        }
        return std::nullopt;
    }

    // The window's web process killed as an out-of-memory killer does it, and the page back by itself: `s`
    // becomes a new session attached to the program (WebKit ended the old one with the process).
    void page_killed_and_back(std::optional<testing::WebSession>& s) {
        const auto pid = web_process();
        ASSERT_TRUE(pid) << log_tail();
        kill_web_process(*pid);
        auto again = reattach();
        ASSERT_TRUE(again) << log_tail();
        s.emplace(std::move(*again));
    }

    // The web process killed, and gone.
    void kill_web_process(pid_t pid) {
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        for (const auto deadline = Clock::now() + kSlowWindow;
             fs::exists("/proc/" + std::to_string(pid)) && Clock::now() < deadline;)
            std::this_thread::sleep_for(100ms);
    }

    // The program's log lines that hold `text`.
    std::vector<std::string> log_lines(const std::string& text) const {
        std::vector<std::string> found;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(scene->data_dir / "logs", ec)) {
            std::istringstream lines(base::read_file(entry.path()).value_or(""));
            for (std::string line; std::getline(lines, line);)
                if (line.find(text) != std::string::npos)
                    found.push_back(line);
        }
        return found;
    }

    // A method call through gdbus on the desktop's session bus or another (testing::gdbus_call).
    static std::optional<std::string> gdbus_call(const std::vector<std::string>& bus, const std::string& dest,
                                                 const std::string& path, const std::string& method,
                                                 const std::vector<std::string>& args = {}) {
        return testing::gdbus_call(bus, dest, path, method, args);
    }
    using Accessible = testing::Accessible;
    // The labels and buttons of the program's windows, as a screen reader reads them.
    static std::vector<Accessible> accessibles() {
        return testing::accessibles("tolm");
    }
    // Presses the program's button labelled `label` (in any of its windows, a native dialog's among them) the
    // way assistive technology does, once the button is there.
    bool press_button(const std::string& label) {
        return testing::press_accessible_button("tolm", label, kSlowWindow);
    }

    // How the run inside the private network is made.
    testing::PrivateNetworkOptions network;
    // Before the scene: what it starts (the program among them) ends first.
    std::unique_ptr<OwnServerScene> own;
    std::unique_ptr<Scene> scene;
    // The drivers reattach() started; they outlive the sessions made through them.
    std::vector<std::unique_ptr<testing::WebDriver>> attached;
};

}  // namespace
}  // namespace tolm
