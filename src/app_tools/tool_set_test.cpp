#include "src/app_tools/tool_set.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/log.hpp"
#include "engine/tools/session/ask_user.hpp"
#include "engine/tools/tool_context.hpp"
#include "src/app_tools/ask_user_guard.hpp"
#include "src/app_tools/description.hpp"
#include "src/app_tools/policy.hpp"
#include "src/app_tools/tool_result.hpp"
#include "src/app_tools/turn_guard.hpp"
#include "src/services/not_built_services.hpp"

namespace tolm::app_tools {
namespace {

using nlohmann::json;
using ostrel::tools::ToolContext;

// Gives a context with a session and a turn number. The tool-use id is left to for_call, which the
// tests add where an outcome has to be found again under that id.
ToolContext context(std::string session, std::uint64_t turn = 1) {
    ToolContext ctx;
    ctx.session_id = std::move(session);
    ctx.turn_counter->store(turn);
    return ctx;
}

TEST(ToolSet, ThirtyFourToolsInOrderWithTheirTextsAndEnglishOnlyForExactlyEn) {
    auto tools = vpn_tools(nullptr);
    ASSERT_EQ(tools.size(), kAppToolCount);
    // Samples from the start, middle and end pin the order: an entry added or moved in the table
    // shifts the later indices and fails here.
    EXPECT_EQ(tools.front()->name(), "RuntimeStatus");
    EXPECT_EQ(tools[15]->name(), "HttpCheck");
    EXPECT_EQ(tools[29]->name(), "NodeRotateCredentials");
    EXPECT_EQ(tools.back()->name(), "AskUserQuestion");
    EXPECT_EQ(tools.back()->description(), ask_user::kDescriptionZh);
    EXPECT_EQ(tools[2]->description(), "列出已安装和可安装的后台组件版本。");
    EXPECT_EQ(tools[12]->permission_level(), ostrel::tools::PermissionLevel::Execute);
    EXPECT_TRUE(tools[12]->self_gates());  // VpnConnect asks for itself

    // Near misses of "en": another language, upper case, a leading space and a word. Each must
    // leave the Chinese text alone. localize changes the list it is given, so each tag gets a new
    // one.
    for (const char* tag : {"zh", "EN", " en", "system"}) {
        auto same = vpn_tools(nullptr);
        description::localize(same, tag);
        EXPECT_EQ(same[2]->description(), "列出已安装和可安装的后台组件版本。") << tag;
    }

    // The capture has to exist before localize runs, or a logged complaint about a missing English
    // text would go unseen and the check below would pass for nothing.
    base::log::ScopedCapture capture;
    auto english = vpn_tools(nullptr);
    description::localize(english, "en");
    EXPECT_FALSE(capture.contains("没有英文描述"));
    // `tools` was never localized and serves as the reference at the same index: name, input
    // schema and level must match it, and only the description may differ.
    for (std::size_t i = 0; i < english.size(); ++i) {
        const auto expected = description::description_en(tools[i]->name());
        // ASSERT rather than EXPECT, because the next line dereferences the optional.
        ASSERT_TRUE(expected) << tools[i]->name();
        EXPECT_EQ(english[i]->description(), *expected);
        const auto def = english[i]->to_definition();
        EXPECT_EQ(def.name, tools[i]->name());
        EXPECT_EQ(def.description, *expected);
        EXPECT_EQ(def.input_schema, tools[i]->input_schema());
        EXPECT_EQ(english[i]->permission_level(), tools[i]->permission_level());
    }
    EXPECT_EQ(
        english[1]->description(),
        "Read the last few redacted log lines of the background component. Use it to diagnose connection "
        "failures.");
    EXPECT_EQ(
        english[13]->description(),
        "Disconnect and restore the system proxy settings. When already disconnected it is an idempotent "
        "success.\nSay \"disconnected, back to a direct connection\".");
    // No English text exists for a name outside the set, and the lookup is case-sensitive:
    // "RuntimeStatus" has one, "runtimestatus" has none.
    EXPECT_FALSE(description::description_en("Read"));
    EXPECT_FALSE(description::description_en("runtimestatus"));
}

TEST(ToolSet, AToolWhoseAreaIsNotBuiltAnswersNotBuiltThroughTheEnvelope) {
    auto tools = vpn_tools(nullptr);
    // for_call supplies the id under which the outcome is looked up further down, so it must be
    // the same string in both places.
    auto ctx = context("pending").for_call("toolu_pending");
    const auto result = tools[0]->execute(json::object(), ctx);
    EXPECT_TRUE(result.is_error);
    ASSERT_TRUE(result.metadata);
    EXPECT_EQ((*result.metadata)["orven"]["error"]["details"]["reason"], "not_built");
    // The call leaves two traces, and both are checked: the error result returned to the engine
    // and the outcome parked under the tool-use id.
    const auto parked = envelope::take_outcome_for_call("toolu_pending");
    ASSERT_TRUE(parked);
    EXPECT_FALSE(parked->ok);
    // The stand-in of a tool that changes something did not change anything either.
    ASSERT_EQ(tools[29]->name(), "NodeRotateCredentials");
    (void)tools[29]->execute(json::object(), context("pending").for_call("toolu_pending_write"));
    const auto write = envelope::take_outcome_for_call("toolu_pending_write");
    ASSERT_TRUE(write);
    EXPECT_EQ(write->display.changed, display::Changed::None);
}

// A tool of the set built by its area: it takes its declaration from the table.
class InstalledTool final : public AppTool {
  public:
    explicit InstalledTool(std::shared_ptr<services::VpnToolServices> services)
        : AppTool("ServerOptions"), services_(std::move(services)) {}
    nlohmann::json input_schema() const override { return empty_input_schema(); }
    ostrel::tools::ToolResult execute(nlohmann::json, const ostrel::tools::ToolContext& ctx) const override {
        const auto answer = services_->my_servers();
        // A service error is also reported as a success whose content is the error's text. That
        // lets the test read from the content alone which service object answered.
        return finish(ctx, name(), envelope::ToolOutcome::success(answer ? "ok" : answer.error().display()));
    }

  private:
    std::shared_ptr<services::VpnToolServices> services_;
};

TEST(ToolSet, AnInstalledToolReplacesItsStandInAndGetsAServiceObjectAlways) {
    // Both refusals come before the valid installation, so neither can be hidden by a factory
    // already in place: first a name without a description, then an empty factory under a good
    // name.
    EXPECT_FALSE(
        install_app_tool("NoSuchTool", [](const auto& s) { return std::make_unique<InstalledTool>(s); }));
    EXPECT_FALSE(install_app_tool("ServerOptions", nullptr));
    // The factory outlives the test (the set keeps it), so what it records is shared with it.
    auto given_by_set = std::make_shared<std::vector<const services::VpnToolServices*>>();
    const auto& given = *given_by_set;
    // The factory records the service pointer each time it runs, so the length of the list counts
    // how often the set built this tool.
    ASSERT_TRUE(install_app_tool("ServerOptions", [given_by_set](const auto& s) {
        given_by_set->push_back(s.get());
        return std::make_unique<InstalledTool>(s);
    }));
    auto services = std::make_shared<services::NotBuiltServices>();
    const auto tools = vpn_tools(services);
    ASSERT_EQ(tools.size(), kAppToolCount);
    const auto at =
        std::find_if(tools.begin(), tools.end(), [](const auto& t) { return t->name() == "ServerOptions"; });
    ASSERT_NE(at, tools.end());
    EXPECT_EQ((*at)->permission_level(), ostrel::tools::PermissionLevel::ReadOnly);
    // The dump compares as text because the JSON object keeps its keys sorted, whatever order the
    // schema was written in.
    EXPECT_EQ((*at)->input_schema().dump(),
              R"({"additionalProperties":false,"properties":{},"type":"object"})");
    // rfind with position 0 can match only at the start, so this tests a prefix and leaves the
    // rest of the description free.
    EXPECT_EQ((*at)->description().rfind("读取新建节点可选的真实地区与规格", 0), 0u);

    // Without a service object the tool still gets one, on which every operation answers not_built.
    const auto bare = vpn_tools(nullptr);
    // One build for each of the two vpn_tools calls. The first must have received the very object
    // passed in, the second a non-null one made by the set.
    ASSERT_EQ(given.size(), 2u);
    EXPECT_EQ(given[0], services.get());
    ASSERT_NE(given[1], nullptr);
    const auto at_bare =
        std::find_if(bare.begin(), bare.end(), [](const auto& t) { return t->name() == "ServerOptions"; });
    auto ctx = context("installed").for_call("toolu_installed");
    EXPECT_EQ((*at_bare)->execute(json::object(), ctx).content, "INTERNAL: my_servers 还没有实现");
    (void)envelope::take_outcome_for_call("toolu_installed");
}

// A catalogue tool that answers what its source's fetch gave.
class CatalogTool final : public AppTool {
  public:
    explicit CatalogTool(std::shared_ptr<services::ServerCatalogSource> catalog)
        : AppTool("StageSelect"), catalog_(std::move(catalog)) {}
    nlohmann::json input_schema() const override { return empty_input_schema(); }
    ostrel::tools::ToolResult execute(nlohmann::json, const ostrel::tools::ToolContext& ctx) const override {
        const auto answer = catalog_->fetch();
        // As in InstalledTool, the source's error becomes ordinary content, so one comparison of
        // text tells a working source from a failed one.
        return finish(ctx, name(),
                      envelope::ToolOutcome::success(answer ? answer->dump() : answer.error().display()));
    }

  private:
    std::shared_ptr<services::ServerCatalogSource> catalog_;
};

class OneCatalog final : public services::ServerCatalogSource {
  public:
    services::JsonResult fetch() override { return json{{"regions", json::array()}}; }
    services::JsonResult fetch_fresh() override { return fetch(); }
};

class CatalogServices final : public services::NotBuiltServices {
  public:
    // Hands out the same source on each request and counts the requests, so the test can check
    // both the identity of the source and how often it was asked for.
    services::ServiceResult<std::shared_ptr<services::ServerCatalogSource>> server_catalog() override {
        ++asked;
        return std::shared_ptr<services::ServerCatalogSource>(source);
    }
    std::shared_ptr<OneCatalog> source = std::make_shared<OneCatalog>();
    int asked = 0;
};

TEST(ToolSet, CatalogueToolsShareTheOneSourceOrOneThatAnswersTheServiceError) {
    EXPECT_FALSE(install_catalog_tool("StageSelect", nullptr));
    auto given_by_set = std::make_shared<std::vector<const services::ServerCatalogSource*>>();
    const auto& given = *given_by_set;
    ASSERT_TRUE(install_catalog_tool("StageSelect", [given_by_set](const auto& c) {
        given_by_set->push_back(c.get());
        return std::make_unique<CatalogTool>(c);
    }));
    auto services = std::make_shared<CatalogServices>();
    const auto tools = vpn_tools(services);
    // The set asks once per list and passes the answer on; a factory that receives a pointer other
    // than `source` would mean a second source had been made.
    EXPECT_EQ(services->asked, 1);
    ASSERT_EQ(given.size(), 1u);
    EXPECT_EQ(given[0], services->source.get());

    // Without services there is no catalogue to be had, yet the list is still built. The failure
    // surfaces only when the tool fetches, as an error naming server_catalog.
    const auto bare = vpn_tools(nullptr);
    const auto at =
        std::find_if(bare.begin(), bare.end(), [](const auto& t) { return t->name() == "StageSelect"; });
    ASSERT_NE(at, bare.end());
    auto ctx = context("catalogue").for_call("toolu_catalogue");
    EXPECT_EQ((*at)->execute(json::object(), ctx).content, "INTERNAL: server_catalog 还没有实现");
    (void)envelope::take_outcome_for_call("toolu_catalogue");
}

TEST(ToolArgs, OptionalStringReadsTextsAndNamesTheWrongKind) {
    EXPECT_EQ(optional_string(json::object(), "k").value(), std::nullopt);
    // The doubled braces make an object: nlohmann::json reads a list of pairs that start with a
    // string as keys and values. This one is {"k": null}, which must count the same as an absent
    // key.
    EXPECT_EQ(optional_string(json{{"k", nullptr}}, "k").value(), std::nullopt);
    EXPECT_EQ(optional_string(json{{"k", "v"}}, "k").value(), "v");
    // An integer and a fraction are both listed because they are separate number types in the JSON
    // library but must share one word in the message.
    const std::pair<json, const char*> wrong[] = {
        {5, "数字"}, {true, "布尔值"}, {json::array(), "数组"}, {json::object(), "对象"}, {1.5, "数字"}};
    for (const auto& [value, kind] : wrong) {
        const auto r = optional_string(json{{"k", value}}, "k");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, "INVALID_ARGUMENT");
        EXPECT_EQ(r.error().message, std::string("k 必须是字符串，收到的是") + kind);
    }
}

TEST(TurnGuard, OnceEachTurnOfEachRequestOfEachSession) {
    // The claim's turn is this request plus the counter, here (req_a, 1), so the request must be
    // set before the first claim.
    policy::set_current_request("tg", "req_a");
    auto ctx = context("tg", 1);
    EXPECT_TRUE(turn_guard::claim("OpenSettings", ctx));
    EXPECT_FALSE(turn_guard::claim("OpenSettings", ctx));
    EXPECT_TRUE(turn_guard::claim("StageSelect", ctx));  // each tool claims on its own
    // This session has no current request, and its claim still works: its marker holds an empty
    // request id with turn 1.
    EXPECT_TRUE(turn_guard::claim("OpenSettings", context("tg-other", 1)));

    // claim reads the counter through the context on each call, so storing 2 is enough to move
    // this context to its next turn.
    ctx.turn_counter->store(2);
    EXPECT_TRUE(turn_guard::claim("OpenSettings", ctx));
    EXPECT_FALSE(turn_guard::claim("OpenSettings", ctx));

    // The next request's turn 2 is a new turn although its number repeats.
    policy::set_current_request("tg", "req_b");
    // The marker goes from (req_a, 2) to (req_b, 2). The old claim no longer matches and is
    // dropped, and the new one is granted.
    EXPECT_TRUE(turn_guard::claim("OpenSettings", ctx));
    // The other session's claim was left alone.
    EXPECT_FALSE(turn_guard::claim("OpenSettings", context("tg-other", 1)));

    // Concurrent calls of one batch: exactly one wins.
    ctx.turn_counter->store(3);
    // StageSelect has no claim in turn 3 yet, so all 16 threads compete for the same new entry.
    // The counter is atomic because they add to it at the same time.
    std::atomic<int> wins{0};
    std::vector<std::jthread> threads;
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&] { wins += turn_guard::claim("StageSelect", ctx) ? 1 : 0; });
    // Joining first makes the total final; read earlier, it could miss a thread that had not yet
    // claimed.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wins.load(), 1);
    policy::clear_current_request("tg");
}

TEST(Policy, TheLaterRequestWinsAndClearingForgetsIt) {
    // Checked before anything is set: a session without a running request gives no id, not an
    // empty one.
    EXPECT_EQ(policy::current_request_id("pol"), std::nullopt);
    policy::set_current_request("pol", "req_1");
    // The second request is set without clearing the first, so the value must be replaced; one
    // clear is then enough to leave nothing behind.
    policy::set_current_request("pol", "req_2");
    EXPECT_EQ(policy::current_request_id("pol"), "req_2");
    policy::clear_current_request("pol");
    EXPECT_EQ(policy::current_request_id("pol"), std::nullopt);
}

TEST(AskUserQuestionGuard, RefusesBadOptionsAndAsksWithTheKeptOnes) {
    ask_user::AskUserQuestionGuard guard{std::string(ask_user::kDescriptionZh)};
    EXPECT_EQ(guard.to_definition().description, ask_user::kDescriptionZh);
    EXPECT_EQ(guard.permission_level(), ostrel::tools::PermissionLevel::None);
    // The guard must offer the model the same input schema as the engine's own question tool, so a
    // change to that schema has to reach the guard too.
    EXPECT_EQ(guard.input_schema(), ostrel::tools::session::AskUserQuestionTool().input_schema());

    auto [sender, receiver] = base::channel<ostrel::tools::UserQuestionEvent>(8);
    // The user thread below captures this receiver by reference. It is declared outside the loop
    // and outlives each thread, which is joined before its pass ends.
    auto questions = std::move(receiver);
    auto ctx = context("ask").for_call("toolu_ask");
    ctx.question_sender = sender;

    // Both options are blank, one a space and one a tab, so no usable choice is left and the call
    // must fail before it sends a question.
    const auto refused = guard.execute(json{{"question", "选哪个？"}, {"options", {" ", "\t"}}}, ctx);
    EXPECT_TRUE(refused.is_error);
    EXPECT_EQ((*refused.metadata)["orven"]["error"]["details"]["reason"], "invalid_options");
    // try_recv does not wait. execute has already returned, so a question it had sent would be in
    // the channel by now.
    EXPECT_FALSE(questions.try_recv().ok());  // nothing was asked
    (void)envelope::take_outcome_for_call("toolu_ask");

    // The second pair covers the empty answer, which is reported as a dismissal and not as an
    // answer without text; neither is an error.
    for (const auto& [answer, expected] : std::vector<std::pair<std::string, std::string>>{
             {"Tun 模式", "The user answered: Tun 模式"},
             {"", "The user dismissed the question without answering."}}) {
        // Waits for the question no longer than only a hang would: a tool that never asks fails the test
        // rather than keeping this thread, and the test program, waiting.
        std::jthread user([&, answer = answer] {
            // execute waits for the reply, so the user has to act on another thread. Of the three
            // options given, the empty one is dropped, and " Tun 模式" arrives with its leading
            // space intact.
            auto event = questions.recv(std::chrono::seconds(30));
            ASSERT_TRUE(event);
            EXPECT_EQ(event->question, "选哪个？");
            EXPECT_EQ(event->options, (std::vector<std::string>{" Tun 模式", "Proxy 模式"}));
            event->reply.send(answer);
        });
        const auto result =
            guard.execute(json{{"question", "选哪个？"}, {"options", {" Tun 模式", "", "Proxy 模式"}}}, ctx);
        // Waits until the thread's own checks are done, so that the next pass never has two
        // threads receiving from the same channel.
        user.join();
        EXPECT_FALSE(result.is_error);
        EXPECT_EQ(result.content, expected);
    }

    // This context has no question sender, so execute returns the question as its content at once.
    // The option "a" is valid, which keeps the refusal of bad options out of the picture.
    auto no_channel = context("ask");
    EXPECT_EQ(guard.execute(json{{"question", "q"}, {"options", {"a"}}}, no_channel).content, "Question: q");
    // The sender is still absent, so this also shows that the non-interactive message takes
    // precedence over echoing the question.
    no_channel.non_interactive = true;
    EXPECT_EQ(guard.execute(json{{"question", "q"}, {"options", {"a"}}}, no_channel).content,
              "Cannot ask user questions in non-interactive mode");
}

}  // namespace
}  // namespace tolm::app_tools
