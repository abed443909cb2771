// The session tools that work on the engine home and the context alone: AskUserQuestion over a question
// channel, Brief on real files, the plan-mode declarations, GoalComplete on a real goals.sqlite, Config on
// a real settings.json, ToolSearch over the registry, and Skill over skill files on disk.
#include "engine/tools/session/session_tools.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/channel.hpp"
#include "base/fs.hpp"
#include "engine/core/base_names.hpp"
#include "engine/core/goal.hpp"
#include "engine/core/settings.hpp"
#include "engine/mcp/mcp_manager.hpp"
#include "engine/query/goal_test_support.hpp"
#include "engine/tools/session/ask_user.hpp"
#include "engine/tools/session/brief.hpp"
#include "engine/tools/session/config_tool.hpp"
#include "engine/tools/session/goal_complete.hpp"
#include "engine/tools/session/plan_mode.hpp"
#include "engine/tools/session/session_test_support.hpp"
#include "engine/tools/session/skill_tool.hpp"
#include "engine/tools/session/tool_search.hpp"
#include "testing/temp_home.hpp"

namespace ostrel::tools::session {
namespace {

using nlohmann::json;

// A temporary engine home (and user home) for every test of this file.
class SessionToolsTest : public ::testing::Test {
  protected:
    // Each call without an argument makes a new allowing handler. A test that inspects the
    // recorded requests has to pass in its own.
    ToolContext context(std::shared_ptr<test::RecordingHandler> handler = test::allowing()) const {
        return test::context_in(work.path(), std::move(handler));
    }
    // Members are initialised in declaration order, so `home` must stay above the two ScopedEnv
    // members that read its path.
    tolm::testing::TempDir home;
    tolm::testing::TempDir work;
    tolm::testing::ScopedEnv engine_home{"OSTREL_HOME", home.path().c_str()};
    tolm::testing::ScopedEnv user_home{"HOME", home.path().c_str()};
};

// ---- AskUserQuestion ----

TEST_F(SessionToolsTest, AskUserQuestionWaitsForTheOneAnswer) {
    AskUserQuestionTool tool;
    auto ctx = context();
    // Without a question channel the tool does not wait. It returns the question as text with
    // metadata, and the unknown key `extra` is ignored.
    const auto plain = tool.execute(json{{"question", "Which?"}, {"extra", 1}}, ctx);
    EXPECT_FALSE(plain.is_error);
    EXPECT_EQ(plain.content, "Question: Which?");
    EXPECT_EQ(*plain.metadata, (json{{"options", nullptr}, {"question", "Which?"}, {"type", "ask_user"}}));
    // An empty list of options stays an empty array, distinct from the null that stands for no
    // options at all.
    EXPECT_EQ((*tool.execute(json::array({"Q", json::array()}), ctx).metadata)["options"], json::array());
    EXPECT_TRUE(tool.execute(json{{"question", 3}}, ctx).content.starts_with("Invalid input: "));
    ctx.non_interactive = true;
    EXPECT_EQ(tool.execute(json{{"question", "q"}}, ctx).content,
              "Cannot ask user questions in non-interactive mode");
    ctx.non_interactive = false;

    auto channel = tolm::base::channel<UserQuestionEvent>(8);
    auto& receiver = channel.second;
    // The context gets a copy of the sender, while the receiver stays here to play the user.
    ctx.question_sender = channel.first;
    // The user waits for a question no longer than only a hang would: a tool that never asks fails the test
    // rather than keeping the user's thread, and the test program, waiting.
    static constexpr std::chrono::seconds kAsked{30};
    // Three spaces are a real answer and come back unchanged after the prefix; only the empty
    // string means the question was dismissed.
    for (const auto& [answer, expected] : std::vector<std::pair<std::string, std::string>>{
             {"   ", "The user answered:    "}, {"", "The user dismissed the question without answering."}}) {
        // The user's thread has to exist before execute is called, because execute blocks until
        // the reply arrives. The init-capture gives the thread its own copy of the answer.
        std::jthread user([&receiver, answer = answer] {
            auto event = receiver.recv(kAsked);
            ASSERT_TRUE(event);
            EXPECT_EQ(event->question, "Pick");
            EXPECT_EQ(event->options, (std::vector<std::string>{"a", "b"}));
            event->reply.send(answer);
        });
        const auto result = tool.execute(json::array({"Pick", {"a", "b"}}), ctx);
        user.join();
        EXPECT_FALSE(result.is_error);
        EXPECT_EQ(result.content, expected);
    }
    // This user takes the question and leaves without replying. Losing the reply sender must end
    // the tool's wait with an error instead of leaving it hanging.
    std::jthread dropper([&receiver] {
        auto event = receiver.recv(kAsked);
        ASSERT_TRUE(event);
        EXPECT_FALSE(event->options);
    });  // the event, its reply sender with it, goes when the thread ends
    EXPECT_EQ(tool.execute(json{{"question", "q"}}, ctx).content,
              "Question channel closed before answer received");
    dropper.join();

    // The run's cancellation ends the wait; a receiver that is gone refuses at once.
    tolm::base::CancellationToken cancel;
    ctx.cancel_token = cancel;
    std::jthread canceller([&] {
        (void)receiver.recv(kAsked);
        cancel.cancel();
    });
    EXPECT_TRUE(tool.execute(json{{"question", "q"}}, ctx).is_error);
    canceller.join();
    // A fresh token replaces the cancelled one, so that the next call fails because of the missing
    // receiver and nothing else.
    ctx.cancel_token = tolm::base::CancellationToken();
    { auto gone = std::move(receiver); }
    // The shorter message marks a question that could not be delivered; the earlier one, ending in
    // "before answer received", marks a delivered question whose reply was lost.
    EXPECT_EQ(tool.execute(json{{"question", "q"}}, ctx).content, "Question channel closed");
}

// ---- Brief ----

TEST_F(SessionToolsTest, BriefDescribesAttachmentsWithoutReadingThem) {
    BriefTool tool;
    auto ctx = context();
    // The upper-case extension checks that images are recognised regardless of case.
    std::ofstream(work.path() / "shot.PNG") << "png";
    std::ofstream(work.path() / "notes.txt") << "hello";
    std::ofstream(work.path() / "pack.tar.gz") << "x";
    // The link has no extension and points to a five-byte file, which shows below whose path and
    // whose size are reported.
    fs::create_symlink(work.path() / "notes.txt", work.path() / "link");
    fs::create_directories(work.path() / "folder");

    // The message is checked before the attachments: the file `missing` does not exist, yet only
    // the blank message is reported.
    EXPECT_EQ(tool.execute(json{{"message", " \n\t"}, {"attachments", {"missing"}}}, ctx).content,
              "Message cannot be empty.");
    const auto plain = tool.execute(json{{"message", "Done.\n"}}, ctx);
    EXPECT_FALSE(plain.is_error);
    // Trimming serves the emptiness check alone, so the trailing newline survives in the answer.
    EXPECT_EQ(plain.content, "Done.\n");
    EXPECT_EQ((*plain.metadata)["status"], "normal");
    // Without attachments the key is absent, not null or an empty array.
    EXPECT_FALSE(plain.metadata->contains("attachments"));
    const std::string sent = (*plain.metadata)["sentAt"];
    EXPECT_NE(sent.find("+00:00"), std::string::npos) << sent;

    const auto with = tool.execute(json{{"message", "See"},
                                        {"attachments", {"shot.PNG", "notes.txt", "pack.tar.gz", "link"}},
                                        {"status", "later"}},
                                   ctx);
    ASSERT_FALSE(with.is_error) << with.content;
    EXPECT_EQ((*with.metadata)["status"], "later");
    // Relative names are resolved against the working directory and keep their input order. The
    // sizes are the bytes written above: "png" gives 3, "hello" 5 and "x" 1. The link keeps its
    // own path but reports 5, the size of its target.
    EXPECT_EQ(
        (*with.metadata)["attachments"],
        (json::array({{{"is_image", true}, {"path", (work.path() / "shot.PNG").string()}, {"size", 3}},
                      {{"is_image", false}, {"path", (work.path() / "notes.txt").string()}, {"size", 5}},
                      {{"is_image", false}, {"path", (work.path() / "pack.tar.gz").string()}, {"size", 1}},
                      {{"is_image", false}, {"path", (work.path() / "link").string()}, {"size", 5}}})));

    // One bad attachment fails the whole call, and the error lists every bad one on its own line
    // in input order, not just the first.
    const auto failed = tool.execute(json{{"message", "m"}, {"attachments", {"folder", "nope.txt"}}}, ctx);
    EXPECT_TRUE(failed.is_error);
    EXPECT_FALSE(failed.metadata);
    EXPECT_EQ(failed.content,
              "Failed to resolve attachments:\nfolder: not a file\nnope.txt: No such file or directory (os "
              "error 2)");
    // An explicit null is invalid here, although leaving the key out is fine.
    EXPECT_TRUE(tool.execute(json{{"message", "m"}, {"attachments", nullptr}}, ctx).is_error);
}

// ---- plan mode ----

TEST_F(SessionToolsTest, PlanModeToolsOnlyDeclare) {
    EnterPlanModeTool enter;
    ExitPlanModeTool exit;
    const auto ctx = context();
    const auto entered = enter.execute(json::object(), ctx);
    EXPECT_EQ(entered.content, "Entered plan mode. Only read-only operations are allowed.");
    EXPECT_EQ(*entered.metadata, (json{{"reason", nullptr}, {"type", "enter_plan_mode"}}));
    const auto why = enter.execute(json{{"reason", "refactor the parser"}}, ctx);
    EXPECT_EQ(why.content, "Entered plan mode: refactor the parser");
    EXPECT_EQ((*why.metadata)["reason"], "refactor the parser");
    // An empty string counts as given text, so the prefix appears with nothing after it instead of
    // the plain answer.
    EXPECT_EQ(enter.execute(json{{"reason", ""}}, ctx).content, "Entered plan mode: ");
    // A number is read as no text: the call succeeds, and the metadata holds null rather than 5.
    const auto numeric = exit.execute(json{{"summary", 5}}, ctx);
    EXPECT_FALSE(numeric.is_error);
    EXPECT_EQ(numeric.content, "Exited plan mode. All tools are now available.");
    EXPECT_EQ(*numeric.metadata, (json{{"summary", nullptr}, {"type", "exit_plan_mode"}}));
    EXPECT_EQ(exit.execute(json{{"summary", nullptr}}, ctx).content,
              "Exited plan mode. All tools are now available.");
    // A one-element array supplies the text by position.
    EXPECT_EQ(exit.execute(json::array({"ship"}), ctx).content, "Exited plan mode. Plan summary: ship");
    EXPECT_EQ(enter.input_schema(),
              (json{{"type", "object"},
                    {"properties",
                     {{"reason", {{"type", "string"}, {"description", "Why you want to enter plan mode"}}}}},
                    {"required", json::array()}}));
}

// ---- GoalComplete ----

TEST_F(SessionToolsTest, GoalCompleteMarksTheSessionsGoal) {
    const fs::path db = home.path() / "goals.sqlite";
    // Each session gets its own goal in the same database, and the tool picks one by the context's
    // session id.
    query::test::insert_goal(db, "s-paused", "paused", 0, std::nullopt);
    query::test::insert_goal(db, "s-active", "active", 0, std::nullopt);
    GoalCompleteTool tool;
    auto ctx = context();
    ctx.session_id = "s-active";
    // Both fields are blank, so this also fixes the order of the checks: the summary is reported
    // first.
    EXPECT_EQ(tool.execute(json{{"audit_summary", "   "}, {"evidence", "  "}}, ctx).content,
              "audit_summary cannot be empty. Provide a concise description of what was completed.");
    EXPECT_EQ(tool.execute(json{{"audit_summary", "a"}, {"evidence", "\n"}}, ctx).content,
              "evidence cannot be empty. Provide test output, diffs, or command results.");
    // An absent field is a decoding error, worded differently from a field that is present but
    // blank.
    EXPECT_EQ(tool.execute(json{{"audit_summary", "a"}}, ctx).content,
              "Invalid input: missing field `evidence`");
    // None of the three refusals may have touched the goal.
    EXPECT_TRUE(core::GoalStore::open(db)->get_active_goal("s-active"));

    const auto done = tool.execute(json::array({" built it ", "tests pass\n"}), ctx);
    EXPECT_FALSE(done.is_error);
    // Blank checks do not trim the stored text. The summary keeps its outer spaces, which puts two
    // spaces after the colon, and the evidence keeps its newline.
    EXPECT_EQ(done.content, "Goal marked complete.\n\nAudit summary:  built it \n\nEvidence: tests pass\n");
    // The store is opened anew for each check, so the state is read from the database. A completed
    // goal stops being the active one but can still be fetched.
    EXPECT_FALSE(core::GoalStore::open(db)->get_active_goal("s-active"));
    EXPECT_EQ(core::GoalStore::open(db)->get_goal("s-active")->status, core::GoalStatus::Complete);

    ctx.session_id = "s-paused";
    // A paused goal can be completed as well, without being resumed first.
    EXPECT_FALSE(tool.execute(json{{"audit_summary", "a"}, {"evidence", "e"}}, ctx).is_error);
    EXPECT_EQ(core::GoalStore::open(db)->get_goal("s-paused")->status, core::GoalStatus::Complete);

    ctx.session_id = "s-none";
    const auto none = tool.execute(json{{"audit_summary", "a"}, {"evidence", "e"}}, ctx);
    EXPECT_TRUE(none.is_error);
    EXPECT_EQ(none.content,
              "Failed to mark goal complete: no goal for this session. There may be no active goal for this "
              "session.");
}

// ---- Config ----

json settings_file() {
    // Reads from disk at every call, so the checks see what was saved and not what the tool
    // answered.
    return json::parse(tolm::base::read_file(core::Settings::global_settings_path()).value());
}

// Answers every permission question of the context's store with `decision` until stopped.
class UserAtTheKeyboard {
  public:
    // The store must be in the context before any tool call, or the question would have nowhere to
    // go. The thread starts in the constructor's body, once the members it uses have been
    // initialised.
    UserAtTheKeyboard(ToolContext& ctx, core::PermissionDecision decision)
        : store_(std::make_shared<PendingPermissionStore>()) {
        ctx.pending_permissions = store_;
        thread_ = std::jthread([this, decision] {
            while (!stop_) {
                {
                    std::lock_guard lock(store_->mu);
                    if (!store_->queue.empty()) {
                        // Recorded before the reply is sent, so by the time the tool returns its
                        // question is already in the list.
                        questions_.push_back(store_->queue.front().request.description);
                        store_->queue.front().reply.send(decision);
                        store_->queue.pop_front();
                    }
                }
                // The sleep lies outside the lock's scope; sleeping with the mutex held would keep
                // the tool from queueing its question.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    // The flag has to be set before the join, because the thread's loop has no other way to end.
    ~UserAtTheKeyboard() {
        stop_ = true;
        thread_.join();
    }
    std::vector<std::string> questions() {
        // The store's mutex also guards `questions_`, which the thread appends to while holding
        // it.
        std::lock_guard lock(store_->mu);
        return questions_;
    }

  private:
    std::shared_ptr<PendingPermissionStore> store_;
    std::vector<std::string> questions_;
    // Atomic because the destructor writes it while the thread reads it without taking the lock.
    std::atomic<bool> stop_{false};
    std::jthread thread_;
};

TEST_F(SessionToolsTest, ConfigReadsAndWritesTheSettingsFile) {
    ConfigTool tool;
    auto ctx = context();
    auto call = [&](json input) { return tool.execute(std::move(input), ctx); };
    const auto path = core::Settings::global_settings_path();

    // The name is trimmed before it is compared, and `list` ignores any value passed along with
    // it.
    EXPECT_TRUE(call(json{{"setting", " list "}, {"value", 1}})
                    .content.starts_with(
                        "Supported settings:\n  model \u2014 LLM model to use (e.g. 'claude-opus-4-6')\n"));
    EXPECT_TRUE(call(json{{"setting", "help"}})
                    .content.ends_with(
                        "\n  auto_compact \u2014 Auto-compact conversation when context fills (true/false)"));
    // Names are case-sensitive, for the listing keyword as well as for real settings such as
    // `Model` below.
    EXPECT_EQ(call(json{{"setting", "LIST"}}).content,
              "Unknown setting 'LIST'. Use setting='list' to see all supported settings.");
    EXPECT_EQ(call(json{{"setting", "max_tokens"}}).content, "max_tokens = 32000");
    EXPECT_TRUE(call(json{{"setting", "effort"}}).content.starts_with("effort = unset (no thinking-budget"));
    // A null value means read, just like a missing one.
    EXPECT_EQ(call(json{{"setting", "verbose"}, {"value", nullptr}}).content, "verbose = false");
    // Values are not converted between types: the string "true" is refused for a boolean.
    EXPECT_EQ(call(json{{"setting", "verbose"}, {"value", "true"}}).content,
              "'verbose' must be true or false");
    // Each value fails for its own reason: 0 and -2 are not positive, 4096.5 is not whole, "4096"
    // is a string, and 5000000000 is beyond 4294967295, the largest unsigned 32-bit value.
    for (const json& bad : {json(0), json(4096.5), json(5000000000u), json("4096"), json(-2)})
        EXPECT_EQ(call(json{{"setting", "max_tokens"}, {"value", bad}}).content,
                  "'max_tokens' must be a positive integer");
    EXPECT_EQ(call(json{{"setting", "Model"}, {"value", "x"}}).content,
              "Unknown setting 'Model'. Use setting='list' to see all supported settings.");
    EXPECT_FALSE(fs::exists(path));  // nothing was written so far

    // The first write makes the file from the defaults plus the change.
    EXPECT_EQ(call(json{{"setting", "max_tokens"}, {"value", 4096}}).content, "max_tokens = 4096");
    EXPECT_EQ(settings_file()["config"]["max_tokens"], 4096);
    // The answer echoes the value as typed, but the setting is stored under its standard name:
    // "Normal" reads back as "medium" just below.
    EXPECT_EQ(call(json::array({"effort", "Normal"})).content,
              "effort = \"Normal\" (applies to new sessions)");
    EXPECT_EQ(call(json{{"setting", "effort"}}).content, "effort = \"medium\"");
    EXPECT_EQ(
        call(json{{"setting", "effort"}, {"value", "huge"}}).content,
        "Unknown effort level 'huge'. Use: none | minimal | low | medium | high | xhigh | max | ultracode");
    EXPECT_EQ(call(json{{"setting", "provider"}, {"value", "openai"}}).content,
              "provider = \"openai\" (applies to new sessions)");
    EXPECT_TRUE(call(json{{"setting", "provider"}, {"value", "nowhere"}})
                    .content.starts_with("Unknown provider 'nowhere'."));
    // The model name is not checked against anything here; even an empty one is accepted.
    EXPECT_EQ(call(json{{"setting", "model"}, {"value", ""}}).content, "model = \"\"");
    // Nobody is there to answer questions in this test, so switching to plan mode has to work
    // without asking the user.
    EXPECT_EQ(call(json{{"setting", "permission_mode"}, {"value", "plan"}}).content,
              "permission_mode = \"plan\"");
    EXPECT_EQ(call(json{{"setting", "permission_mode"}, {"value", "careful"}}).content,
              "Unknown permission_mode 'careful'. Use: default | accept_edits | bypass_permissions | plan");

    // Two changes in one batch both stay.
    std::jthread first([&] {
        EXPECT_FALSE(tool.execute(json{{"setting", "verbose"}, {"value", true}}, ctx).is_error);
    });
    std::jthread second([&] {
        EXPECT_FALSE(tool.execute(json{{"setting", "auto_compact"}, {"value", false}}, ctx).is_error);
    });
    first.join();
    second.join();
    // If both calls loaded the file before either one saved, the later save would restore the old
    // value of the other key. Finding both changes requires each load, change and save to run as
    // one unit.
    EXPECT_EQ(settings_file()["config"]["verbose"], true);
    EXPECT_EQ(settings_file()["config"]["auto_compact"], false);
}

TEST_F(SessionToolsTest, ConfigAsksTheUserBeforeLooseningPermissions) {
    ConfigTool tool;
    // A handler that allows everything does not approve a looser mode: the user does.
    auto ctx = context(test::allowing());
    {
        UserAtTheKeyboard user(ctx, core::PermissionDecision::allow());
        // Three spellings are in play: the answer and the question repeat the input acceptEdits,
        // reading the setting back gives accept_edits, and the file stores acceptEdits.
        EXPECT_EQ(tool.execute(json{{"setting", "permission_mode"}, {"value", "acceptEdits"}}, ctx).content,
                  "permission_mode = \"acceptEdits\"");
        EXPECT_EQ(user.questions(), (std::vector<std::string>{"Set permission_mode to acceptEdits"}));
    }
    EXPECT_EQ(tool.execute(json{{"setting", "permission_mode"}}, ctx).content,
              "permission_mode = \"accept_edits\"");
    EXPECT_EQ(settings_file()["config"]["permission_mode"], "acceptEdits");
    {
        // A new user replaces the store in the context, and this one refuses. The handler in the
        // context still allows everything, so the error can only come from the user's answer.
        UserAtTheKeyboard user(ctx, core::PermissionDecision::deny());
        EXPECT_TRUE(tool.execute(json{{"setting", "permission_mode"}, {"value", "bypass_permissions"}}, ctx)
                        .is_error);
    }
    // The context still holds the last user's store, but its thread has ended. In non-interactive
    // mode the call must be refused rather than wait for an answer nobody will give.
    ctx.non_interactive = true;
    EXPECT_TRUE(
        tool.execute(json{{"setting", "permission_mode"}, {"value", "bypassPermissions"}}, ctx).is_error);
    // Neither the user's refusal nor the non-interactive one changed the saved mode.
    EXPECT_EQ(settings_file()["config"]["permission_mode"], "acceptEdits");

    // A malformed file is reported first, for known and unknown names alike, and stays as it was.
    std::ofstream(core::Settings::global_settings_path()) << "{ not json";
    for (const auto& name : {"verbose", "nonsense"}) {
        const auto result = tool.execute(json{{"setting", name}, {"value", true}}, ctx);
        EXPECT_TRUE(result.content.starts_with("Failed to load settings: Failed to parse settings file "))
            << result.content;
    }
    EXPECT_EQ(tolm::base::read_file(core::Settings::global_settings_path()).value(), "{ not json");
}

// ---- ToolSearch ----

TEST_F(SessionToolsTest, ToolSearchFindsToolsByWordsAndNames) {
    install_session_tools();
    ToolSearchTool tool;
    auto ctx = context();
    mcp::ManagerState state;
    // The entries cover the special cases: a plain tool, two tools that match equally but whose
    // servers differ in letter case, and one that shares its name with a built-in tool.
    state.tool_entries = {
        {"docs", "fetch", "mcp__docs__fetch", "Fetch items.", json::object()},
        {"a", "t", "mcp__a__zzqtool", "zzq one", json::object()},
        {"B", "t", "mcp__B__zzqtool", "zzq two", json::object()},
        {"x", "Sleep", "Sleep", "An MCP tool named like a built-in one.", json::object()},
    };
    ctx.mcp_manager = std::make_shared<mcp::McpManager>(std::move(state));
    auto call = [&](json input) { return tool.execute(std::move(input), ctx).content; };

    // After `select:` the tool name is matched without regard to case.
    EXPECT_TRUE(call(json{{"query", "select:sleep"}}).starts_with("Sleep: Wait for a specified duration"));
    const auto partly = call(json{{"query", "select:Sleep, NoSuchTool"}});
    EXPECT_TRUE(partly.starts_with("Sleep: ") && partly.ends_with("\n\nNot found: NoSuchTool")) << partly;
    // The two newlines are the blank line before "Not found", so Sleep takes a single line
    // although the catalogue holds two entries of that name.
    EXPECT_EQ(std::count(partly.begin(), partly.end(), '\n'), 2);
    EXPECT_EQ(call(json{{"query", "select:NoSuchTool,Other"}}),
              "No matching tools found for: NoSuchTool, Other");
    EXPECT_EQ(call(json{{"query", "select:"}}), "No matching tools found for: ");
    // MCP tools show their server in brackets, and the description loses its final full stop.
    EXPECT_EQ(call(json{{"query", "select:mcp__docs__fetch"}}), "mcp__docs__fetch: [docs] Fetch items");
    // The prefix itself is case-sensitive: `Select:` makes the whole text an ordinary keyword
    // search.
    EXPECT_TRUE(call(json{{"query", "Select:Sleep"}}).starts_with("Tools matching 'Select:Sleep'"));

    // Computed from the same sources the tool uses, so registering another built-in tool does not
    // break the expected messages.
    const auto size = build_catalog(all_tools(), ctx.mcp_manager->all_tool_definitions()).size();
    // Single letters and punctuation yield no search words, so "a b c" is treated exactly like an
    // empty query.
    for (const auto* empty : {"", "   ", "a", "?!", "a b c"})
        EXPECT_EQ(call(json{{"query", empty}}),
                  "Empty query. Provide keywords or a task description, or use 'select:ToolName'. " +
                      std::to_string(size) + " tools available.");
    EXPECT_EQ(call(json{{"query", "qqqqxyz"}}),
              "No tools matched 'qqqqxyz'. Try broader keywords or use "
              "'select:ToolName'. " +
                  std::to_string(size) + " tools are available.");
    // The query is trimmed in the heading, and a limit of 0 still shows one result. Both zzq tools
    // score alike, so the name decides: 'B' is byte 66 and 'a' is 97, which puts mcp__B__zzqtool
    // first.
    EXPECT_EQ(
        call(json{{"query", " zzq "}, {"max_results", 0}}),
        "Tools matching 'zzq' (use one of these for the task):\n\nmcp__B__zzqtool: [B] zzq two\n\n1 of " +
            std::to_string(size) + " tools shown.");
    const auto many = call(json{{"query", "the tool"}, {"max_results", 100}});
    const auto lines = std::count(many.begin(), many.end(), '\n');
    // A limit of 100 is cut to 20. The heading and its blank line take 2 newlines, 20 results have
    // 19 between them and the closing count follows 2 more, which makes 23 at most.
    EXPECT_LE(lines, 20 + 4);
    // The limit must be a non-negative integer; 5.0 is refused even though it is whole.
    EXPECT_TRUE(call(json{{"query", "x"}, {"max_results", 5.0}}).starts_with("Invalid input: "));
    EXPECT_TRUE(call(json{{"query", "x"}, {"max_results", -1}}).starts_with("Invalid input: "));

    // The catalogue: one Agent entry, MCP tools by the name the model calls, twins kept.
    const auto catalog = build_catalog(all_tools(), ctx.mcp_manager->all_tool_definitions());
    EXPECT_EQ(std::count_if(catalog.begin(), catalog.end(), [](const auto& e) { return e.name == "Agent"; }),
              1);
    EXPECT_EQ(std::count_if(catalog.begin(), catalog.end(), [](const auto& e) { return e.name == "Sleep"; }),
              2);
    EXPECT_TRUE(std::is_sorted(catalog.begin(), catalog.end(),
                               [](const auto& a, const auto& b) { return a.name < b.name; }));
}

TEST(ToolSearchScoring, OneLineAndScores) {
    EXPECT_EQ(one_line("Reads a file. Supports ranges."), "Reads a file");
    // A full stop ends the line's text only at the end of a sentence; the one inside 1.2 does not.
    EXPECT_EQ(one_line("Version 1.2 of the tool"), "Version 1.2 of the tool");
    // Runs of whitespace, line breaks included, become one space, and trailing full stops are
    // removed.
    EXPECT_EQ(one_line("  spread \n out\t text.. "), "spread out text");
    const std::string long_text(300, 'x');
    // Long text is cut to 160 characters in all: 157 kept and 3 for the dots.
    EXPECT_EQ(one_line(long_text), std::string(157, 'x') + "...");
    static constexpr std::string_view kWords[] = {"alpha", "alphabet"};
    const CatalogEntry foo{"Foo", "Reads alpha data", kWords};
    EXPECT_EQ(score_entry(foo, {"alpha"}), 16u);
    // Matching does not work from the longer word to the shorter: "alphabetical" contains both
    // keywords yet scores nothing.
    EXPECT_EQ(score_entry(foo, {"alphabetical"}), 0u);
    EXPECT_EQ(score_entry(foo, {"foo", "foo"}), 50u);
    EXPECT_EQ(keywords_for("WebFetch").size(), 6u);
    // The keyword table is looked up by the exact tool name, case included.
    EXPECT_TRUE(keywords_for("webfetch").empty());
}

// ---- Skill ----

TEST_F(SessionToolsTest, SkillLoadsFilesWithPermissionAndBuiltInsWithout) {
    const fs::path dir = work.path() / ".ostrel" / "skills" / "review";
    fs::create_directories(dir);
    // The placeholder appears twice, so replacing only its first occurrence would fail the
    // comparison below.
    std::ofstream(dir / "SKILL.md")
        << "---\nname: review\ndescription: Review a change.\n---\nCheck $ARGUMENTS "
           "and then $ARGUMENTS again.\n";
    const fs::path blank = work.path() / ".ostrel" / "skills" / "blank";
    fs::create_directories(blank);
    // Behind the header there is only whitespace, which makes this skill exist and yet expand to
    // nothing.
    std::ofstream(blank / "SKILL.md") << "---\nname: blank\ndescription: Nothing.\n---\n   \n\n";
    SkillTool tool;
    auto handler = test::allowing();
    auto ctx = context(handler);

    const auto listed = tool.execute(json{{"skill", "list"}}, ctx);
    EXPECT_FALSE(listed.is_error);
    EXPECT_TRUE(listed.content.starts_with("Available skills (")) << listed.content;
    EXPECT_NE(listed.content.find("\n  review \u2014 Review a change."), std::string::npos) << listed.content;
    EXPECT_NE(listed.content.find(" [bundled]"), std::string::npos);
    // Listing the skills asks for no permission; only loading a skill file does.
    EXPECT_TRUE(handler->asked().empty());

    const std::string framed = "<skill_content name=\"review\" base_dir=\"" + dir.string() +
                               "\">\nCheck src/main.c and then src/main.c again.\n\nRelative paths in this "
                               "skill (for example scripts/ or "
                               "references/) are relative to the base directory " +
                               dir.string() +
                               "; use absolute paths built from it in tool calls.\n</skill_content>";
    // Leading slashes and trailing .md endings are stripped repeatedly, so "//review.md.md" also
    // comes down to "review".
    for (const auto* name : {"/review", "review.md", "//review.md.md"})
        EXPECT_EQ(tool.execute(json{{"skill", name}, {"args", "src/main.c"}}, ctx).content, framed) << name;
    EXPECT_EQ(handler->asked().back().description, "Load skill review");
    // The permission request names the exact file to be loaded, not just the skill.
    EXPECT_EQ(handler->asked().back().path, (dir / "SKILL.md").string());
    // Without arguments the placeholder becomes empty text, which leaves the spaces on both of its
    // sides next to each other.
    EXPECT_NE(tool.execute(json{{"skill", "review"}}, ctx).content.find("Check  and then  again."),
              std::string::npos);
    EXPECT_EQ(tool.execute(json{{"skill", "Review"}}, ctx).content,
              "Skill 'Review' not found. Use skill=\"list\" to see available skills.");
    // Unlike Config's setting name, the skill name is not trimmed, so " list" is looked up as a
    // skill.
    EXPECT_EQ(tool.execute(json{{"skill", " list"}}, ctx).content,
              "Skill ' list' not found. Use skill=\"list\" to see available skills.");
    EXPECT_EQ(tool.execute(json{{"skill", "blank"}}, ctx).content,
              "Skill 'blank' expanded to empty content.");

    const auto builtin = tool.execute(json{{"skill", "diagnose"}}, ctx);
    EXPECT_FALSE(builtin.is_error);
    // The built-in skill answers to "diagnose" but is framed under the name "debug", and it has no
    // base_dir because it does not come from a directory.
    EXPECT_TRUE(builtin.content.starts_with("<skill_content name=\"debug\">\n")) << builtin.content;
    EXPECT_TRUE(builtin.content.ends_with("\n</skill_content>"));

    auto refused = context(test::refusing());
    const auto denied = tool.execute(json{{"skill", "review"}}, refused);
    EXPECT_TRUE(denied.is_error);
    // A refusal must not let any of the skill's text through in the error.
    EXPECT_EQ(denied.content.find("Check"), std::string::npos);
    EXPECT_TRUE(tool.execute(json::array({"a", "b", "c"}), ctx).content.starts_with("Invalid input: "));
}

}  // namespace
}  // namespace ostrel::tools::session
