/*
 * Runs the tool in its recording mode, so no desktop program is started, and reads back what was
 * written. Most tests call run() with a temporary folder; the last one starts the built program
 * and passes the folder through the environment. The URI conversion is checked as a plain
 * function.
 */
#include "platform/open/open_tool.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/paths.hpp"
#include "base/process.hpp"
#include "testing/build_tree.hpp"
#include "testing/temp_home.hpp"

namespace tolm::open_tool {
namespace {

std::vector<nlohmann::json> records(const std::filesystem::path& dir) {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir / "open.jsonl");
    for (std::string line; std::getline(in, line);)
        out.push_back(nlohmann::json::parse(line));
    return out;
}

TEST(OpenTool, RecordsEachRunAndRefusesBadArguments) {
    testing::TempDir dir;
    EXPECT_EQ(run({"-R", "/tmp/a b.log"}, dir.path()).exit_code, 0);
    EXPECT_EQ(run({"https://example.com/?q=1;rm -rf /"}, dir.path()).exit_code, 0);
    // No argument, a reveal without a path, an empty path, two plain targets, and one argument too
    // many.
    const struct {
        std::vector<std::string> args;
    } bad[] = {{{}}, {{"-R"}}, {{"-R", ""}}, {{"a", "b"}}, {{"-R", "a", "b"}}};
    for (const auto& b : bad)
        EXPECT_EQ(run(b.args, dir.path()).exit_code, 1);
    const auto seen = records(dir.path());
    // The five refused calls must leave no line, so only the two good ones are found.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["args"], nlohmann::json({"-R", "/tmp/a b.log"}));
    EXPECT_EQ(seen[1]["args"], nlohmann::json({"https://example.com/?q=1;rm -rf /"}));
}

TEST(OpenTool, StagedFailureGivesItsStatusAndMessage) {
    testing::TempDir dir;
    // The temporary stream closes at the end of this statement, so the file is complete before
    // run() reads it.
    std::ofstream(dir.path() / "open.json") << R"({"fail": {"message": "no file manager", "exit_code": 3}})";
    const auto outcome = run({"-R", "/x"}, dir.path());
    EXPECT_EQ(outcome.exit_code, 3);
    EXPECT_EQ(outcome.error, "no file manager");
}

TEST(OpenTool, FileUriEscapesEverythingButPlainPathCharacters) {
    EXPECT_EQ(file_uri("/home/u/.tolm/logs/app-2026-01-10.log"),
              "file:///home/u/.tolm/logs/app-2026-01-10.log");
    // Each of the two Chinese characters is three UTF-8 bytes and so gives three escapes. An
    // unescaped "#" would start a fragment and cut the path short.
    EXPECT_EQ(file_uri("/tmp/a b/日志#1"), "file:///tmp/a%20b/%E6%97%A5%E5%BF%97%231");
}

TEST(OpenTool, ProgramRecordsThroughItsStateDirectory) {
    testing::TempDir dir;
    testing::ScopedEnv env(kStateDirVar, dir.path().c_str());
    const auto program = testing::build_dir() / "platform/open/open";
    auto ran = base::run(program.string(), {"-R", "/tmp/x"});
    ASSERT_TRUE(ran);
    EXPECT_TRUE(ran->status.success());
    // Leaves out exit_code, so the status checked below is the default of 1.
    std::ofstream(dir.path() / "open.json") << R"({"fail": {"message": "boom"}})";
    ran = base::run(program.string(), {"https://example.com/"});
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->status.text(), "exit status: 1");
    EXPECT_EQ(ran->stderr_bytes, "boom\n");
    // The failed second run is recorded as well.
    EXPECT_EQ(records(dir.path()).size(), 2u);
}

}  // namespace
}  // namespace tolm::open_tool
