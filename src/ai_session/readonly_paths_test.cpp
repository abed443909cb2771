#include "src/ai_session/readonly_paths.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "engine/tools/glob_tool.hpp"
#include "engine/tools/tool_context.hpp"
#include "src/ai_session/session_tools.hpp"
#include "testing/temp_home.hpp"

namespace tolm::ai_session::readonly_paths {
namespace {

using Json = nlohmann::json;

// A data directory with released prompts, logs, a sibling "logs2" and a secret outside the roots.
class ReadOnlyPaths : public ::testing::Test {
  protected:
    ReadOnlyPaths() {
        fs::create_directories(data() / "prompts" / "zh");
        fs::create_directories(data() / "logs");
        fs::create_directories(data() / "logs2");
        fs::create_directories(dir.path() / "work");
        std::ofstream(data() / "prompts" / "zh" / "product.md") << "# 产品";
        std::ofstream(data() / "logs" / "tolm.log") << "log";
        std::ofstream(dir.path() / "secret.txt") << "no";
        fs::create_symlink(dir.path() / "secret.txt", data() / "prompts" / "zh" / "link.md");
        roots = readable_roots(data(), "zh", {data() / "logs", data() / "logs"});
    }
    fs::path data() const { return dir.path() / "data"; }
    std::string refused(const PathGate& gate, Json input) {
        auto r = gate.check(input, work());
        return r ? std::string() : r.error();
    }
    fs::path work() const { return dir.path() / "work"; }

    testing::TempDir dir;
    ReadableRoots roots;
};

TEST_F(ReadOnlyPaths, RootsAreReleasedOverrideAndLogsOnce) {
    ASSERT_EQ(roots.roots.size(), 3u);
    EXPECT_EQ(roots.roots[1], data() / "prompts" / "override" / "zh");
    EXPECT_EQ(roots.released_dir, data() / "prompts" / "zh");
}

TEST_F(ReadOnlyPaths, ReadIsKeptInsideTheRoots) {
    auto read = PathGate::read(roots);
    std::string released = (data() / "prompts" / "zh").string();
    EXPECT_EQ(refused(read, {{"file_path", released + "/product.md"}}), "");
    EXPECT_EQ(refused(read, {{"file_path", (data() / "logs" / "tolm.log").string()}}), "");
    EXPECT_EQ(refused(read, {{"file_path", released + "/not-yet.md"}}), "");  // the inner tool reports it
    EXPECT_EQ(refused(read, Json::object()), "");  // missing argument: the inner tool says so

    std::string climbing = released + "/../../../secret.txt";
    EXPECT_EQ(refused(read, {{"file_path", climbing}}), rejection(roots.roots, climbing));
    EXPECT_NE(refused(read, {{"file_path", released + "/link.md"}}), "");
    EXPECT_NE(refused(read, {{"file_path", (data() / "logs2" / "x").string()}}), "");
    EXPECT_NE(refused(read, {{"file_path", "/etc/passwd"}}), "");
    // A relative path is resolved against the working directory, not the prompt directory.
    EXPECT_NE(refused(read, {{"file_path", "product.md"}}), "");
    EXPECT_EQ(refused(read, {{"file_path", "../data/prompts/zh/product.md"}}), "");
    EXPECT_EQ(refused(read, {{"file_path", released}}),
              "Read 只接受文件路径；" + released + " 是目录，列出目录请用 Glob");
    EXPECT_EQ(refused(read, Json::array()), "path_not_allowed: 入参必须是 JSON 对象");
}

TEST_F(ReadOnlyPaths, GlobGetsTheDefaultDirectoryAndItsPatternIsChecked) {
    auto glob = PathGate::glob(roots);
    auto r = glob.check(Json{{"pattern", "*.md"}}, work());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)["path"], roots.released_dir.string());
    EXPECT_NE(refused(glob, {{"pattern", "/etc/*"}}), "");
    EXPECT_EQ(refused(glob, {{"pattern", "../*"}}), rejection(roots.roots, "../*"));
    EXPECT_EQ(refused(glob, {{"pattern", "**/*.md"}, {"path", (data() / "logs").string()}}), "");

    auto grep = PathGate::grep(roots);
    EXPECT_EQ(refused(grep, {{"pattern", "../.."}}), "");  // a regular expression, not a path
    EXPECT_NE(refused(grep, {{"pattern", "x"}, {"path", "/etc"}}), "");
}

// Glob reads a backslash as a separator, and so does the gate: a pattern climbing with backslashes out of the
// readable roots is refused like one written with slashes, and the real Glob behind its gate, working in the
// sessions directory as the assistant does, lists none of the names there.
TEST_F(ReadOnlyPaths, GlobPatternsWithBackslashesAreJudgedAsGlobReadsThem) {
    const fs::path sessions = dir.path() / "sessions";
    fs::create_directories(sessions);
    std::ofstream(sessions / "s_secret.jsonl") << "{}";
    auto glob = PathGate::glob(roots);
    const struct {
        std::string pattern;
        bool allowed;
    } cases[] = {
        {"..\\..\\..\\sessions\\*", false},
        {"..\\*", false},
        {"sub\\..\\..\\*", false},
        {"..\\/sessions/*", false},
        {"\\etc\\*", false},
        {"..\\..\\zh\\*.md", false},
        {"sub\\*.md", true},
        {"**\\*.md", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refused(glob, {{"pattern", c.pattern}}).empty(), c.allowed) << c.pattern;

    const auto tool = wrap_file_tool(std::make_unique<ostrel::tools::GlobTool>(), roots);
    ostrel::tools::ToolContext ctx;
    ctx.working_dir = sessions;
    ctx.permission_handler = std::make_shared<OrvenPermissionHandler>(roots.roots);
    const auto listed = tool->execute({{"pattern", "..\\..\\..\\sessions\\*"}}, ctx);
    EXPECT_TRUE(listed.is_error);
    EXPECT_TRUE(listed.content.starts_with("path_not_allowed: ")) << listed.content;
    EXPECT_EQ(listed.content.find("s_secret"), std::string::npos) << listed.content;
    const auto inside = tool->execute({{"pattern", "product*"}}, ctx);
    EXPECT_EQ(inside.content, (roots.released_dir / "product.md").string() + "\n");
}

TEST_F(ReadOnlyPaths, SchemaDescriptionsTellTheLimits) {
    Json schema{{"type", "object"}, {"properties", {{"file_path", {{"type", "string"}}}}}};
    auto out = PathGate::read(roots).input_schema(schema);
    EXPECT_EQ(out["properties"]["file_path"]["description"],
              "Absolute path. Only the app's prompts and logs directories are readable.");
    EXPECT_EQ(PathGate::glob(roots).input_schema(schema), schema);  // no "path" property: unchanged
}

TEST(ReadOnlyPathHelpers, NormalizeAndTheLexicalFallBack) {
    EXPECT_EQ(normalize("/a/./b/../c"), fs::path("/a/c"));
    EXPECT_EQ(normalize("/.."), fs::path("/.."));
    EXPECT_EQ(normalize("../x"), fs::path("../x"));
    EXPECT_EQ(canonical_or_lexical("/nonexistent-root-xyz/a/../b"), fs::path("/nonexistent-root-xyz/b"));
}

}  // namespace
}  // namespace tolm::ai_session::readonly_paths
