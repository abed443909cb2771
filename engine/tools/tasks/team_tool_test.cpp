// The team tools against a temporary engine home, with no team runner installed (members answer the fixed
// text).
#include "engine/tools/tasks/team_tool.hpp"

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "engine/core/base_names.hpp"
#include "engine/tools/tasks/test_json.hpp"
#include "engine/tools/tool_context.hpp"
#include "testing/temp_home.hpp"

namespace ostrel::tools::tasks {
namespace {

// Fixture that gives each test its own engine home: home_ supplies the directory, env_ points
// OSTREL_HOME at it, and ctx_ carries the session id the tools record. The tools run in process
// through create and remove, so a test sees just the directories it made itself.
class TeamToolTest : public ::testing::Test {
  protected:
    TeamToolTest() : env_("OSTREL_HOME", home_.path().c_str()) { ctx_.session_id = "lead-session"; }

    ToolResult create(std::string_view input) { return TeamCreateTool().execute(json_of(input), ctx_); }
    ToolResult remove(std::string_view input) { return TeamDeleteTool().execute(json_of(input), ctx_); }
    std::string file(const std::string& team, const char* name) {
        return tolm::base::read_file(home_.path() / "teams" / team / name).value_or("<none>");
    }

    // Declaration order matters: env_ is initialised from home_.path(), so home_ has to be
    // constructed first, and destruction in reverse order ends env_ while the directory object
    // still exists.
    tolm::testing::TempDir home_;
    tolm::testing::ScopedEnv env_;
    ToolContext ctx_;
};

// Each replaced character yields one dash, with no trimming or merging, and a dash maps to itself,
// so sanitising twice changes nothing.
TEST(TeamNames, SanitisingKeepsLettersDigitsAndUnderscores) {
    EXPECT_EQ(sanitize_name("my team/x.2"), "my-team-x-2");
    EXPECT_EQ(sanitize_name("\u00c9quipe_7"), "\u00c9quipe_7");
    EXPECT_EQ(sanitize_name(" a "), "-a-");
    EXPECT_EQ(sanitize_name(""), "");
    EXPECT_EQ(sanitize_name(sanitize_name("a\\b-c")), sanitize_name("a\\b-c"));
    // Different names can share one directory: the space and the dash both end up as "a-b".
    EXPECT_EQ(team_dir("a b"), team_dir("a-b"));
}

TEST_F(TeamToolTest, AMemberlessTeamWritesBothFilesAndRunsNothing) {
    auto r = create(R"({"team_name":"solo","task":"t","description":"about"})");
    ASSERT_FALSE(r.is_error) << r.content;
    const std::string path = (home_.path() / "teams" / "solo" / "config.json").string();
    // Compared as exact text, so the sorted key order counts too. The path is spliced in
    // unescaped, which works as long as the temporary path holds nothing JSON would escape.
    // Without members the answer has no "parallel" or "aggregated_output" key.
    EXPECT_EQ(r.content,
              R"({"agents_spawned":0,"lead_agent_id":"team-lead@solo","results":[],"team_file_path":")" +
                  path + R"(","team_name":"solo"})");
    const auto config = file("solo", "config.json");
    // The config is checked as a prefix and a suffix around "created_at", whose value comes from
    // the clock and differs between runs.
    EXPECT_TRUE(
        config.starts_with("{\n  \"name\": \"solo\",\n  \"task\": \"t\",\n  \"description\": \"about\",\n"
                           "  \"created_at\": "))
        << config;
    EXPECT_TRUE(
        config.ends_with("\"lead_agent_id\": \"team-lead@solo\",\n  \"lead_session_id\": \"lead-session\",\n"
                         "  \"parallel\": true,\n  \"members\": []\n}"))
        << config;
    EXPECT_EQ(file("solo", "results.json"), "[]");
}

TEST_F(TeamToolTest, MembersAnswerTheFixedTextInOrderAndASecondTeamGetsASuffix) {
    const std::string fixed(kNoAgentRunner);
    // Both passes share one home, so the order is part of the test: the first pass takes the
    // directory "review", and the second finds it there and gets a suffixed name.
    for (const bool parallel : {true, false}) {
        SCOPED_TRACE(parallel);
        // The agents cover three forms: an object with an empty tool list, an array read by
        // position as name, role, tools and task, and a second "a" without tools, which shows that
        // member names may repeat.
        const std::string input =
            std::string(R"({"team_name":"review","task":"look","parallel":)") +
            (parallel ? "true" : "false") +
            R"(,"agents":[{"name":"a","tools":[]},["b","critic",["Read"],"own"],{"name":"a"}]})";
        auto r = create(input);
        ASSERT_FALSE(r.is_error) << r.content;
        const auto answer = json_of(r.content);
        const std::string team = answer.at("team_name");
        EXPECT_EQ(answer.at("agents_spawned"), 3);
        // The lead's id keeps the requested name on both passes, while the member ids checked
        // below carry the final, possibly suffixed, team name.
        EXPECT_EQ(answer.at("lead_agent_id"), "team-lead@review");
        EXPECT_EQ(answer.at("parallel"), parallel);
        // Outputs are joined in input order even when members run in parallel.
        EXPECT_EQ(answer.at("aggregated_output"),
                  "## Agent: a\n\n" + fixed + "\n\n## Agent: b\n\n" + fixed + "\n\n## Agent: a\n\n" + fixed);
        EXPECT_EQ(answer.at("results").size(), 3u);
        EXPECT_EQ(answer.at("results")[1], json_of(R"({"agent":"b","output":")" + fixed + "\"}"));
        const auto config = json_of(file(team, "config.json"));
        EXPECT_FALSE(config.contains("description"));
        EXPECT_EQ(config.at("members")[0].at("agent_id"), "agent-0@" + team);
        EXPECT_EQ(config.at("members")[0].at("role"), "assistant");
        // An empty tool list is stored as [], while an absent one leaves the key out; the two must
        // stay distinct because absent means no restriction.
        EXPECT_EQ(config.at("members")[0].at("tools"), nlohmann::json::array());
        EXPECT_FALSE(config.at("members")[2].contains("tools"));
        EXPECT_EQ(config.at("members")[1].at("role"), "critic");
        EXPECT_EQ(config.at("members")[1].at("joined_at"), config.at("created_at"));
        EXPECT_EQ(json_of(file(team, "results.json")), answer.at("results"));
        if (parallel) {
            EXPECT_EQ(team, "review");
        } else {
            // The suffix is pinned by length alone, 7 + 6 = 13 characters, since its content is
            // not fixed.
            ASSERT_EQ(team.size(), std::string("review-").size() + 6);
            EXPECT_TRUE(team.starts_with("review-"));
        }
    }
}

TEST_F(TeamToolTest, BlankNamesAndTasksAndBadInputAreRefused) {
    EXPECT_EQ(create(R"({"team_name":"  ","task":"t"})").content, "team_name is required for TeamCreate");
    EXPECT_EQ(create(R"({"team_name":"x","task":"\n"})").content, "task is required for TeamCreate");
    EXPECT_EQ(create(R"({})").content, "Invalid input: missing field `team_name`");
    EXPECT_EQ(create(R"(["x"])").content,
              "Invalid input: invalid length 1, expected struct TeamCreateInput with 5 elements");
    // An explicit null is not treated as an absent field, so the default of true does not apply
    // here.
    EXPECT_EQ(create(R"({"team_name":"x","task":"t","parallel":null})").content,
              "Invalid input: invalid type: null, expected a boolean");
    EXPECT_EQ(remove(R"({"team_name":" "})").content, "team_name is required for TeamDelete");
    EXPECT_EQ(remove(R"([])").content,
              "Invalid input: invalid length 0, expected struct TeamDeleteInput with 1 element");
    // Has to stand before the next create, which makes the directory: it shows that none of the
    // refused calls wrote anything.
    EXPECT_FALSE(fs::exists(home_.path() / "teams"));
    // The blank check does not trim the name itself, so the outer spaces survive and become
    // dashes.
    auto r = create(R"({"team_name":" x ","task":"t"})");
    EXPECT_EQ(json_of(r.content).at("team_name"), "-x-");
}

TEST_F(TeamToolTest, DeleteRemovesTheDirectoryByTheSanitisedName) {
    // Deleting a team that has no directory still counts as success, so a repeated delete is
    // harmless to the caller.
    auto r = remove(R"({"team_name":"never"})");
    EXPECT_EQ(
        r.content,
        R"({"cancelled_agents":0,"message":"Team 'never' directory not found (may have been cleaned up already). Cancelled 0 agent(s).","success":true,"team_name":"never"})");
    ASSERT_FALSE(create(R"({"team_name":"my team","task":"t"})").is_error);
    r = remove(R"({"team_name":"my team"})");
    EXPECT_EQ(
        r.content,
        R"({"cancelled_agents":0,"message":"Cleaned up team \"my team\" and cancelled 0 agent(s).","success":true,"team_name":"my team"})");
    EXPECT_FALSE(fs::exists(home_.path() / "teams" / "my-team"));

    // Puts a plain file where the team's directory would be, to reach the error branch with the
    // path and the system's message in its text.
    ASSERT_TRUE(tolm::base::write_file_atomic(home_.path() / "teams" / "plain", "x").ok());
    r = remove(R"({"team_name":"plain"})");
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.content, "Failed to remove team directory '" + (home_.path() / "teams" / "plain").string() +
                             "': Not a directory");
}

TEST_F(TeamToolTest, DeletingARegisteredTeamFiresEveryToken) {
    // The registry gets a copy of the vector, so the check on the originals below relies on copied
    // tokens sharing their cancelled state.
    std::vector<tolm::base::CancellationToken> tokens(3);
    insert_active_team("busy", tokens);
    auto r = remove(R"({"team_name":"busy"})");
    EXPECT_EQ(json_of(r.content).at("cancelled_agents"), 3);
    for (const auto& t : tokens)
        EXPECT_TRUE(t.is_cancelled());
    // The first delete took the entry out of the registry, so the second finds nothing to cancel.
    // "busy" never had a directory, which shows that cancelling does not depend on one.
    EXPECT_EQ(json_of(remove(R"({"team_name":"busy"})").content).at("cancelled_agents"), 0);
}

}  // namespace
}  // namespace ostrel::tools::tasks
