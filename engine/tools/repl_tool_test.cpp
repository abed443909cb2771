#include "engine/tools/repl_tool.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "engine/tools/tool_test_support.hpp"

namespace ostrel::tools {
namespace {

using core::PermissionDecision;
using namespace std::literals;

class ReplTest : public test::ToolFixture {
  protected:
    ToolResult repl(const ToolContext& ctx, const std::string& code,
                    std::optional<std::string> language = {}) {
        nlohmann::json input{{"code", code}};
        if (language)
            input["language"] = *language;
        return ReplTool().execute(std::move(input), ctx);
    }
    ToolResult ok(const ToolContext& ctx, const std::string& code, std::optional<std::string> language = {}) {
        auto r = repl(ctx, code, std::move(language));
        EXPECT_FALSE(r.is_error) << r.content;
        return r;
    }
};

TEST_F(ReplTest, PythonKeepsItsState) {
    auto ctx = context();
    EXPECT_EQ(
        ok(ctx, "import math\nx = 41\nif x:\n    print(x + 1)\nprint(\"tab\\there\")", "python").content,
        "42\ntab\there");
    EXPECT_EQ(ok(ctx, "print(x, math.floor(2.5))", "Python").content, "41 2");  // same session
    EXPECT_EQ(ok(ctx, "print('>>> >>> 5'); print('... x')", "python3").content, "5\nx");
    EXPECT_EQ(ok(ctx, "y = 1", "python").content, "");  // nothing printed: an empty success
    // An exception is the interpreter's business (on its discarded error stream); the session lives on.
    EXPECT_EQ(ok(ctx, "raise ValueError('no')", "python").content, "");
    EXPECT_EQ(ok(ctx, "print(y)", "python").content, "1");
    EXPECT_EQ(python_string_literal("a\"b\\c\n\0"
                                    "1\x01\u00e9"sv),
              "\"a\\\"b\\\\c\\n\\x001\\x01\u00e9\"");
}

TEST_F(ReplTest, NodeAndBash) {
    auto ctx = context();
    EXPECT_EQ(ok(ctx, "var n = 6; console.log(n * 7)", "javascript").content, "42");
    // A statement over several lines: node's continuation prompt is stripped.
    EXPECT_EQ(ok(ctx, "console.log(n + 1)\nconsole.log('two')", "javascript").content, "7\ntwo");
    EXPECT_EQ(ok(ctx, "console.log(typeof n)", "node").content,
              "undefined");                                           // "node" is a session of its own
    EXPECT_EQ(ok(ctx, "undefinedName()", "javascript").content, "");  // the error goes to standard error

    EXPECT_EQ(ok(ctx, "V=hello; cd /").content, "");
    EXPECT_EQ(ok(ctx, "echo $V; pwd").content, "hello\n/");
    EXPECT_EQ(ok(ctx, "printf abc").content, "abc");  // the marker glued to output without a line feed
    EXPECT_EQ(ok(ctx, "echo $V", "").content, "");    // the empty language is a bash of its own
}

TEST_F(ReplTest, FailuresDiscardTheSession) {
    auto ctx = context();
    ok(ctx, "KEEP=1");
    const std::size_t before = repl_session_count();
    auto r = repl(ctx, "exit");
    EXPECT_EQ(r.content, "REPL error: Interpreter exited unexpectedly.");
    EXPECT_EQ(repl_session_count(), before - 1);
    EXPECT_EQ(ok(ctx, "echo ${KEEP:-fresh}").content, "fresh");

    // Cancelling a call kills its interpreter and discards the session.
    auto call = std::async(std::launch::async, [&] { return repl(ctx, "sleep 60", "bash"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx.cancel_token.cancel();
    EXPECT_EQ(call.get().content, "Cancelled");
    EXPECT_EQ(repl_session_count(), before - 1);
}

TEST_F(ReplTest, PermissionLanguageAndRisk) {
    auto ctx = context();
    auto r = repl(ctx, "puts 1", "ruby");
    EXPECT_EQ(r.content, "Failed to start REPL session: Unsupported language: ruby");
    ASSERT_EQ(handler().requests().size(), 1u);  // asked before the language was looked at
    EXPECT_EQ(handler().requests()[0].description, "REPL (ruby): puts 1");
    EXPECT_FALSE(handler().requests()[0].path);

    const std::string long_code = "echo " + std::string(100, 'a') + "\necho b";
    ok(ctx, "echo 1\necho 2");
    EXPECT_EQ(handler().requests().back().description, "REPL (bash): echo 1 echo 2");
    ok(ctx, long_code);
    EXPECT_EQ(handler().requests().back().description, "REPL (bash): echo " + std::string(75, 'a'));

    EXPECT_EQ(repl(ctx, "rm -rf /").content,
              "Command blocked: classified as Critical risk by the bash security classifier.\nRefusing to "
              "execute REPL "
              "code: rm -rf /");
    auto refused = context(PermissionDecision::deny());
    EXPECT_EQ(repl(refused, "echo hi").content, "Permission denied: Permission denied for tool 'REPL'");
    EXPECT_TRUE(repl(refused, "").is_error);
    EXPECT_TRUE(ReplTool().execute({{"language", "bash"}}, ctx).content.starts_with("Invalid input: "));
}

}  // namespace
}  // namespace ostrel::tools
