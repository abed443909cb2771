/*
 * Tests the language-server code from the inside out: first the pure text and address helpers,
 * then the framing, then a client and a manager talking to scripted servers, and last real clangd
 * and pylsp processes. A scripted server is set up with a table of replies by method, and the
 * messages it received are read back with received(), so the tests can check what was sent as well
 * as what came back. The real-server tests skip themselves when the program is not installed.
 * Positions in expected results count from 1, while those in the raw JSON count from 0.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "base/percent.hpp"
#include "base/process.hpp"
#include "engine/core/base_names.hpp"
#include "engine/lsp/lsp_client.hpp"
#include "engine/lsp/lsp_manager.hpp"
#include "engine/lsp/lsp_test_support.hpp"
#include "engine/lsp/lsp_text.hpp"
#include "testing/temp_home.hpp"

namespace ostrel::lsp {
namespace {

using test::received;
using test::scripted_server;

// ---- result text and addresses ----

TEST(LspTextTest, LocationsSymbolsHoverAndDiagnostics) {
    EXPECT_EQ(extract_locations(nlohmann::json::parse(
                  R"({"uri":"file:///Users/a/x.py","range":{"start":{"line":9,"character":0}}})")),
              (std::vector<std::string>{"/Users/a/x.py:10:1"}));
    // The first entry has no range and falls back to 1:1, with its "%20" decoded. The second has a
    // targetUri but no range to go with it, and yields nothing.
    EXPECT_EQ(extract_locations(
                  nlohmann::json::parse(R"([{"uri":"file:///a%20b/c.py"},{"targetUri":"file:///x"}])")),
              (std::vector<std::string>{"/a b/c.py:1:1"}));
    EXPECT_TRUE(extract_locations(nullptr).empty());

    // Both calls append to the same vector. A child is indented two spaces per level, and kind 27,
    // one past the protocol's last symbol kind, falls back to "symbol", just as a missing name
    // falls back to "<unnamed>".
    std::vector<std::string> lines;
    collect_symbol(nlohmann::json::parse(R"({"name":"Foo","kind":5,"children":[{"name":"bar","kind":6}]})"),
                   0, lines);
    collect_symbol(nlohmann::json::parse(R"({"kind":27})"), 0, lines);
    EXPECT_EQ(lines, (std::vector<std::string>{"Foo (class)", "  bar (method)", "<unnamed> (symbol)"}));

    // Covers the shapes "contents" can take: a markup object, an array whose parts are joined by a
    // blank line, and a plain string. Text that is empty or only spaces counts as no hover at all.
    auto hover = [](const char* json) { return hover_text(nlohmann::json::parse(json)); };
    EXPECT_EQ(hover(R"J({"contents":{"kind":"markdown","value":"def main()"}})J"), "def main()");
    EXPECT_EQ(hover(R"({"contents":["a",{"language":"python","value":"b"}]})"), "a\n\nb");
    EXPECT_EQ(hover(R"({"contents":""})"), std::nullopt);
    EXPECT_EQ(hover(R"({"contents":{"kind":"plaintext","value":"  "}})"), std::nullopt);
    EXPECT_EQ(hover("null"), std::nullopt);

    LspDiagnostic d{"src/a.py", "unused variable", "mypy", std::nullopt, 3, 5, DiagnosticSeverity::Error};
    EXPECT_EQ(format_diagnostics({d}), "[ERROR] src/a.py:3:5 - unused variable (mypy)");
    d.code = "E1101";
    EXPECT_EQ(format_diagnostics({d}), "[ERROR] src/a.py:3:5 - unused variable (mypy) [E1101]");
    EXPECT_EQ(format_diagnostics({}), "No diagnostics.");

    auto parsed = [](const char* json) { return parse_diagnostic(nlohmann::json::parse(json), "f", "srv"); };
    auto first =
        parsed(R"({"range":{"start":{"line":0,"character":4}},"message":"m","severity":5,"code":1007})");
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (LspDiagnostic{"f", "m", "srv", "1007", 1, 5, DiagnosticSeverity::Hint}));
    // A diagnostic without a severity is treated as an error.
    EXPECT_EQ(parsed(R"({"range":{"start":{"line":0,"character":0}},"message":"m"})")->severity,
              DiagnosticSeverity::Error);
    // A code that is present but null is kept as the text "null".
    EXPECT_EQ(parsed(R"({"range":{"start":{"line":0,"character":0}},"message":"m","code":null})")->code,
              "null");
    // A negative line or a range that is not an object rejects the whole diagnostic.
    EXPECT_FALSE(parsed(R"({"range":{"start":{"line":-1,"character":0}},"message":"m"})"));
    EXPECT_FALSE(parsed(R"({"range":3,"message":"m"})"));

    // An address that already has the file scheme passes through unchanged, and a path that does
    // not exist is still encoded, without being made absolute. In the other direction, addresses
    // of other schemes come back as they are.
    EXPECT_EQ(path_to_uri("file:///x.py"), "file:///x.py");
    EXPECT_EQ(path_to_uri("no/such/dir/a b.py"), "file://no/such/dir/a%20b.py");
    EXPECT_EQ(uri_to_path("file:///tmp/a%20b.py"), "/tmp/a b.py");
    EXPECT_EQ(uri_to_path("untitled:1"), "untitled:1");
}

// ---- framing ----

TEST(LspFramingTest, HeadersBodiesAndBrokenStreams) {
    LspFrameReader reader;
    // The body is cut after 11 of its 14 bytes, so this push can only hold on to what it has.
    auto a = reader.push("Content-Length: 14\r\nContent-Type: x\r\n\r\n{\"id\":1,\"a\"");
    EXPECT_TRUE(a.messages.empty());
    EXPECT_FALSE(a.error);
    // The first three bytes complete the held body. The rest is a whole second message with bare
    // LF line ends, an extra space and a "+" before its length, so a single push returns two
    // messages.
    auto b = reader.push(":1}Content-Length:  +2\n\n{}");
    ASSERT_EQ(b.messages.size(), 2u);
    EXPECT_EQ(b.messages[0], (nlohmann::json{{"id", 1}, {"a", 1}}));

    // The header name is matched with its case, so the lower-case form counts as missing.
    EXPECT_EQ(LspFrameReader().push("content-length: 2\r\n\r\n{}").error,
              "LSP message missing Content-Length header");
    EXPECT_EQ(LspFrameReader().push("Content-Length: x\r\n\r\n").error, "invalid Content-Length 'x'");
    // Here the framing is right and all three bytes are present, but the body is not JSON, which
    // also ends the stream.
    EXPECT_TRUE(LspFrameReader().push("Content-Length: 3\r\n\r\n{x}").error);
}

TEST(LspClientTest, AnswersErrorsNotificationsAndTheServersOwnRequests) {
    tolm::testing::TempDir dir;
    // Replies by method. "ask" makes the server send a request of its own in place of an answer,
    // "three" has an error key whose value is null, and "four" has neither result nor error.
    const auto replies = nlohmann::json::parse(R"({"one": {"result": {"ok": true}}, "two": "ask",
        "three": {"error": null}, "four": {}})");
    // Messages the server sends unasked. The log message needs no handling, while the diagnostics
    // are kept for the check further down.
    const auto opening = nlohmann::json::parse(R"([
        {"jsonrpc": "2.0", "method": "window/logMessage", "params": {}},
        {"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics", "params": {"uri": "file:///d/a%20b.zz",
         "diagnostics": [{"range": {"start": {"line": 0, "character": 4}}, "message": "bad"}]}}])");
    auto client = LspClient::start(scripted_server(dir.path(), "s", replies, opening));
    ASSERT_TRUE(client) << client.error();
    EXPECT_EQ(*(*client)->send_request_inner("one", {}), (nlohmann::json{{"ok", true}}));
    // The answer to "two" carries a method: it is the server's own request, refused, and no answer of ours.
    auto second = (*client)->send_request_inner("two", {}, std::chrono::milliseconds(500));
    EXPECT_EQ(second.error(), "LSP request 'two' timed out (server: s)");
    // The presence of the "error" key makes the answer a failure, even with a null value, which is
    // then printed as the message.
    EXPECT_EQ((*client)->send_request_inner("three", {}).error(), "LSP error from s: null");
    EXPECT_EQ(*(*client)->send_request_inner("four", {}), nlohmann::json());
    EXPECT_TRUE((*client)->send_notification_inner("note", {}));
    const auto log = received(dir.path(), "s");
    // Request ids start at 1, and empty params are sent as an explicit null.
    EXPECT_EQ(log.front(),
              (nlohmann::json{{"id", 1}, {"jsonrpc", "2.0"}, {"method", "one"}, {"params", nullptr}}));
    // The client's own request "two" is logged with id 2 as well, so the test for a missing
    // "method" is what picks out the refusal. -32601 is JSON-RPC's "method not found".
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const nlohmann::json& m) {
        return m.value("id", 0) == 2 && !m.contains("method") && m["error"]["code"] == -32601;
    }));
    // The server published under "a%20b.zz" and the question uses a plain space; they match
    // because addresses are compared decoded.
    const auto diagnostics = (*client)->get_diagnostics("file:///d/a b.zz");
    ASSERT_EQ(diagnostics.size(), 1u);
    EXPECT_EQ(diagnostics[0].file, "/d/a b.zz");
    EXPECT_EQ(diagnostics[0].character, 5u);

    auto missing = scripted_server(dir.path(), "m", {});
    missing.command = "no-such-language-server";
    // Only the start of the message is compared, since the system's own error text follows it.
    // rfind with position 0 is a prefix test.
    EXPECT_EQ(
        LspClient::start(missing).error().rfind("Failed to start LSP server 'no-such-language-server': ", 0),
        0u);
}

TEST(LspManagerTest, RoutingAndServersThatFailToStartOrAnswer) {
    tolm::testing::TempDir dir;
    LspManager m;
    core::LspServerConfig py;
    py.name = "py";
    py.command = "no-such-language-server";
    // "*.PY" is lower-cased into the ".py" route and the next two make no route. "*.tar.gz" makes
    // the route ".tar.gz", which "a.tar.gz" does not reach because its key is just ".gz".
    py.file_patterns = {"*.PY", "src/*.py", "*", "*.tar.gz"};
    py.extension_to_language = {{".py", "python"}};
    core::LspServerConfig second = py;
    second.name = "py2";
    // Both servers claim ".py", and the one listed first must win. Seeding a second time must not
    // change that.
    m.seed_from_config({py, second});
    m.seed_from_config({py, second});
    EXPECT_EQ(m.server_name_for_file("main.py"), "py");
    EXPECT_EQ(m.server_name_for_file("MAIN.PY"), "py");
    EXPECT_EQ(m.server_name_for_file("a.tar.gz"), std::nullopt);
    EXPECT_EQ(m.server_name_for_file("Makefile"), std::nullopt);
    EXPECT_EQ(language_for_file(py, "main.Py"), "python");
    EXPECT_EQ(routing_key("ÉTÉ.PY"), ".py");
    // A name that only begins with a dot has no extension, so it gets no key.
    EXPECT_EQ(routing_key(".bashrc"), "");

    const fs::path file = dir.path() / "main.py";
    std::ofstream(file) << "x = 1\n";
    // The server's command does not exist, yet opening still succeeds; the failure only shows as
    // an error when something is asked.
    EXPECT_TRUE(m.open_file(file.string(), dir.path().string()));
    EXPECT_EQ(m.hover(file.string(), dir.path().string(), 1, 1).error(), "LSP server 'py' not running");
    EXPECT_EQ(m.hover((dir.path() / "a.rs").string(), dir.path().string(), 1, 1).error(),
              "No LSP server configured for '" + (dir.path() / "a.rs").string() + "'");

    // The first query starts the server and opens the document; the second only asks.
    LspManager scripted;
    scripted.register_server(scripted_server(
        dir.path(), "z",
        nlohmann::json::parse(
            R"({"initialize": {"result": {}}, "textDocument/hover": {"result": {"contents": "doc"}}})")));
    const fs::path zz = dir.path() / "a b.zz";
    std::ofstream(zz) << "text";
    // The loop index doubles as line and column. 0 and 1 must both reach the server as position 0,
    // which the last two log checks confirm.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(scripted.open_file(zz.string(), dir.path().string()));
        EXPECT_EQ(*scripted.hover(zz.string(), dir.path().string(), i, i), "doc");
    }
    std::vector<std::string> methods;
    for (const auto& m : received(dir.path(), "z"))
        methods.push_back(m.value("method", ""));
    // The exact list proves the handshake order and that the second open_file sent nothing: there
    // is one "didOpen" for two hovers.
    EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "initialized", "textDocument/didOpen",
                                                 "textDocument/hover", "textDocument/hover"}));
    const auto log = received(dir.path(), "z");
    EXPECT_EQ(log[0]["params"]["initializationOptions"], nullptr);
    EXPECT_EQ(log[0]["params"]["rootUri"], path_to_uri(dir.path().string()));
    // The expected address is built from the canonical path, because an existing file's path is
    // resolved first and a temporary directory may lie behind a symbolic link.
    EXPECT_EQ(log[2]["params"]["textDocument"]["uri"],
              "file://" + tolm::base::percent_encode_path(fs::canonical(zz).string()));
    EXPECT_EQ(log[3]["params"]["position"], (nlohmann::json{{"character", 0}, {"line", 0}}));
    EXPECT_EQ(log[4]["params"]["position"], (nlohmann::json{{"character", 0}, {"line", 0}}));

    // A server that never answers "initialize" is given up after the time-out.
    LspManager silent;
    silent.request_timeout = std::chrono::milliseconds(300);
    // With an empty reply table "initialize" gets no answer, so the start fails after 300 ms. The
    // client is then not kept, which is why the diagnostics below are empty.
    silent.register_server(scripted_server(dir.path(), "mute", nlohmann::json::object()));
    EXPECT_EQ(silent.ensure_started((dir.path() / "x.zz").string(), dir.path().string()), nullptr);
    EXPECT_TRUE(silent.get_diagnostics_for_file((dir.path() / "x.zz").string()).empty());
}

// ---- real servers ----

bool have_program(const char* name) {
    // Looks the program up on the environment's search path, so the real-server tests can be
    // skipped where it is absent.
    return tolm::base::find_program(name, tolm::base::search_path_from_env()).has_value();
}

TEST(LspRealServerTest, ClangdOnACProjectUnderAPathWithASpace) {
    if (!have_program("clangd"))
        GTEST_SKIP() << "clangd is not installed (scripts/setup installs it)";
    tolm::testing::TempDir tmp;
    // The space must survive being encoded on the way to the server and decoded on the way back.
    const fs::path root = tmp.path() / "my project";
    fs::create_directories(root);
    std::ofstream(root / "compile_flags.txt") << "-std=c11\n";
    std::ofstream(root / "util.h") << "int add(int a, int b);\n";
    const fs::path main = root / "main.c";
    std::ofstream(main) << "#include \"util.h\"\n"
                           "/** Adds two numbers. */\n"
                           "int add(int a, int b) { return a + b; }\n"
                           "int main(void) {\n"
                           "    int unused_value = add(1, 2);\n"
                           "    return missing_symbol;\n"
                           "}\n";
    core::LspServerConfig clangd;
    clangd.name = "clangd";
    clangd.command = "clangd";
    clangd.args = {"--log=error"};
    clangd.file_patterns = {"*.c", "*.h"};
    clangd.extension_to_language = {{".c", "c"}};

    LspManager m;
    m.seed_from_config({clangd});
    const std::string file = main.string();
    const std::string dir = root.string();
    ASSERT_TRUE(m.open_file(file, dir));

    auto hover = m.hover(file, dir, 5, 24);  // on "add"
    ASSERT_TRUE(hover) << hover.error();
    ASSERT_TRUE(*hover);
    EXPECT_NE((*hover)->find("add"), std::string::npos) << **hover;

    auto definition = m.definition(file, dir, 5, 24);
    ASSERT_TRUE(definition) << definition.error();
    ASSERT_FALSE(definition->empty());
    // Checks only for the decoded directory name, so a definition in either the header or the
    // source file passes.
    EXPECT_NE(definition->front().find("my project/"), std::string::npos) << definition->front();

    auto references = m.references(file, dir, 3, 5);
    ASSERT_TRUE(references) << references.error();
    // At least two, because the declaration is asked for along with the call in main.
    EXPECT_GE(references->size(), 2u);

    auto symbols = m.document_symbols(file, dir);
    ASSERT_TRUE(symbols) << symbols.error();
    EXPECT_NE(std::find_if(symbols->begin(), symbols->end(),
                           [](const std::string& s) { return s.starts_with("main ("); }),
              symbols->end());

    // The server publishes on its own time; the undeclared identifier shows up soon.
    std::string text;
    // Polls for up to 300 times 50 ms, about 15 seconds, and stops as soon as the message appears.
    for (int i = 0; i < 300 && text.find("missing_symbol") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        text = LspManager::format_diagnostics(m.get_diagnostics_for_file(file));
    }
    EXPECT_NE(text.find("[ERROR] " + file + ":6:12 - "), std::string::npos) << text;

    // A server that dies is started again at the next query, which gets its answer.
    const auto clangd_pid = [&] {
        // Asks pgrep for a clangd that is a direct child of this process, so that another clangd
        // on the machine is not picked up.
        tolm::base::ProcessOptions o;
        o.search_path = tolm::base::search_path_from_env();
        auto out = tolm::base::run("pgrep", {"-P", std::to_string(::getpid()), "clangd"}, o);
        return out ? std::atoi(out->stdout_bytes.c_str()) : 0;
    }();
    // Must hold before the kill: a pid of 0, the value used when the lookup fails, would send the
    // signal to the test's own process group.
    ASSERT_GT(clangd_pid, 0);
    ::kill(clangd_pid, SIGKILL);
    // Gives the client's reader time to see the output end. Until it has, the dead client still
    // counts as running and would not be replaced.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(m.open_file(file, dir));
    auto again = m.definition(file, dir, 5, 24);
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(again->empty());
}

TEST(LspRealServerTest, PylspAnswersHoverAndSymbols) {
    if (!have_program("pylsp"))
        GTEST_SKIP() << "pylsp is not installed (scripts/setup installs python3-pylsp)";
    tolm::testing::TempDir tmp;
    const fs::path file = tmp.path() / "app.py";
    std::ofstream(file)
        << "def greet(name):\n    \"\"\"Says hello.\"\"\"\n    return 'hi ' + name\n\n\ngreet('x')\n";
    core::LspServerConfig pylsp;
    pylsp.name = "pylsp";
    pylsp.command = "pylsp";
    pylsp.file_patterns = {"*.py"};
    pylsp.extension_to_language = {{".py", "python"}};
    LspManager m;
    m.seed_from_config({pylsp});
    ASSERT_TRUE(m.open_file(file.string(), tmp.path().string()));
    auto symbols = m.document_symbols(file.string(), tmp.path().string());
    ASSERT_TRUE(symbols) << symbols.error();
    // The whole line is compared, so the function must be listed at the top level, without
    // indentation.
    EXPECT_NE(std::find(symbols->begin(), symbols->end(), "greet (function)"), symbols->end());
    auto hover = m.hover(file.string(), tmp.path().string(), 6, 2);
    ASSERT_TRUE(hover) << hover.error();
    ASSERT_TRUE(*hover);
    EXPECT_NE((*hover)->find("Says hello."), std::string::npos) << **hover;
    auto definition = m.definition(file.string(), tmp.path().string(), 6, 2);
    ASSERT_TRUE(definition) << definition.error();
    EXPECT_EQ(definition->at(0), file.string() + ":1:5");
}

}  // namespace
}  // namespace ostrel::lsp
