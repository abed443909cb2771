// What the window says its buttons did, in the real window against the real backend, in its own words and
// in the language it shows: a failed AI service test by the kind of failure (a closed local port, an
// unknown host, a refused key), "Use" on a service without a key, Check for updates with no reachable
// source (redrawn when the language changes), the proxy core's check and roll back, a subscription's
// Update, the public nodes turned off, an own server's Destroy and Rebuild asked in the page's dialog, the
// left column's connection state beside the console's, and the card of an import that stored nothing.
#include "src/bin/tolm/real_window_test_support.hpp"
#include "src/store/settings.hpp"

namespace tolm {
namespace {

// W3C WebDriver key codes, sent as text to the focused element.
constexpr const char* kEnterKey = "\xEE\x80\x87";   // U+E007
constexpr const char* kEscapeKey = "\xEE\x80\x8C";  // U+E00C

const std::string kPageDialog = "[data-testid=confirm-dialog]";

// Chinese characters and full-width punctuation: UTF-8 sequences of U+3000 to U+9FFF (lead bytes E3 to E9)
// and of U+FF00 to U+FFEF (EF BC to EF BF).
bool has_cjk(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0xE3 && c <= 0xE9)
            return true;
        if (c == 0xEF && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0xBC)
            return true;
    }
    return false;
}

// What the HTTP client says of a failure (curl's words, the address it tried), which stays in the log.
bool has_client_text(const std::string& text) {
    for (const char* word : {"Failed", "Could", "resolve", "connect to", "127.0.0.1", "example.com", "port "})
        if (text.find(word) != std::string::npos)
            return true;
    return false;
}

class WindowWords : public RealWindow {
  protected:
    // The language the user chose before this session.
    void store_language(const std::string& language) {
        auto store = store::Store::open_file(scene->data_dir);
        ASSERT_TRUE(store);
        auto conn = store->conn();
        ASSERT_TRUE(store::settings::set(*conn, store::settings::APP_LANGUAGE, language));
    }

    // The whole program log.
    std::string whole_log() const {
        std::string text;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(scene->data_dir / "logs", ec))
            text += base::read_file(entry.path()).value_or("");
        return text;
    }

    // The text at `css` once it reads `expected`, else what it read (or the page) for the message.
    std::string settled(const testing::WebSession& s, const std::string& css, const std::string& expected) {
        if (s.wait_for_exact(css, expected, kSlowWindow))
            return expected;
        auto found = s.find(css);
        return found ? s.text(*found) : "nothing at " + css + "\n" + shown(s);
    }

    // POSTs the control plane got at `path`.
    std::size_t posts_to(const std::string& path) const {
        std::size_t n = 0;
        for (const auto& r : own->fake.server().requests())
            n += r.method == "POST" && r.path == path;
        return n;
    }
};

TEST_F(WindowWords, AiServiceTestsAndUseSayWhyInTheWindowsOwnWordsInBothLanguages) {
    if (!enter())
        return;
    // The user's service answers; another one refuses the key; nothing listens on a third port.
    testing::ScriptedHttpServer model;
    testing::ScriptedHttpServer refusing;
    refusing.on(
        "POST", "*",
        testing::ScriptedResponse::json(401, R"({"error":{"message":"Incorrect API key provided"}})"));
    const std::string closed = "http://127.0.0.1:" + std::to_string(testing::free_port()) + "/v1";
    seed_assistant(model.base_url());
    if (HasFatalFailure())
        return;
    auto s = launch();
    ASSERT_TRUE(s);
    ASSERT_TRUE(click(*s, "nav.rail > button:nth-of-type(3)"));
    const std::string note = "[data-testid=ai-note]";
    const std::string use = "[data-provider-id=deepseek] .row-actions .link";

    struct Reason {
        std::string url;
        const char* zh;
        const char* en;
    };
    const Reason reasons[] = {
        {closed, "连接失败：本机这个地址没有服务在响应，请确认本地服务已经启动。",
         "Connection failed: nothing answers at this local address. Check that the local service is "
         "running."},
        {"https://api.example.com/v1", "连接失败：找不到这个端点的主机名，请检查 Base URL。",
         "Connection failed: the endpoint's host name wasn't found. Check the Base URL."},
        {refusing.base_url() + "/v1", "连接失败：服务拒绝了这个 API Key（HTTP 401），请检查 Key。",
         "Connection failed: the service refused the API key (HTTP 401). Check the key."},
    };
    // A new service's form: each address tested in turn, each reason told in the window's language.
    const auto test_each = [&](bool english) {
        ASSERT_TRUE(click(*s, "button[data-row=other]"));
        const std::string form = "form[data-row=other] ";
        ASSERT_TRUE(retype(*s, form + "label:nth-of-type(3) input", "loopback-model"));
        ASSERT_TRUE(retype(*s, form + "input[type=password]", "sk-wrong-key-0123456789"));
        for (const auto& r : reasons) {
            SCOPED_TRACE(r.url);
            ASSERT_TRUE(retype(*s, form + "input[placeholder=\"https://\"]", r.url));
            ASSERT_TRUE(click(*s, form + ".dialog-actions .btn:nth-child(2)", english ? "Test" : "测试"));
            const std::string said = settled(*s, note, english ? r.en : r.zh);
            EXPECT_EQ(said, english ? r.en : r.zh) << log_tail();
            EXPECT_FALSE(has_client_text(said)) << said;
            if (english)
                EXPECT_FALSE(has_cjk(said)) << said;
        }
        ASSERT_TRUE(click(*s, form + ".dialog-actions .btn:nth-child(1)"));
    };

    // The built-in service has no key: "Use" says how to give it one.
    ASSERT_TRUE(click(*s, use, "使用"));
    EXPECT_EQ(settled(*s, note, "这个服务还没有 API Key。先点“编辑”填好 Key 并保存，再使用它。"),
              "这个服务还没有 API Key。先点“编辑”填好 Key 并保存，再使用它。");
    test_each(false);
    if (HasFatalFailure())
        return;

    switch_to_english(*s, /*settings_open=*/true);
    ASSERT_TRUE(click(*s, ".layer-nav button:nth-of-type(1)"));
    ASSERT_TRUE(click(*s, use, "Use"));
    EXPECT_EQ(
        settled(*s, note,
                "This service has no API key yet. Click \"Edit\", enter its key and save, then use it."),
        "This service has no API key yet. Click \"Edit\", enter its key and save, then use it.");
    test_each(true);

    // What the client and the service said is in the program's log.
    const std::string log = whole_log();
    EXPECT_NE(log.find("failure=local_unreachable"), std::string::npos) << log_tail();
    EXPECT_NE(log.find("failure=name_not_found"), std::string::npos);
    EXPECT_NE(log.find("failure=key_refused status=401"), std::string::npos);
    EXPECT_NE(log.find("Incorrect API key provided"), std::string::npos);
}

TEST_F(WindowWords, TheOnboardingsTestAndSaveSaysWhyInEnglish) {
    if (!enter())
        return;
    store_language("en");
    if (HasFatalFailure())
        return;
    auto s = scene->driver.open(program().string(), {"--automation"});
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE(s->wait_for("[data-testid=onboarding]", "", kSlowWindow)) << shown(*s);
    ASSERT_TRUE(click(*s, ".onboarding-foot .link", "Other AI services"));
    const std::string form = "[data-testid=onboarding] form ";
    ASSERT_TRUE(retype(*s, form + "input[placeholder=\"https://\"]",
                       "http://127.0.0.1:" + std::to_string(testing::free_port()) + "/v1"));
    ASSERT_TRUE(retype(*s, form + "label:nth-of-type(3) input", "local-model"));
    ASSERT_TRUE(click(*s, form + ".btn.primary", "Test and save"));
    const std::string expected =
        "Connection failed: nothing answers at this local address. Check that the local service is running.";
    const std::string said = settled(*s, "[data-testid=onboarding-msg]", expected);
    EXPECT_EQ(said, expected) << log_tail();
    EXPECT_FALSE(has_cjk(said)) << said;
    // Nothing was saved: the first start still asks.
    EXPECT_TRUE(s->find("[data-testid=onboarding]"));
}

TEST_F(WindowWords, AdvancedSaysWhyAnUpdateCheckFailedWhatTheCoresCheckFoundAndWhatARollBackDid) {
    if (!enter())
        return;
    auto s = launch();
    ASSERT_TRUE(s);
    open_advanced(*s);
    if (HasFatalFailure())
        return;

    // The program's update source does not answer (nothing listens where the scene points it).
    ASSERT_TRUE(click(*s, "[data-row=version] .btn", "检查更新"));
    const std::string update = "[data-testid=update-note]";
    const std::string update_zh = "检查更新失败：连不上更新源，请检查网络后稍后再试。";
    EXPECT_EQ(settled(*s, update, update_zh), update_zh) << log_tail();

    // The proxy core's source is not reachable either: the shipped version stays, which is no failure.
    ASSERT_TRUE(click(*s, "[data-row=core] .inline .btn", "检查更新"));
    const std::string core = "[data-testid=core-note]";
    const std::string unreachable_zh = "更新源暂时连不上，继续使用随应用附带的版本。";
    EXPECT_EQ(settled(*s, core, unreachable_zh), unreachable_zh) << log_tail();
    EXPECT_FALSE(s->find("[data-testid=core-error]")) << shown(*s);

    // Rolled back while the shipped core is the one in use: the row says so.
    ASSERT_TRUE(click(*s, "[data-row=core] .inline .btn:last-child", "回到上一个版本"));
    const std::string already_zh = "正在用的已经是随应用附带的版本。";
    EXPECT_EQ(settled(*s, core, already_zh), already_zh) << log_tail();

    // A switch to English redraws both lines in English.
    ASSERT_TRUE(click(*s, "[data-row=language] option[value=en]"));
    const std::string update_en =
        "Couldn't check for updates: the update source couldn't be reached. Check the network and try again "
        "later.";
    EXPECT_EQ(settled(*s, update, update_en), update_en);
    const std::string already_en = "The version that ships with the app is already in use.";
    EXPECT_EQ(settled(*s, core, already_en), already_en);
    EXPECT_FALSE(has_cjk(s->text(*s->find(update))));
}

TEST_F(WindowWords, ASubscriptionsUpdateSaysWhatHappenedAndTurningPublicNodesOffClearsTheirError) {
    if (!enter())
        return;
    const std::string office = seed_subscription(
        "Office feed",
        {community_nodes::test::ss_link("Feed node A", "192.0.2.31", 8388, "feed-password-a")});
    const std::string lost = seed_subscription(
        "Lost feed", {community_nodes::test::ss_link("Feed node B", "192.0.2.32", 8388, "feed-password-b")});
    if (HasFatalFailure() || office.empty() || lost.empty())
        return;
    // The second one's address is gone from the secret store.
    ASSERT_TRUE(secret_store()->remove("subscription:" + lost + ":url"));
    auto s = launch();
    ASSERT_TRUE(s);
    add_and_pick_real_node(*s);

    // The custom nodes: the feed's server no longer serves (it lived while the test added it).
    ASSERT_TRUE(click(*s, ".tabs [role=tab]:nth-child(2)"));
    const auto update = [&](const std::string& id) {
        return click(*s, ".sub-row[data-subscription-id=\"" + id + "\"] .row-actions .link", "更新");
    };
    ASSERT_TRUE(update(office));
    const std::string offline = "没能取到订阅，请检查网络后再试。";
    EXPECT_EQ(settled(*s, "[data-testid=subs-error]", offline), offline) << log_tail();
    ASSERT_TRUE(update(lost));
    const std::string missing = "这个订阅的地址丢失了，请删除后重新添加。";
    EXPECT_EQ(settled(*s, "[data-testid=subs-error]", missing), missing) << log_tail();

    // The public nodes: no network to fetch them; turned off, their error goes with them.
    ASSERT_TRUE(click(*s, ".tabs [role=tab]:nth-child(3)"));
    ASSERT_TRUE(click(*s, ".sources .btn.primary", "使用"));
    const std::string community = "[data-testid=community-error]";
    EXPECT_EQ(settled(*s, community, "没有取到公共节点列表：网络不通。"), "没有取到公共节点列表：网络不通。")
        << log_tail();
    ASSERT_TRUE(click(*s, "[data-testid=community-revoke]", "关闭公共节点"));
    ASSERT_TRUE(click(*s, kPageDialog + " [data-testid=confirm-yes]", "关闭公共节点"));
    EXPECT_TRUE(s->wait_for(".sources", "可以使用公共免费节点", kSlowWindow)) << shown(*s) << log_tail();
    EXPECT_TRUE(s->wait_gone(community, kSlowWindow)) << shown(*s);
}

TEST_F(WindowWords, AnOwnServersDestroyAndRebuildAskInThePageDialogAndItsNameFieldTakesTheFocus) {
    if (!enter([this] {
            own = std::make_unique<OwnServerScene>();
            // Bought before this session and ready.
            own->ready();
            own->fake.server().on("POST", std::string("/v1/servers/") + OwnServerScene::kServer + "/destroy",
                                  testing::ScriptedResponse::json(200, "{}"));
        }))
        return;
    const std::string destroy = std::string("/v1/servers/") + OwnServerScene::kServer + "/destroy";
    const std::string rebuild = std::string("/v1/servers/") + OwnServerScene::kServer + "/rebuild";
    auto s = launch_signed_in();
    ASSERT_TRUE(s);

    ASSERT_TRUE(click(*s, "[data-nav=servers]"));
    ASSERT_TRUE(click(*s, std::string("[data-server-id=") + OwnServerScene::kServer + "]"));
    const std::string detail =
        std::string("[data-testid=server-detail][data-server-id=") + OwnServerScene::kServer + "] ";
    ASSERT_TRUE(s->wait_for(detail + "[data-testid=destroy]", "", kSlowWindow)) << shown(*s) << log_tail();

    // Rename: the field has the focus at once; Escape leaves the name as it was.
    ASSERT_TRUE(click(*s, detail + "[data-testid=rename]"));
    auto field = s->wait_for(detail + "[data-testid=rename-field]:focus", "", kSlowWindow);
    ASSERT_TRUE(field) << "the name field did not take the focus\n" << shown(*s);
    ASSERT_TRUE(s->type(*field, kEscapeKey));
    EXPECT_TRUE(s->wait_gone(detail + "[data-testid=rename-field]", kSlowWindow)) << shown(*s);

    // Destroy asks in the page's dialog, which takes the keys the moment it is drawn: an Escape right after
    // the click, before the next frame, is the dialog's, not the button's behind it.
    auto opened = s->execute_async(
        "const done = arguments[arguments.length - 1];"
        "const button = document.querySelector(arguments[0] + '[data-testid=destroy]');"
        "button.focus(); button.click();"
        "(async () => {"
        "  for (let i = 0; i < 100 && !document.querySelector('[data-testid=confirm-dialog]'); i++)"
        "    await Promise.resolve();"
        "  const drawn = !!document.querySelector('[data-testid=confirm-dialog]');"
        "  const focused = document.activeElement?.dataset.testid ?? '';"
        "  document.activeElement.dispatchEvent(new KeyboardEvent('keydown',"
        "    { key: 'Escape', bubbles: true, cancelable: true }));"
        "  done({ drawn, focused });"
        "})();",
        json::array({detail}));
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, (json{{"drawn", true}, {"focused", "confirm-cancel"}}));
    EXPECT_TRUE(s->wait_gone(kPageDialog, kSlowWindow)) << "the Escape did not reach the dialog\n"
                                                        << shown(*s);

    // Asked again: Cancel holds the focus and comes first; Enter on it keeps the server.
    ASSERT_TRUE(click(*s, detail + "[data-testid=destroy]"));
    ASSERT_TRUE(s->wait_for(kPageDialog + " h2", "销毁", kSlowWindow)) << shown(*s);
    auto cancel = s->wait_for(
        kPageDialog + " .dialog-actions .btn:first-child[data-testid=confirm-cancel]:focus", "", kSlowWindow);
    ASSERT_TRUE(cancel) << "Cancel did not come first with the focus\n" << shown(*s);
    ASSERT_TRUE(s->type(*cancel, kEnterKey));
    ASSERT_TRUE(s->wait_gone(kPageDialog, kSlowWindow)) << shown(*s);

    // Rebuild asks in the same dialog; Escape cancels it.
    ASSERT_TRUE(click(*s, detail + "[data-testid=rebuild]"));
    ASSERT_TRUE(s->wait_for(kPageDialog + " h2", "重建", kSlowWindow)) << shown(*s);
    cancel = s->wait_for(kPageDialog + " [data-testid=confirm-cancel]:focus", "", kSlowWindow);
    ASSERT_TRUE(cancel) << shown(*s);
    ASSERT_TRUE(s->type(*cancel, kEscapeKey));
    ASSERT_TRUE(s->wait_gone(kPageDialog, kSlowWindow)) << shown(*s);
    EXPECT_EQ(posts_to(destroy), 0u);
    EXPECT_EQ(posts_to(rebuild), 0u);

    // Confirmed, the server is destroyed.
    ASSERT_TRUE(click(*s, detail + "[data-testid=destroy]"));
    ASSERT_TRUE(click(*s, kPageDialog + " [data-testid=confirm-yes]", "确定销毁"));
    for (const auto deadline = Clock::now() + kSlowWindow; posts_to(destroy) == 0 && Clock::now() < deadline;)
        std::this_thread::sleep_for(200ms);
    EXPECT_EQ(posts_to(destroy), 1u) << shown(*s) << log_tail();
    EXPECT_EQ(posts_to(rebuild), 0u);
}

TEST_F(WindowWords, TheLeftColumnSaysWhatTheConsoleSaysAndAnImportThatStoredNothingSaysSo) {
    if (!enter())
        return;
    // The model imports a text that holds no node, then says so.
    testing::ScriptedHttpServer model;
    answer_in_turn(model, {model_answer({"我来导入。"}, {{"id", "call_1"},
                                                         {"name", "NodeImport"},
                                                         {"input", {{"source", "text"}, {"text", "hello"}}}}),
                           model_answer({"这段文字里没有节点。"})});
    auto s = launch_with_assistant(model.base_url());
    ASSERT_TRUE(s);
    if (HasFatalFailure())
        return;
    say(*s, "把这段导入节点池");
    const std::string card = "[data-role=assistant] [data-testid=tool-card][data-tool-state=error]";
    ASSERT_TRUE(s->wait_for(card, "", kSlowWindow)) << shown(*s) << log_tail();
    EXPECT_TRUE(s->wait_for(card, "没有改动你的设置", kSlowWindow)) << shown(*s);
    EXPECT_EQ(s->text(*s->find(card)).find("不确定设置是否有改动"), std::string::npos) << shown(*s);

    // Connected: the left column says what the console's line says.
    const std::string line = "[data-testid=state-line]";
    const std::string rail = "[data-testid=rail-state]";
    ASSERT_TRUE(click(*s, "[data-testid=primary]", "连接"));
    ASSERT_TRUE(s->wait_for_exact(line, "已连接", kSlowWindow)) << shown(*s) << log_tail();
    EXPECT_EQ(settled(*s, rail, "已连接"), "已连接");
    // The page behind the node stops answering the core's check: connected, with no traffic, in both.
    scene->page.on("GET", "/generate_204", testing::ScriptedResponse::text(503, ""));
    ASSERT_TRUE(s->wait_for_exact(line, "已连接，无流量", kSlowWindow)) << shown(*s) << log_tail();
    EXPECT_EQ(settled(*s, rail, "已连接，无流量"), "已连接，无流量");
}

}  // namespace
}  // namespace tolm
