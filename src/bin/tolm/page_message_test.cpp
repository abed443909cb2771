// What the page may post that the program must take in its stride: a message nested far deeper than any
// command's arguments, one far longer or fuller than any command takes, one that is no text, and a text cut
// inside a surrogate pair (an emoji sliced by the page).
#include "src/bin/tolm/real_window_test_support.hpp"

namespace tolm {
namespace {

// Runs a script expression that gives a promise and gives what the promise settles with: a text as it is,
// any other value as JSON, or "rejected: " and the reason as JSON.
std::string settled(const testing::WebSession& s, const std::string& promise,
                    const json& args = json::array()) {
    auto reply =
        s.execute_async("const done = arguments[arguments.length - 1];(" + promise +
                            ").then((v) => done(typeof v === 'string' ? v : JSON.stringify(v ?? null)),"
                            " (e) => done('rejected: ' + JSON.stringify(e)));",
                        args);
    if (!reply)
        return "no reply: " + reply.error();
    return reply->is_string() ? reply->get<std::string>() : reply->dump();
}

// The program as one process, and messages posted to it past the page's own helper.
class RealWindowPageMessage : public RealWindow {
  protected:
    // The program, started as launch() starts it, running as one process (its pid in `program`); nothing
    // when it does not.
    std::optional<testing::WebSession> launch_one() {
        auto s = launch();
        if (!s)
            return s;
        program = programs();
        EXPECT_EQ(program.size(), 1u);
        if (program.size() != 1u)
            return std::nullopt;
        return s;
    }

    // `message` (a script expression) posted on the page's command channel the way any script of the page
    // can, past the page's own helper, is refused with `reason`; the program still runs, the same process,
    // and answers the page's next command.
    void expect_refused_and_answering(const testing::WebSession& s, const std::string& message,
                                      const std::string& reason) {
        const std::string refused =
            settled(s, "window.webkit.messageHandlers.tolm.postMessage(" + message + ")");
        EXPECT_NE(refused.find(reason), std::string::npos) << refused.substr(0, 2000);
        EXPECT_EQ(programs(), program);
        EXPECT_EQ(settled(s, "window.__TOLM_IPC__.invoke('os_platform')"), "linux");
    }

    std::vector<pid_t> program;
};

TEST_F(RealWindowPageMessage, AMessageNestedTooDeepIsRefusedAndTheProgramAnswersOn) {
    if (!enter())
        return;
    auto s = launch_one();
    ASSERT_TRUE(s);

    // 30,000 arrays deep: refused as it is read, on the window's thread, before anything walks it.
    const std::string deep =
        R"({"cmd":"os_platform","args":{"a":)" + std::string(30000, '[') + std::string(30000, ']') + "}}";
    expect_refused_and_answering(*s, json(deep).dump(), "invalid IPC message: recursion limit exceeded");

    // A text whose emoji lost its second half (the page's encoder writes the half as an escape) reaches the
    // command with U+FFFD in its place.
    auto encoded = s->execute("return JSON.stringify('cut \\ud83d')");
    ASSERT_TRUE(encoded) << encoded.error();
    EXPECT_EQ(*encoded, R"("cut \ud83d")");
    EXPECT_EQ(settled(*s,
                      "window.__TOLM_IPC__.invoke('ui_log', "
                      "{level: 'warn', target: 'page', message: 'emoji cut: \\ud83d'})"),
              "null");
    bool logged = false;
    for (const auto deadline = Clock::now() + kSlowWindow; !logged && Clock::now() < deadline;
         std::this_thread::sleep_for(200ms))
        logged = log_tail().find("emoji cut: \xEF\xBF\xBD") != std::string::npos;
    EXPECT_TRUE(logged) << log_tail();
    EXPECT_EQ(programs(), program);
}

// Far longer than the largest argument of any command (an imported text), made in the page: refused with
// its reason before the program copies it out of the page's value. A message of values without end is
// refused as it is read, one that is no text at once. The program answers on after each.
TEST_F(RealWindowPageMessage, AMessageOverTheBoundsIsRefusedAndTheProgramAnswersOn) {
    if (!enter())
        return;
    auto s = launch_one();
    ASSERT_TRUE(s);
    const struct {
        std::string what;
        std::string message;  // a script expression
        std::string reason;
    } cases[] = {
        {"64 Mi characters", R"('{"cmd":"os_platform","args":{"t":"' + 'a'.repeat(64 << 20) + '"}}')",
         "invalid IPC message: 67108901 characters, more than the 4194304 a message may hold"},
        {"200,000 values", R"('{"cmd":"os_platform","args":{"ids":[' + '0,'.repeat(199999) + '0]}}')",
         "invalid IPC message: value limit exceeded"},
        {"no text", R"({cmd: 'os_platform'})", "invalid IPC message: not a text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_refused_and_answering(*s, c.message, c.reason);
    }
}

// A page that posts long messages in a loop without waiting for their answers, as a script of the page may:
// those not answered yet hold at most four of the longest, and the others are refused as they arrive, with
// the reason, before the program copies them; the program answers on, the same process.
TEST_F(RealWindowPageMessage, LongMessagesPostedInALoopAreRefusedPastWhatMayWaitAndTheProgramAnswersOn) {
    if (!enter())
        return;
    auto s = launch_one();
    ASSERT_TRUE(s);
    const std::string tally = settled(*s,
                                      "(() => {"
                                      "  const head = '{\"cmd\":\"os_platform\",\"args\":{\"t\":\"';"
                                      "  const text = head + 'a'.repeat(4000000 - head.length - 3) + '\"}}';"
                                      "  const h = window.webkit.messageHandlers.tolm, replies = [];"
                                      "  for (let i = 0; i < 64; i++) replies.push(h.postMessage(text));"
                                      "  return Promise.all(replies).then((all) => {"
                                      "    const c = {answered: 0, refused: 0, reasons: []};"
                                      "    for (const r of all) {"
                                      "      const p = JSON.parse(r);"
                                      "      if (p.ok) c.answered++;"
                                      "      else if (!c.reasons.includes(p.error)) c.reasons.push(p.error);"
                                      "      if (!p.ok) c.refused++;"
                                      "    }"
                                      "    return c;"
                                      "  });"
                                      "})()");
    const json counts = json::parse(tally, nullptr, false);
    ASSERT_TRUE(counts.is_object()) << tally.substr(0, 2000);
    EXPECT_GE(counts["answered"].get<int>(), 1) << tally;
    EXPECT_GE(counts["refused"].get<int>(), 1) << tally;
    EXPECT_EQ(counts["answered"].get<int>() + counts["refused"].get<int>(), 64) << tally;
    // Each refusal says why, in the words of the bound.
    for (const auto& reason : counts["reasons"])
        EXPECT_TRUE(
            std::regex_match(reason.get<std::string>(),
                             std::regex("invalid IPC message: [0-9]+ messages of [0-9]+ characters wait "
                                        "for their answers already; the page may have at most 512 "
                                        "messages or 16777216 characters waiting")))
            << reason;
    EXPECT_EQ(programs(), program);
    EXPECT_EQ(settled(*s, "window.__TOLM_IPC__.invoke('os_platform')"), "linux");
}

}  // namespace
}  // namespace tolm
