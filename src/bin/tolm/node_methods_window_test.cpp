// The real window's node dialog and its methods: it offers what the bundled core dials, and a node of one
// of the methods the core has newly learnt (a CTR stream cipher) carries pages once connected.
#include "src/bin/tolm/real_window_test_support.hpp"

namespace tolm {
namespace {

// Opens the dialog twice: first only to read its options and cancel, then through add_node, which
// fills it in for the CTR server.
TEST_F(RealWindow, TheNodeDialogOffersTheMethodsTheCoreDialsAndACtrNodeCarriesPages) {
    // False in the outer process, where enter() has already rerun this test inside the private
    // network, and also after a failed setup; in both cases the body must not go on.
    if (!enter())
        return;
    testing::SsServer ctr{"aes-128-ctr", "ctr-window-password", true};
    auto s = launch();
    ASSERT_TRUE(s);

    auto entry =
        s->wait_for("[data-testid=no-nodes] .btn.primary, [data-testid=add-node]", "添加节点", kSlowWindow);
    ASSERT_TRUE(entry && s->click(*entry)) << shown(*s);
    ASSERT_TRUE(s->wait_for("[data-testid=node-dialog] h2", "添加节点", kSlowWindow));
    auto offered = s->execute(
        "return [...document.querySelectorAll('[data-testid=node-dialog] select option')].map((o) => "
        "o.value)");
    ASSERT_TRUE(offered);
    // Compares arrays, so order counts too: a method added, dropped or moved in the list fails
    // here.
    EXPECT_EQ(*offered,
              json::array({"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "aes-128-ctr", "aes-192-ctr",
                           "aes-256-ctr", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305"}));
    ASSERT_TRUE(click(*s, "[data-testid=node-dialog] .btn", "取消"));
    // add_node waits for the same dialog heading, so a dialog still closing could be taken for the
    // new one.
    ASSERT_TRUE(s->wait_gone("[data-testid=node-dialog]", kSlowWindow));

    add_node(*s, "CTR node", ctr.host(), ctr.port(), ctr.method(), ctr.password());
    const std::string row = row_of(*s, "CTR node");
    ASSERT_TRUE(click(*s, row + " .node-name"));
    ASSERT_TRUE(click(*s, "[data-testid=primary]", "连接"));
    ASSERT_TRUE(s->wait_for("[data-testid=state-line]", "已连接", kSlowWindow)) << shown(*s) << log_tail();
    const json http = http_proxy_once_set();
    ASSERT_EQ(http["server"], "127.0.0.1") << scene->standin.state().dump() << log_tail();
    const std::string url = "http://localhost:" + std::to_string(scene->page.port()) + "/hello";
    EXPECT_EQ(curl_through(http["port"].get<std::uint16_t>(), url), "hello through the node");
    // The page's text alone does not tell which way it came; the connect line in this server's own
    // log does.
    EXPECT_NE(ctr.log().find("connect to localhost:" + std::to_string(scene->page.port())), std::string::npos)
        << ctr.log();

    ASSERT_TRUE(click(*s, "[data-testid=primary]", "断开连接"));
    EXPECT_TRUE(s->wait_for("[data-testid=state-line]", "未连接", kSlowWindow)) << shown(*s) << log_tail();
}

// A user whose profile holds a 2022 node (brought in by an import) presses Connect: the window says at once
// which method the core cannot use, and nothing connects. The profile's other node, added next, tests and
// connects as if the 2022 node were not there.
TEST_F(RealWindow, Connecting2022NodeSaysWhichMethodTheCoreCannotUse) {
    if (!enter())
        return;
    {
        // The inner scope closes the store, its connection and the secrets before launch() starts
        // the program on the same data directory.
        auto store = store::Store::open_file(scene->data_dir);
        ASSERT_TRUE(store);
        store::configs::NodeInput n;
        n.id = "n-2022";
        n.name = "2022 node";
        n.server = "127.0.0.1";
        // No server is started on this port: the connect is expected to be refused before anything
        // is dialled.
        n.port = testing::free_port();
        n.method = "2022-blake3-aes-256-gcm";
        n.password_ref = "node:n-2022";
        n.source = "manual";
        n.source_key = "n-2022";
        auto conn = store->conn();
        ASSERT_TRUE(store::configs::upsert_node(*conn, n));
        ASSERT_TRUE(store::configs::attach_node(*conn, "p", n.id));
        auto secrets = secrets::SecretsStore::create(scene->data_dir);
        ASSERT_TRUE(secrets) << secrets.error().message();
        // Stored under the node's password_ref, so that a missing password cannot be what stops
        // the connect.
        ASSERT_TRUE((*secrets)->set(n.password_ref, std::string(43, 'A') + "="));
    }
    const json before = scene->standin.state().at("services");
    auto s = launch();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->wait_for("[data-node-id]", "2022 node", kSlowWindow)) << shown(*s);

    ASSERT_TRUE(click(*s, "[data-testid=primary]", "连接"));
    EXPECT_TRUE(
        s->wait_for(".notices .notice.error", "不支持加密方式 2022-blake3-aes-256-gcm。", kSlowWindow))
        << shown(*s) << log_tail();
    // Read only after the notice has shown; earlier, the line could lack "已连接" merely because
    // nothing had happened yet.
    auto line = s->find("[data-testid=state-line]");
    ASSERT_TRUE(line);
    EXPECT_EQ(s->text(*line).find("已连接"), std::string::npos) << shown(*s);
    EXPECT_EQ(scene->standin.state().at("services"), before);

    // The selector holds the node's id, not its position, so it still fits after the second node
    // joins the list.
    const std::string row_2022 = row_of(*s, "2022 node");
    const std::string row_real = add_and_pick_real_node(*s);
    EXPECT_NE(speed_test(*s, row_real).find("ms"), std::string::npos) << log_tail();
    EXPECT_EQ(speed_test(*s, row_2022), "未测") << log_tail();
    // speed_test clicks the row it tests, which left the 2022 node picked; the real one must be
    // picked again before Connect.
    ASSERT_TRUE(click(*s, row_real + " .node-name"));
    ASSERT_TRUE(click(*s, "[data-testid=primary]", "连接"));
    ASSERT_TRUE(s->wait_for("[data-testid=state-line]", "已连接", kSlowWindow)) << shown(*s) << log_tail();
    const json http = http_proxy_once_set();
    ASSERT_EQ(http["server"], "127.0.0.1") << log_tail();
    const std::string url = "http://localhost:" + std::to_string(scene->page.port()) + "/hello";
    EXPECT_EQ(curl_through(http["port"].get<std::uint16_t>(), url), "hello through the node");
    ASSERT_TRUE(click(*s, "[data-testid=primary]", "断开连接"));
    EXPECT_TRUE(s->wait_for("[data-testid=state-line]", "未连接", kSlowWindow)) << shown(*s) << log_tail();
}

}  // namespace
}  // namespace tolm
