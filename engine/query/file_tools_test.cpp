// The engine's file tools on the conversation loop: a scripted Anthropic stream on loopback calls each of the
// eight tools in a temporary workspace; every result reaches the next request and the file history holds
// every change the writing tools made.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/api/anthropic_client.hpp"
#include "engine/core/file_history.hpp"
#include "engine/query/query.hpp"
#include "engine/query/query_test_support.hpp"
#include "engine/tools/tool_context.hpp"
#include "engine/tools/tool_test_support.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_home.hpp"

namespace ostrel::query {
namespace {

using nlohmann::json;
using tolm::testing::ScriptedHttpServer;
using tolm::testing::ScriptedResponse;

std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(FileToolsOnTheLoop, EachToolRunsAndItsResultAndChangesAreKept) {
    tolm::testing::TempDir home;
    tolm::testing::ScopedEnv engine_home("OSTREL_HOME", home.path().c_str());
    tolm::testing::TempDir workspace;
    const auto ws = workspace.path();
    std::ofstream(ws / "b.txt") << "beta\n";
    std::ofstream(ws / "n.ipynb")
        << R"({"cells": [{"cell_type": "code", "id": "c1", "metadata": {}, "outputs": [],
        "execution_count": null, "source": ["x"]}], "metadata": {}, "nbformat": 4, "nbformat_minor": 5})";

    struct Step {
        std::string tool;
        json input;
        std::string result;  // a piece of the result text the next request must carry
    };
    const std::vector<Step> steps = {
        {"Write", {{"file_path", "a.txt"}, {"content", "alpha\n"}}, "Created " + (ws / "a.txt").string()},
        {"Read", {{"file_path", "a.txt"}}, "1\\talpha\\n"},
        {"Edit",
         {{"file_path", "a.txt"}, {"old_string", "alpha"}, {"new_string", "ALPHA"}},
         "(1 replacement)"},
        {"BatchEdit",
         {{"edits",
           {{{"file_path", "a.txt"}, {"old_string", "ALPHA"}, {"new_string", "A"}},
            {{"file_path", "b.txt"}, {"old_string", "beta"}, {"new_string", "B"}}}}},
         "BatchEdit applied 2 edits across 2 files."},
        {"ApplyPatch",
         {{"patch",
           "*** Begin Patch\n*** Add File: c.txt\n+gamma\n*** Update File: b.txt\n-B\n+b2\n*** End Patch"}},
         "Success. Updated the following files:\\nA c.txt\\nM b.txt\\n"},
        {"Glob", {{"pattern", "*.txt"}}, (ws / "c.txt").string()},
        {"Grep", {{"pattern", "gamma"}, {"output_mode", "count"}}, (ws / "c.txt").string() + ":1"},
        {"NotebookEdit",
         {{"notebook_path", "n.ipynb"}, {"cell_id", "c1"}, {"new_source", "y = 1\n"}},
         "Replaced cell 'c1' (index 0)"},
    };
    ScriptedHttpServer server;
    std::atomic<std::size_t> n{0};
    server.on("POST", "/v1/messages", [&](const tolm::testing::RecordedRequest&) {
        const std::size_t i = n++;
        test::AnswerSpec spec;
        if (i < steps.size()) {
            spec.tool_calls = {{"tu_" + std::to_string(i), steps[i].tool, steps[i].input}};
            spec.stop_reason = "tool_use";
        } else {
            spec.text = "done";
        }
        return ScriptedResponse::text(200, test::anthropic_answer(spec), "text/event-stream");
    });

    api::ClientConfig client_config;
    client_config.api_key = "test-key";
    client_config.api_base = server.base_url();
    auto client = api::AnthropicClient::create(client_config);
    ASSERT_TRUE(client.ok());
    tools::ToolList tools = tools::all_tools();
    tools::ToolContext ctx;
    ctx.working_dir = ws;
    ctx.session_id = "files-1";
    ctx.permission_handler = std::make_shared<tools::test::ScriptedHandler>();
    ctx.file_history = std::make_shared<tools::SharedFileHistory>();
    QueryConfig config;
    config.model = "test-model";
    config.max_tokens = 1000;
    std::vector<core::Message> history{core::Message::user("work on the files")};
    auto outcome = run_query_loop(*client, history, tools, ctx, config, nullptr, std::nullopt,
                                  tolm::base::CancellationToken());
    ASSERT_TRUE(outcome.is<QueryOutcome::EndTurn>());

    ASSERT_EQ(server.request_count(), steps.size() + 1);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const std::string body = server.requests().at(i + 1).body;
        EXPECT_NE(body.find(steps[i].result), std::string::npos)
            << steps[i].tool << ": " << body.substr(body.size() > 3000 ? body.size() - 3000 : 0);
    }
    EXPECT_EQ(read_text(ws / "a.txt"), "A\n");
    EXPECT_EQ(read_text(ws / "b.txt"), "b2\n");
    EXPECT_EQ(read_text(ws / "c.txt"), "gamma\n");
    EXPECT_NE(read_text(ws / "n.ipynb").find("\"y = 1\\n\""), std::string::npos);

    std::lock_guard lock(ctx.file_history->mu);
    std::vector<std::string> recorded;
    for (const auto& e : ctx.file_history->history->entries())
        recorded.push_back(e.tool_name + " " + e.path.filename().string());
    EXPECT_EQ(recorded,
              (std::vector<std::string>{"Write a.txt", "Edit a.txt", "BatchEdit a.txt", "BatchEdit b.txt",
                                        "ApplyPatch c.txt", "ApplyPatch b.txt", "NotebookEdit n.ipynb"}));
}

}  // namespace
}  // namespace ostrel::query
