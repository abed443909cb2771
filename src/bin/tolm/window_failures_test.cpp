// What the real window says when an action of the user fails later than its answer, and that it keeps
// saying it: a manual update check whose new version's package is refused (a signature of another key) or
// missing (404), against a local update feed; a subscription's Update whose server answers a captive portal's
// page or a 500; an AI service that serves its model only streamed, which the Test passes as the chat uses
// it; a chat whose model's reasoning uses up its output limit, said as cut in Chinese and in English, and
// again after the page loads anew; a data folder whose file system fills up while the program runs.
#include "platform/updater/updater_test_support.hpp"
#include "src/bin/tolm/real_window_test_support.hpp"
#include "testing/private_address.hpp"
#include "testing/small_disk.hpp"

namespace tolm {
namespace {

// A version the program is older than.
constexpr const char* kNewVersion = "9.9.9";

class WindowFailures : public RealWindow {
  protected:
    // Whether the element at `css` reads `expected` at every look for `span` (one look every 50 ms): a line
    // that goes away or changes in between, as a reload that clears it makes it, does not hold.
    bool holds(const testing::WebSession& s, const std::string& css, const std::string& expected,
               std::chrono::milliseconds span) const {
        for (const auto end = Clock::now() + span; Clock::now() < end; std::this_thread::sleep_for(50ms)) {
            auto read = s.execute("return document.querySelector(arguments[0])?.innerText.trim() ?? null",
                                  json::array({css}));
            if (!read || *read != json(expected)) {
                ADD_FAILURE() << css << " read " << (read ? read->dump() : read.error()) << ", not "
                              << expected;
                return false;
            }
        }
        return true;
    }

    // Settings › Advanced › Language, with Settings open already; the page then speaks it.
    void choose_language(const testing::WebSession& s, const std::string& value, const std::string& title) {
        ASSERT_TRUE(click(s, ".layer-nav button:nth-of-type(3)"));
        ASSERT_TRUE(click(s, "[data-row=language] option[value=" + value + "]"));
        ASSERT_TRUE(s.wait_for(".layer-nav h2", title, kSlowWindow)) << shown(s);
    }

    // Whether a chat request is the AI service test's lone "ping".
    static bool is_ping(const json& body) {
        return body.is_object() &&
               body.value("messages", json()) == json::array({{{"content", "ping"}, {"role", "user"}}});
    }

    // A Chat Completions stream: `text` (none when empty), the end with `finish` ("stop", "length"), the
    // usage when given.
    static std::string chat_stream(const std::string& text, const std::string& finish,
                                   const json& usage = nullptr) {
        const auto frame = [](const json& data) { return "data: " + data.dump() + "\n\n"; };
        const auto chunk = [](const json& delta, const json& finish_reason) {
            return json{{"id", "c1"},
                        {"model", "loopback-model"},
                        {"choices",
                         json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish_reason}}})}};
        };
        std::string events = frame(chunk({{"role", "assistant"}, {"content", ""}}, nullptr));
        if (!text.empty())
            events += frame(chunk({{"content", text}}, nullptr));
        events += frame(chunk(json::object(), finish));
        if (!usage.is_null())
            events += frame(json{{"id", "c1"}, {"choices", json::array()}, {"usage", usage}});
        return events + "data: [DONE]\n\n";
    }

    // GETs the server got at `path`.
    static std::size_t gets(const testing::ScriptedHttpServer& server, const std::string& path) {
        std::size_t n = 0;
        for (const auto& r : server.requests())
            n += r.method == "GET" && r.path == path;
        return n;
    }

    // Made inside the private network before the scene: the servers the program reaches, over HTTPS with the
    // test's authority as the system's trusted one.
    std::unique_ptr<testing::TestCa> ca;
    std::unique_ptr<testing::ScriptedHttpServer> server;
    std::unique_ptr<testing::ScopedEnv> feed_host;
};

TEST_F(WindowFailures, AManualUpdateChecksFailedDownloadIsSaidAndStaysInBothLanguages) {
    updater::testing::MinisignKey other_key;
    const std::string package = updater::testing::tar_gz({{"tolm", "#!/bin/sh\n"}});
    if (!enter([&] {
            ca = std::make_unique<testing::TestCa>();
            testing::trust_ca_inside(ca->ca_file());
            server = std::make_unique<testing::ScriptedHttpServer>(*ca);
            const json feed{{"version", kNewVersion},
                            {"notes", "A newer release."},
                            {"pub_date", "2026-12-30T00:00:00Z"},
                            {"platforms",
                             {{"linux-x86_64",
                               {{"url", server->url("/package.tar.gz")},
                                {"signature", other_key.sign_base64(package)}}}}}};
            server->on("GET", "/v1/update/latest", testing::ScriptedResponse::json(200, feed.dump()));
            // Signed, but not with the key the program trusts.
            server->on("GET", "/package.tar.gz",
                       testing::ScriptedResponse::text(200, package, "application/gzip"));
            feed_host = std::make_unique<testing::ScopedEnv>(
                "TOLM_APP_UPDATE_HOST", ("127.0.0.1:" + std::to_string(server->port())).c_str());
        }))
        return;
    auto s = launch();
    ASSERT_TRUE(s);
    open_advanced(*s);
    if (HasFatalFailure())
        return;
    const std::string note = "[data-testid=update-note]";
    const std::string check = "[data-row=version] .btn";

    // The check finds the version, its download is refused: the row says why once the download failed.
    ASSERT_TRUE(click(*s, check, "检查更新"));
    const std::string signature_zh = "检查更新失败：下载的新版本没有通过签名校验，不会安装。";
    ASSERT_TRUE(s->wait_for_exact(note, signature_zh, kSlowWindow)) << shown(*s) << log_tail();
    EXPECT_TRUE(s->wait_for_exact(check, "检查更新", kSlowWindow));
    // The start-up's own check runs later, silently, and fails alike: the line stays.
    for (const auto deadline = Clock::now() + kSlowWindow;
         gets(*server, "/v1/update/latest") < 2 && Clock::now() < deadline;)
        std::this_thread::sleep_for(200ms);
    EXPECT_EQ(gets(*server, "/v1/update/latest"), 2u) << log_tail();
    EXPECT_TRUE(holds(*s, note, signature_zh, 2s));
    // Drawn again in English.
    ASSERT_TRUE(click(*s, "[data-row=language] option[value=en]"));
    ASSERT_TRUE(s->wait_for(".layer-nav h2", "Settings", kSlowWindow));
    EXPECT_TRUE(
        s->wait_for_exact(note,
                          "Couldn't check for updates: the downloaded version didn't pass its signature "
                          "check, so it won't be installed.",
                          kSlowWindow))
        << shown(*s);

    // The package is gone from the server: checked again, the download fails, said in English, then in
    // Chinese.
    server->on("GET", "/package.tar.gz", testing::ScriptedResponse::text(404, "Not Found"));
    ASSERT_TRUE(click(*s, check, "Check for updates"));
    const std::string missing_en =
        "Couldn't check for updates: the new version couldn't be downloaded. Try "
        "again later.";
    ASSERT_TRUE(s->wait_for_exact(note, missing_en, kSlowWindow)) << shown(*s) << log_tail();
    EXPECT_TRUE(holds(*s, note, missing_en, 2s));
    choose_language(*s, "zh", "设置");
    EXPECT_TRUE(s->wait_for_exact(note, "检查更新失败：新版本没能下载下来，请稍后再试。", kSlowWindow))
        << shown(*s);
    // Leaving the section and coming back: the row still says it.
    ASSERT_TRUE(click(*s, ".layer-nav button:nth-of-type(2)"));
    ASSERT_TRUE(click(*s, ".layer-nav button:nth-of-type(3)"));
    EXPECT_TRUE(s->wait_for_exact(note, "检查更新失败：新版本没能下载下来，请稍后再试。", kSlowWindow))
        << shown(*s);
    EXPECT_EQ(gets(*server, "/package.tar.gz"), 3u);
}

// The subscription's server is a host of the private network at an address the program counts as public
// (it fetches subscriptions from public addresses only); the network holds nothing else.
TEST_F(WindowFailures, ASubscriptionsFailedUpdateIsSaidAndStaysInBothLanguages) {
    if (!enter([&] {
            testing::add_loopback_address_inside("198.20.0.10", {"portal.example"});
            ca = std::make_unique<testing::TestCa>(std::vector<std::string>{"portal.example"});
            testing::trust_ca_inside(ca->ca_file());
            server = std::make_unique<testing::ScriptedHttpServer>(*ca, "198.20.0.10", 443);
        }))
        return;
    server->on("GET", "/subscription",
               testing::ScriptedResponse::text(
                   200, community_nodes::test::ss_link("Feed node A", "192.0.2.31", 8388, "feed-password-a") +
                            "\n"));
    public_http::FetchOptions fetch;
    fetch.ca_file = ca->ca_file().string();
    const std::string sub =
        seed_subscription_from("Office feed", "https://portal.example/subscription", fetch);
    ASSERT_FALSE(sub.empty());
    auto s = launch();
    ASSERT_TRUE(s);
    add_and_pick_real_node(*s);
    ASSERT_TRUE(click(*s, ".tabs [role=tab]:nth-child(2)"));
    const std::string row = ".sub-row[data-subscription-id=\"" + sub + "\"] .row-actions .link";
    const std::string error = "[data-testid=subs-error]";

    // A captive portal answers in the subscription's place: its page holds no node.
    server->on(
        "GET", "/subscription",
        testing::ScriptedResponse::text(200, "<html><body>Sign in to the Wi-Fi</body></html>", "text/html"));
    ASSERT_TRUE(click(*s, row, "更新"));
    const std::string portal_zh = "订阅里没有可用的节点，原有节点保持不变。";
    ASSERT_TRUE(s->wait_for_exact(error, portal_zh, kSlowWindow)) << shown(*s) << log_tail();
    // The list is read again after the update (and its event): the line stays.
    EXPECT_TRUE(holds(*s, error, portal_zh, 3s));
    switch_to_english(*s);
    ASSERT_TRUE(click(*s, ".layer-nav .btn", "Close"));
    EXPECT_TRUE(s->wait_for_exact(
        error, "The subscription held no usable nodes; its nodes stay as they were.", kSlowWindow))
        << shown(*s);
    EXPECT_TRUE(s->find(".sub-row[data-subscription-id=\"" + sub + "\"]")) << shown(*s);

    // The server fails: said in English, then in Chinese, and kept.
    server->on("GET", "/subscription", testing::ScriptedResponse::text(500, "Internal Server Error"));
    ASSERT_TRUE(click(*s, row, "Update"));
    const std::string failed_en = "Couldn't fetch the subscription. Check the network and try again.";
    ASSERT_TRUE(s->wait_for_exact(error, failed_en, kSlowWindow)) << shown(*s) << log_tail();
    EXPECT_TRUE(holds(*s, error, failed_en, 3s));
    ASSERT_TRUE(click(*s, "nav.rail > button:nth-of-type(3)"));
    choose_language(*s, "zh", "设置");
    ASSERT_TRUE(click(*s, ".layer-nav .btn", "关闭"));
    EXPECT_TRUE(s->wait_for_exact(error, "没能取到订阅，请检查网络后再试。", kSlowWindow)) << shown(*s);
    EXPECT_EQ(gets(*server, "/subscription"), 3u);
}

// A service that serves its model only streamed, as some OpenAI-compatible services do: a request for a whole
// reply is refused with its 400, a streamed one answered. The model reasons until its output limit and stops
// there with nothing to show ("finish_reason": "length", the whole usage reasoning).
TEST_F(WindowFailures, AStreamedOnlyServicePassesItsTestAndAReplyCutAtItsLimitIsSaidAsCut) {
    if (!enter())
        return;
    testing::ScriptedHttpServer model;
    std::atomic<int> chats{0};
    model.on("POST", "*", [&chats](const testing::RecordedRequest& r) {
        const json body = json::parse(r.body, nullptr, false);
        if (!body.is_object() || !body.value("stream", false))
            return testing::ScriptedResponse::json(
                400, R"({"error":{"message":"This model only support stream mode, please enable the stream )"
                     R"(parameter.","type":"invalid_request_error"}})");
        const bool ping = is_ping(body);
        const json usage{{"prompt_tokens", 40},
                         {"completion_tokens", 32000},
                         {"completion_tokens_details", {{"reasoning_tokens", 32000}}}};
        if (!ping)
            ++chats;
        return testing::ScriptedResponse::sse(chat_stream("", ping ? "stop" : "length", usage), {}, 0ms);
    });
    seed_assistant(model.base_url());
    if (HasFatalFailure())
        return;
    auto s = launch();
    ASSERT_TRUE(s);

    // Settings › AI services: the service's Test passes, as the chat's requests go through.
    const std::string service = service_row(*s, "Loopback model");
    ASSERT_TRUE(click(*s, service + ".row-actions .link", "编辑"));
    ASSERT_TRUE(click(*s, "form[data-row=other] .dialog-actions .btn:nth-child(2)", "测试"));
    EXPECT_TRUE(s->wait_for("[data-testid=ai-note].ok-text", "连接正常", kSlowWindow))
        << shown(*s) << log_tail();
    ASSERT_TRUE(click(*s, "form[data-row=other] .dialog-actions .btn:nth-child(1)"));
    ASSERT_TRUE(click(*s, ".layer-nav .btn", "关闭"));

    // A question whose answer the reasoning used up: the chat says the reply was cut, in the window's words.
    open_panel(*s);
    say(*s, "为什么连不上");
    const std::string cut = "[data-testid=chat-body] [data-role=system]";
    ASSERT_TRUE(s->wait_for_exact(cut, "回复太长，被截断了。", kSlowWindow)) << shown(*s) << log_tail();
    EXPECT_EQ(chats.load(), 1);
    const std::string body = "[data-testid=chat-body]";
    EXPECT_EQ(s->text(*s->find(body)).find("no response"), std::string::npos) << s->text(*s->find(body));
    EXPECT_TRUE(holds(*s, cut, "回复太长，被截断了。", 1s));

    // In English: the line is drawn again in English, and a new question cut alike is said so too.
    switch_to_english(*s);
    ASSERT_TRUE(click(*s, ".layer-nav .btn", "Close"));
    const std::string english = "The reply hit the length limit and was cut off.";
    EXPECT_TRUE(s->wait_for_exact(cut, english, kSlowWindow)) << shown(*s);
    say(*s, "why does it not connect");
    for (const auto deadline = Clock::now() + kSlowWindow;
         texts(*s, cut).size() < 2 && Clock::now() < deadline;)
        std::this_thread::sleep_for(200ms);
    EXPECT_EQ(texts(*s, cut), (std::vector<std::string>{english, english})) << shown(*s) << log_tail();
    EXPECT_EQ(s->text(*s->find(body)).find("no response"), std::string::npos) << s->text(*s->find(body));
}

// A reply cut at its output limit is told as cut again once the page loads anew, from the stored history, in
// the language of the moment: one cut after its first words, one whose reasoning used up the limit before
// any text.
TEST_F(WindowFailures, RepliesCutAtTheirLimitAreSaidCutAgainAfterAReloadInBothLanguages) {
    if (!enter())
        return;
    testing::ScriptedHttpServer model;
    std::atomic<int> chats{0};
    model.on("POST", "*", [&chats](const testing::RecordedRequest& r) {
        const bool ping = is_ping(json::parse(r.body, nullptr, false));
        const int turn = ping ? 0 : ++chats;
        return testing::ScriptedResponse::sse(
            chat_stream(turn == 1 ? "先看一下节点列表" : "", ping ? "stop" : "length"), {}, 0ms);
    });
    auto s = launch_with_assistant(model.base_url());
    ASSERT_TRUE(s);
    const std::string cut = "[data-testid=chat-body] [data-role=system]";
    const auto cut_lines_read = [&](const std::string& line) {
        const std::vector<std::string> both{line, line};
        for (const auto deadline = Clock::now() + kSlowWindow;
             texts(*s, cut) != both && Clock::now() < deadline;)
            std::this_thread::sleep_for(200ms);
        EXPECT_EQ(texts(*s, cut), both) << shown(*s) << log_tail();
    };
    const std::string zh = "回复太长，被截断了。";
    const std::string en = "The reply hit the length limit and was cut off.";
    say(*s, "为什么连不上");
    ASSERT_TRUE(s->wait_for_exact(cut, zh, kSlowWindow)) << shown(*s) << log_tail();
    say(*s, "再详细一点");
    cut_lines_read(zh);
    EXPECT_EQ(chats.load(), 2);

    // Loaded anew: the history tells both cut, after the words that came of the first.
    load_anew(*s);
    if (HasFatalFailure())
        return;
    open_panel(*s);
    cut_lines_read(zh);
    EXPECT_NE(s->text(*s->find("[data-testid=chat-body]")).find("先看一下节点列表"), std::string::npos);

    // In English, and loaded anew in English.
    switch_to_english(*s);
    ASSERT_TRUE(click(*s, ".layer-nav .btn", "Close"));
    cut_lines_read(en);
    load_anew(*s);
    if (HasFatalFailure())
        return;
    open_panel(*s);
    cut_lines_read(en);
    EXPECT_EQ(chats.load(), 2);
}

// The data folder on a small file system that fills up while the program runs: an answer given then is
// shown and says it was not saved, a setting saved then says the disk is full (also after another section
// and back), and once there is room again the store holds what was stored before, whole, and nothing of what
// failed.
TEST_F(WindowFailures, AFullDiskIsSaidAndWhatWasStoredStaysWhole) {
    std::unique_ptr<testing::SmallDisk> disk;
    if (!enter())
        return;
    disk = std::make_unique<testing::SmallDisk>(scene->data_dir, std::uint64_t{256} << 20);
    seed();  // the user's profile, now on the small disk
    testing::ScriptedHttpServer model;
    answer_in_turn(model, {model_answer({"先看看节点。"}), model_answer({"换一个节点试试。"})});
    auto s = launch_with_assistant(model.base_url());
    ASSERT_TRUE(s);
    say(*s, "为什么连不上");
    ASSERT_TRUE(s->wait_for("[data-testid=chat-body] [data-role=assistant]", "先看看节点。", kSlowWindow))
        << shown(*s) << log_tail();

    // The write-ahead log emptied into the database, then every free byte taken: a write now needs room.
    const fs::path db_file = scene->data_dir / "tolm.db";
    bool truncated = false;
    for (const auto deadline = Clock::now() + kSlowWindow; !truncated && Clock::now() < deadline;) {
        SQLite::Database db(db_file.string(), SQLite::OPEN_READWRITE);
        SQLite::Statement checkpoint(db, "PRAGMA wal_checkpoint(TRUNCATE)");
        truncated = checkpoint.executeStep() && checkpoint.getColumn(0).getInt() == 0;
        if (!truncated)
            std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(truncated) << "the program kept its log busy";
    disk->fill();

    const std::string line = "[data-testid=chat-body] [data-role=system]";
    say(*s, "换哪个好");
    EXPECT_TRUE(s->wait_for_exact(line, "磁盘已满：这条回答没有保存，历史记录里不会有它。", kSlowWindow))
        << shown(*s) << log_tail();
    EXPECT_EQ(bubble_texts(*s), (std::vector<std::string>{"先看看节点。", "换一个节点试试。"})) << shown(*s);

    // Settings › Connection: the port saved now is said not to be, for want of room.
    ASSERT_TRUE(click(*s, "nav.rail > button:nth-of-type(3)"));
    ASSERT_TRUE(click(*s, ".layer-nav button:nth-of-type(2)"));
    ASSERT_TRUE(retype(*s, "[data-row=port] input.port", std::to_string(testing::free_port())));
    ASSERT_TRUE(click(*s, "[data-row=port] form .btn", "保存"));
    const std::string full = "磁盘已满：请先腾出一些空间，再试一次。";
    EXPECT_TRUE(s->wait_for_exact("[data-testid=port-note]", full, kSlowWindow)) << shown(*s) << log_tail();
    ASSERT_TRUE(click(*s, ".layer-nav button:nth-of-type(3)"));
    ASSERT_TRUE(click(*s, ".layer-nav button:nth-of-type(2)"));
    EXPECT_TRUE(s->wait_for_exact("[data-testid=port-note]", full, kSlowWindow)) << shown(*s);
    ASSERT_TRUE(click(*s, ".layer-nav .btn", "关闭"));

    disk->free();
    quit(*s);
    if (HasFatalFailure())
        return;
    auto store = store::Store::open_file(scene->data_dir);
    ASSERT_TRUE(store) << store.error().display();
    auto conn = store->conn();
    auto profile = store::configs::get(*conn, "p");
    ASSERT_TRUE(profile && *profile);
    SQLite::Database db(db_file.string(), SQLite::OPEN_READONLY);
    SQLite::Statement check(db, "PRAGMA integrity_check");
    ASSERT_TRUE(check.executeStep());
    EXPECT_EQ(check.getColumn(0).getString(), "ok");
    SQLite::Statement messages(db, "SELECT role, content FROM chat_messages ORDER BY created_at");
    std::vector<std::pair<std::string, std::string>> stored;
    while (messages.executeStep())
        stored.emplace_back(messages.getColumn(0).getString(), messages.getColumn(1).getString());
    EXPECT_EQ(stored, (std::vector<std::pair<std::string, std::string>>{{"user", "为什么连不上"},
                                                                        {"assistant", "先看看节点。"}}));
}

}  // namespace
}  // namespace tolm
