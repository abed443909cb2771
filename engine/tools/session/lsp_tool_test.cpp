// The LSP tool on the process's language-server manager: a scripted server for the texts and wire
// positions, and real clangd on a small C++ project for the five actions and an edit on disk.
#include "engine/tools/session/lsp_tool.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/process.hpp"
#include "engine/core/base_names.hpp"
#include "engine/lsp/lsp_manager.hpp"
#include "engine/lsp/lsp_test_support.hpp"
#include "engine/tools/session/session_test_support.hpp"
#include "testing/temp_home.hpp"

namespace ostrel::tools::session {
namespace {

using nlohmann::json;

// A message without a method, such as a reply, gives an empty string, so the result keeps the
// length and order of the log.
std::vector<std::string> methods_of(const std::vector<json>& log) {
    std::vector<std::string> out;
    for (const auto& m : log)
        out.push_back(m.value("method", ""));
    return out;
}

// The calls build on one another: the log read near the end holds everything sent so far, and the
// hover checks depend on the order of the calls. The manager belongs to the process, so server
// names and file patterns here are peculiar to this test.
TEST(LspToolTest, ScriptedServerTextsAndPositions) {
    tolm::testing::TempDir dir;
    // Replies are keyed by method. They take the less usual shapes on purpose of coverage: a
    // definition as one object and not an array, references without a range, and a symbol without
    // a name.
    const auto replies = json::parse(R"({
        "initialize": {"result": {}},
        "textDocument/hover": {"result": {"contents": [{"language": "c", "value": "int x"}, "plain"]}},
        "textDocument/definition": {"result": {"uri": "file:///p/src/a.rs",
                                               "range": {"start": {"line": 0, "character": 4}}}},
        "textDocument/references": {"result": [{"uri": "file:///a"}, {"uri": "file:///b"}, {"uri": "file:///c"}]},
        "textDocument/documentSymbol": {"result": [{"kind": 27, "children": [{"name": "f", "kind": 12}]}]}})");
    auto server = lsp::test::scripted_server(dir.path(), "tool-z", replies, json::array(), "*.lspz");
    // Kept in a variable so that the permission requests it was asked can be inspected afterwards.
    auto handler = test::allowing();
    auto ctx = test::context_in(dir.path(), handler);
    ctx.config.lsp_servers = {server};
    // The file has to exist, since opening it reads its text from disk.
    std::ofstream(dir.path() / "main.lspz") << "text";
    const std::string path = (dir.path() / "main.lspz").string();
    LspTool tool;
    auto call = [&](json input) { return tool.execute(std::move(input), ctx); };

    // The action is checked before the file, and a file of the wrong type counts as missing.
    EXPECT_EQ(call(json{{"file", "x"}}).content, "'action' is required");
    EXPECT_EQ(call(json{{"action", "hover"}, {"file", 3}}).content, "'file' is required");

    // A relative path is shown joined to the working directory; line 0 and 1 ask the same position.
    const auto hover = call(json{{"action", "hover"}, {"file", "main.lspz"}, {"line", 0}, {"column", 2.5}});
    EXPECT_FALSE(hover.is_error);
    // The two content parts, a language block and a plain string, are joined by a blank line.
    EXPECT_EQ(hover.content, "int x\n\nplain");
    EXPECT_EQ(handler->asked().back().description, "LSP hover " + path);
    EXPECT_EQ(handler->asked().back().path, path);
    EXPECT_TRUE(handler->asked().back().read_only);
    // Neither value is usable as written: the string "7" falls back to 1, and 4294967297 is 2^32 +
    // 1, which reduces to 1. The position sent is checked further down as the second hover.
    call(json{{"action", "hover"}, {"file", path}, {"line", "7"}, {"column", 4294967297u}});
    EXPECT_EQ(call(json{{"action", "definition"}, {"file", path}}).content, "/p/src/a.rs:1:5");
    // A location without a range is shown as 1:1.
    EXPECT_EQ(call(json{{"action", "references"}, {"file", path}}).content,
              "3 reference(s):\n/a:1:1\n/b:1:1\n/c:1:1");
    // Kind 27 lies beyond the protocol's symbol kinds, which end at 26, so the generic word
    // "symbol" is used; kind 12 is a function. A child is indented by two spaces.
    EXPECT_EQ(call(json{{"action", "symbols"}, {"file", path}}).content,
              "<unnamed> (symbol)\n  f (function)");
    // The script publishes no diagnostics, so the call waits out its short pause and reports none.
    EXPECT_EQ(call(json{{"action", "diagnostics"}, {"file", path}}).content,
              "No diagnostics for '" + path + "'.");
    const auto unknown = call(json{{"action", "Hover"}, {"file", path}});
    EXPECT_TRUE(unknown.is_error);
    EXPECT_EQ(unknown.content,
              "Unknown action 'Hover'. Valid actions: hover, definition, references, symbols, diagnostics");

    // Opened once; after an edit on disk the whole text goes again as the next version.
    std::ofstream(path) << "longer text";
    // Any call on the file would do here: the changed text is sent when the file is opened again,
    // ahead of the question.
    call(json{{"action", "hover"}, {"file", path}});
    const auto log = lsp::test::received(dir.path(), "tool-z");
    const auto methods = methods_of(log);
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "textDocument/didOpen"), 1);
    // Asserted because the loop below would pass without checking anything if no change had been
    // sent.
    ASSERT_EQ(std::count(methods.begin(), methods.end(), "textDocument/didChange"), 1);
    for (const auto& m : log) {
        if (m.value("method", "") == "textDocument/didChange") {
            EXPECT_EQ(m["params"]["textDocument"]["version"], 2);
            // A change with text and no range replaces the whole document.
            EXPECT_EQ(m["params"]["contentChanges"], json::array({{{"text", "longer text"}}}));
        }
    }
    std::vector<json> hovers;
    for (const auto& m : log)
        if (m.value("method", "") == "textDocument/hover")
            hovers.push_back(m["params"]["position"]);
    // Guards the two indexed reads that follow.
    ASSERT_GE(hovers.size(), 2u);
    EXPECT_EQ(hovers[0], (json{{"character", 0}, {"line", 0}}));
    EXPECT_EQ(hovers[1], (json{{"character", 0}, {"line", 0}}));

    // Files no server takes, files that do not read, servers that do not start or answer.
    EXPECT_EQ(
        call(json{{"action", "nonsense"}, {"file", "a.unknownext"}}).content,
        "No LSP server configured for '" + (dir.path() / "a.unknownext").string() +
            "'. Add a server entry to lsp_servers in your settings to enable code intelligence for this "
            "file type.");
    // These two bytes are not valid UTF-8, so the file exists but cannot be read as text.
    std::ofstream(dir.path() / "bad.lspz") << "\xff\xfe";
    EXPECT_TRUE(call(json{{"action", "hover"}, {"file", "bad.lspz"}})
                    .content.starts_with("Failed to open file in LSP: Cannot read '" +
                                         (dir.path() / "bad.lspz").string() + "' for LSP: "));

    auto missing = lsp::test::scripted_server(dir.path(), "tool-gone", replies, json::array(), "*.lspg");
    missing.command = "no-such-language-server";
    // Replies to initialize and to nothing else, so the server starts but a hover gets no answer.
    auto mute = lsp::test::scripted_server(
        dir.path(), "tool-mute", json::parse(R"({"initialize": {"result": {}}})"), json::array(), "*.lspm");
    // Takes effect at the next call, because each call loads the servers from its context into the
    // manager.
    ctx.config.lsp_servers = {missing, mute};
    std::ofstream(dir.path() / "x.lspg") << "x";
    std::ofstream(dir.path() / "x.lspm") << "x";
    EXPECT_EQ(call(json{{"action", "hover"}, {"file", "x.lspg"}}).content,
              "hover failed: LSP server 'tool-gone' not running");
    // Diagnostics come from what the manager has stored, so a server that never started gives an
    // empty answer and no error.
    EXPECT_FALSE(call(json{{"action", "diagnostics"}, {"file", "x.lspg"}}).is_error);
    // Started (and the file opened) first, so that only the hover meets the short time-out.
    EXPECT_FALSE(call(json{{"action", "diagnostics"}, {"file", "x.lspm"}}).is_error);
    const auto shared = lsp::global_lsp_manager();
    {
        // The time-out belongs to the shared manager, so it is changed under the lock, and the
        // guard's scope ends before the tool call needs that lock itself.
        auto guard = shared->mutex.lock();
        shared->manager.request_timeout = std::chrono::milliseconds(400);
    }
    // An EXPECT and not an ASSERT, so that the usual time-out below is restored even when this
    // check fails.
    EXPECT_EQ(call(json{{"action", "hover"}, {"file", "x.lspm"}}).content,
              "hover failed: LSP request 'textDocument/hover' timed out (server: tool-mute)");
    {
        auto guard = shared->mutex.lock();
        shared->manager.request_timeout = lsp::kLspRequestTimeout;
    }

    // The file is one that worked above, so the refusal is the one thing that can be blamed for
    // the error.
    auto refused_ctx = test::context_in(dir.path(), test::refusing());
    EXPECT_TRUE(tool.execute(json{{"action", "hover"}, {"file", path}}, refused_ctx).is_error);
}

// The positions used here point into the text written to main.cpp, so changing that text means
// counting them again.
TEST(LspToolTest, ClangdOnASmallProject) {
    if (!tolm::base::find_program("clangd", tolm::base::search_path_from_env()))
        GTEST_SKIP() << "clangd is not installed (scripts/setup installs it)";
    tolm::testing::TempDir tmp;
    const fs::path root = tmp.path() / "proj";
    fs::create_directories(root);
    // clangd reads its compiler flags from this file when there is no compilation database.
    std::ofstream(root / "compile_flags.txt") << "-std=c++17\n";
    std::ofstream(root / "util.hpp") << "int add(int a, int b);\n";
    const fs::path main = root / "main.cpp";
    std::ofstream(main) << "#include \"util.hpp\"\n"
                           "int add(int a, int b) { return a + b; }\n"
                           "struct Box { int size; };\n"
                           "int main() {\n"
                           "    return add(1, 2) + missing_symbol;\n"
                           "}\n";
    core::LspServerConfig clangd;
    clangd.name = "clangd-tool";
    clangd.command = "clangd";
    clangd.args = {"--log=error"};
    clangd.file_patterns = {"*.cpp", "*.hpp"};
    clangd.extension_to_language = {{".cpp", "cpp"}};
    auto ctx = test::context_in(root, test::allowing());
    ctx.config.lsp_servers = {clangd};
    LspTool tool;
    // The defaults suit symbols and diagnostics, which ignore the position.
    auto call = [&](const char* action, int line = 1, int column = 1) {
        return tool.execute(
            json{{"action", action}, {"file", "main.cpp"}, {"line", line}, {"column", column}}, ctx);
    };

    const auto hover = call("hover", 5, 12);
    ASSERT_FALSE(hover.is_error) << hover.content;
    EXPECT_NE(hover.content.find("add"), std::string::npos) << hover.content;
    const auto definition = call("definition", 5, 12);
    ASSERT_FALSE(definition.is_error) << definition.content;
    // The declaration in util.hpp and the definition in main.cpp are both accepted, so only the
    // directory is checked.
    EXPECT_NE(definition.content.find("proj/"), std::string::npos) << definition.content;
    const auto references = call("references", 2, 5);
    EXPECT_TRUE(references.content.starts_with("2 reference(s):\n") ||
                references.content.starts_with("3 reference(s):\n"))
        << references.content;
    const auto symbols = call("symbols");
    EXPECT_NE(symbols.content.find("Box ("), std::string::npos) << symbols.content;
    EXPECT_NE(symbols.content.find("main (function)"), std::string::npos) << symbols.content;

    // The server publishes in its own time, so this asks again until the text appears, at most 100
    // times. With the 200 ms pause in each call that is at least 20 seconds before giving up, and
    // the last text is returned for the failure message.
    auto diagnostics_until = [&](std::string_view wanted) {
        std::string text;
        for (int i = 0; i < 100 && text.find(wanted) == std::string::npos; ++i)
            text = call("diagnostics").content;
        return text;
    };
    const auto first = diagnostics_until("missing_symbol");
    EXPECT_NE(first.find("[ERROR] "), std::string::npos) << first;
    // The file changes on disk: the next call sends it again and the server's new findings come back.
    std::ofstream(main) << "#include \"util.hpp\"\n"
                           "int main() {\n"
                           "    return add(1, 2) + other_missing;\n"
                           "}\n";
    // Neither name contains the other, so leftover findings about missing_symbol cannot end this
    // loop early.
    const auto after = diagnostics_until("other_missing");
    EXPECT_NE(after.find("other_missing"), std::string::npos) << after;
    // The new findings must replace the old ones and not be added to them.
    EXPECT_EQ(after.find("missing_symbol"), std::string::npos) << after;
}

}  // namespace
}  // namespace ostrel::tools::session
