// What the page may post that the program must take in its stride: a message nested far deeper than any
// command's arguments, and a text cut inside a surrogate pair (an emoji sliced by the page).
#include "src/bin/tolm/real_window_test_support.hpp"

namespace tolm {
namespace {

// Posts `message` on the page's command channel the way any script of the page can, bypassing the page's
// own helper, and gives the reply text (or "rejected: " and the reason).
std::string post(const testing::WebSession& s, const std::string& message) {
    auto reply = s.execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.webkit.messageHandlers.tolm.postMessage(arguments[0]).then("
        "  (text) => done(String(text)), (e) => done('rejected: ' + e));",
        json::array({message}));
    if (!reply)
        return "no reply: " + reply.error();
    return reply->is_string() ? reply->get<std::string>() : reply->dump();
}

// Invokes a command through the page's helper with the arguments a script expression gives, and gives its
// value as JSON text, or "rejected: " and the reason.
std::string invoke(const testing::WebSession& s, const std::string& command, const std::string& args) {
    auto reply = s.execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.__TOLM_IPC__.invoke(arguments[0], " +
            args +
            ").then("
            "  (value) => done(JSON.stringify(value ?? null)),"
            "  (e) => done('rejected: ' + JSON.stringify(e)));",
        json::array({command}));
    if (!reply)
        return "no reply: " + reply.error();
    return reply->is_string() ? reply->get<std::string>() : reply->dump();
}

TEST_F(RealWindow, AMessageNestedTooDeepIsRefusedAndTheProgramAnswersOn) {
    if (!enter())
        return;
    auto s = launch();
    ASSERT_TRUE(s);
    const auto before = programs();
    ASSERT_EQ(before.size(), 1u);

    // 30,000 arrays deep: refused as it is read, on the window's thread, before anything walks it.
    const std::string deep =
        R"({"cmd":"os_platform","args":{"a":)" + std::string(30000, '[') + std::string(30000, ']') + "}}";
    const std::string refused = post(*s, deep);
    EXPECT_NE(refused.find("invalid IPC message: recursion limit exceeded"), std::string::npos) << refused;
    EXPECT_EQ(programs(), before) << log_tail();
    EXPECT_EQ(invoke(*s, "os_platform", "{}"), "\"linux\"");

    // A text whose emoji lost its second half (the page's encoder writes the half as an escape) reaches the
    // command with U+FFFD in its place.
    auto encoded = s->execute("return JSON.stringify('cut \\ud83d')");
    ASSERT_TRUE(encoded) << encoded.error();
    EXPECT_EQ(*encoded, R"("cut \ud83d")");
    EXPECT_EQ(invoke(*s, "ui_log", "{level: 'warn', target: 'page', message: 'emoji cut: \\ud83d'}"), "null");
    bool logged = false;
    for (const auto deadline = Clock::now() + kSlowWindow; !logged && Clock::now() < deadline;
         std::this_thread::sleep_for(200ms))
        logged = log_tail().find("emoji cut: \xEF\xBF\xBD") != std::string::npos;
    EXPECT_TRUE(logged) << log_tail();
    EXPECT_EQ(programs(), before);
}

}  // namespace
}  // namespace tolm
