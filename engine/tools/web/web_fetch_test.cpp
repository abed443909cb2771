// WebFetch against loopback pages: inside a conversation of the engine's loop with a scripted model service
// (the tool's results reach the next request; an edge-case page goes to the extraction model), and called
// alone for the cache and failure paths. The engine home is a temporary directory.
#include "engine/tools/web/web_fetch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "base/fs.hpp"
#include "engine/api/anthropic_client.hpp"
#include "engine/query/engine_tools.hpp"
#include "engine/query/query.hpp"
#include "engine/query/query_test_support.hpp"
#include "engine/tools/tool_context.hpp"
#include "engine/tools/tool_test_support.hpp"
#include "engine/tools/web/page_cache.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_home.hpp"

namespace ostrel::tools::web {
namespace {

using nlohmann::json;
using tolm::testing::RecordedRequest;
using tolm::testing::ScriptedHttpServer;
using tolm::testing::ScriptedResponse;

std::string article_html() {
    std::string body = "<html><head><title>T</title><style>p{}</style></head><body><article><h1>Guide</h1>";
    for (int i = 0; i < 30; ++i)
        body += "<p>Paragraph " + std::to_string(i) + " has several plain words in it.</p>";
    return body + "</article></body></html>";
}

// An engine home of its own, the pages, and the model service (streamed turns and plain extraction calls).
class WebFetchTest : public ::testing::Test {
  protected:
    WebFetchTest() {
        pages.on("GET", "/article", ScriptedResponse::text(200, article_html(), "text/html; charset=utf-8"));
        pages.on("GET", "/edge",
                 ScriptedResponse::text(200, "<div>" + std::string(25'000, 'x') + "</div>", "text/html"));
        for (int i = 0; i < 11; ++i)
            pages.on("GET", "/r" + std::to_string(i),
                     ScriptedResponse::redirect(302, pages.url("/r" + std::to_string(i + 1))));
        pages.on("GET", "/r11", ScriptedResponse::text(200, "arrived"));
        pages.on("GET", "/latin1", ScriptedResponse::text(200, "caf\xe9 cr\xe8me", "text/plain"));
        pages.on("GET", "/long", ScriptedResponse::text(200, std::string(100'001, 'a'), "text/plain"));
        pages.on("GET", "/caps", ScriptedResponse::text(200, "<b>bold</b>", "text/HTML"));
        pages.on("GET", "/json", ScriptedResponse::text(200, R"({"a": "<b>"})", "application/json"));
        pages.on("GET", "/xhtml", ScriptedResponse::text(200, "<p>x</p><p>y</p>", "application/xhtml+xml"));

        model.on("POST", "/v1/messages", [this](const RecordedRequest& r) {
            const auto body = json::parse(r.body);
            if (!body.value("stream", false)) {
                std::lock_guard lock(mu);
                extraction_requests.push_back(body);
                return ScriptedResponse::json(
                    200,
                    json{{"id", "msg_x"},
                         {"type", "message"},
                         {"role", "assistant"},
                         {"model", "claude-haiku-4-5"},
                         {"content",
                          {{{"type", "thinking"}, {"thinking", "hm"}}, {{"type", "text"}, {"text", "MAIN"}}}},
                         {"stop_reason", "end_turn"},
                         {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}}
                        .dump());
            }
            query::test::AnswerSpec spec;
            if (turn_calls.empty()) {
                spec.text = "done";
            } else {
                spec.tool_calls = std::move(turn_calls);
                turn_calls.clear();
                spec.stop_reason = "tool_use";
            }
            return ScriptedResponse::text(200, query::test::anthropic_answer(spec), "text/event-stream");
        });
        query::install_engine_tools();
    }

    ToolContext context() const {
        ToolContext ctx;
        ctx.working_dir = home.path();
        ctx.session_id = "web";
        ctx.permission_handler = std::make_shared<tools::test::ScriptedHandler>();
        ctx.config.api_key = "test-key";
        ctx.config.provider_configs["anthropic"].api_base = model.base_url();
        return ctx;
    }

    // One conversation turn whose first reply calls WebFetch on each path; the results the second request
    // carried back, by tool-use id ("f0", "f1", ...).
    std::map<std::string, std::string> fetch_in_turn(const std::vector<std::string>& paths,
                                                     const std::function<void(ToolContext&)>& adjust = {}) {
        turn_calls.clear();
        for (std::size_t i = 0; i < paths.size(); ++i)
            turn_calls.emplace_back("f" + std::to_string(i), "WebFetch",
                                    json{{"url", pages.url(paths[i])}, {"prompt", "summarise"}});
        auto client = query::test::no_retry_client(model.base_url());
        const ToolList tools = all_tools();
        auto ctx = context();
        if (adjust)
            adjust(ctx);
        query::QueryConfig config;
        config.model = "test-model";
        config.max_tokens = 1000;
        config.retry.max_retries = 0;
        std::vector<core::Message> history{core::Message::user("read these")};
        const std::size_t before = model.request_count();
        auto outcome = query::run_query_loop(client, history, tools, ctx, config, nullptr, std::nullopt,
                                             tolm::base::CancellationToken());
        EXPECT_TRUE(outcome.is<query::QueryOutcome::EndTurn>());
        std::map<std::string, std::string> results;
        const auto requests = model.requests();
        for (std::size_t i = before; i < requests.size(); ++i) {
            const auto body = json::parse(requests[i].body);
            if (!body.value("stream", false))
                continue;
            for (const auto& m : body.at("messages"))
                if (m["content"].is_array())
                    for (const auto& b : m["content"])
                        if (b.value("type", "") == "tool_result") {
                            std::string text;
                            if (b["content"].is_string())
                                text = b["content"];
                            else
                                for (const auto& part : b["content"])
                                    text += part.value("text", "");
                            results[b["tool_use_id"]] = text;
                        }
        }
        return results;
    }

    tolm::testing::TempDir home;
    tolm::testing::ScopedEnv engine_home{"OSTREL_HOME", home.path().c_str()};
    tolm::testing::ScopedEnv no_env_key{"ANTHROPIC_API_KEY", nullptr};
    ScriptedHttpServer pages;
    ScriptedHttpServer model;
    std::vector<std::tuple<std::string, std::string, json>> turn_calls;
    std::mutex mu;
    std::vector<json> extraction_requests;
};

TEST_F(WebFetchTest, AConversationReadsPagesThroughTheTool) {
    const auto results = fetch_in_turn(
        {"/article", "/edge", "/r0", "/missing", "/latin1", "/long", "/caps", "/json", "/xhtml"});
    ASSERT_EQ(results.size(), 9u);
    EXPECT_TRUE(results.at("f0").starts_with("T\nGuide\n\nParagraph 0 has several plain words in it.\n\n"))
        << results.at("f0");
    EXPECT_EQ(results.at("f0").find("p{}"), std::string::npos);

    // The edge-case pages (the long one and the short XHTML one) went to the extraction model, the long one
    // cut to 20,000 bytes; the text is the answer's first text block.
    EXPECT_EQ(results.at("f1"), "MAIN");
    EXPECT_EQ(results.at("f8"), "MAIN");
    const auto extractions = [&] {
        std::lock_guard lock(mu);
        return extraction_requests;
    }();
    ASSERT_EQ(extractions.size(), 2u);
    const auto& extraction =
        extractions[0].dump().size() > extractions[1].dump().size() ? extractions[0] : extractions[1];
    EXPECT_EQ(extraction["model"], "claude-haiku-4-5");
    EXPECT_EQ(extraction["max_tokens"], 2000);
    EXPECT_EQ(extraction["system"], kExtractionSystemPrompt);
    EXPECT_FALSE(extraction.contains("tools"));
    ASSERT_EQ(extraction["messages"].size(), 1u);
    const std::string page = "<div>" + std::string(25'000, 'x') + "</div>";
    EXPECT_EQ(extraction["messages"][0]["role"], "user");
    EXPECT_EQ(extraction["messages"][0]["content"],
              "Extract the main content from this HTML and return only the text:\n\n" +
                  page.substr(0, 20'000) + "...");

    EXPECT_TRUE(results.at("f2").starts_with("Failed to fetch " + pages.url("/r0") + ": "))
        << results.at("f2");
    EXPECT_EQ(results.at("f3"), "HTTP 404 Not Found when fetching " + pages.url("/missing"));
    EXPECT_EQ(results.at("f4"), "caf\uFFFD cr\uFFFDme");
    // The loop bounds what the model reads of a long result; the tool's own text is in the cache.
    EXPECT_TRUE(results.at("f5").ends_with("a\n\n... (truncated, 100001 total characters)"));
    EXPECT_EQ(results.at("f6"), "<b>bold</b>");
    EXPECT_EQ(results.at("f7"), R"({"a": "<b>"})");

    // The cache holds what was returned (not the 404 nor the failed fetch), under the URL's hash.
    EXPECT_TRUE(tolm::base::read_file(web_cache_dir() / (url_hash(pages.url("/long")) + ".txt")).value() ==
                std::string(100'000, 'a') + "\n\n... (truncated, 100001 total characters)");
    EXPECT_FALSE(std::filesystem::exists(web_cache_dir() / (url_hash(pages.url("/missing")) + ".txt")));
    EXPECT_FALSE(std::filesystem::exists(web_cache_dir() / (url_hash(pages.url("/r0")) + ".txt")));

    // The page changed: the next turn still gets the first text, fetched again but read from the cache.
    pages.on("GET", "/article", ScriptedResponse::text(200, "<article>changed</article>", "text/html"));
    const std::size_t article_fetches = [&] {
        std::size_t n = 0;
        for (const auto& r : pages.requests())
            n += r.path == "/article";
        return n;
    }();
    const auto again = fetch_in_turn({"/article"});
    EXPECT_EQ(again.at("f0"), results.at("f0"));
    std::size_t after = 0;
    for (const auto& r : pages.requests())
        after += r.path == "/article";
    EXPECT_EQ(after, article_fetches + 1);
}

TEST_F(WebFetchTest, ADenyRuleRefusesBeforeAnyRequest) {
    const auto results = fetch_in_turn({"/article"}, [](ToolContext& ctx) {
        ctx.permission_manager = std::make_shared<SharedPermissionManager>();
        ctx.permission_manager->manager.lists[0].push_back(core::SerializedPermissionRule{
            "WebFetch", std::nullopt, core::SerializedPermissionRule::Action::Deny});
    });
    EXPECT_EQ(results.at("f0"), "Tool 'WebFetch' is disallowed by the permission rules (disallowed_tools).");
    EXPECT_EQ(pages.request_count(), 0u);
}

TEST_F(WebFetchTest, CallsOnItsOwn) {
    WebFetchTool tool;
    auto ctx = context();
    // Input errors name the reader's complaint; an extra key is fine and the prompt changes nothing.
    EXPECT_EQ(tool.execute(json::object(), ctx).content, "Invalid input: missing field `url`");
    EXPECT_TRUE(
        tool.execute(json{{"url", 5}}, ctx).content.starts_with("Invalid input: invalid type: integer"));
    const auto plain = tool.execute(json{{"url", pages.url("/latin1")}, {"extra", 1}}, ctx);
    EXPECT_FALSE(plain.is_error);
    EXPECT_EQ(tool.execute(json::array({pages.url("/latin1"), "other"}), ctx).content, plain.content);

    // A refusal comes back as the handler's text and nothing is fetched.
    class Refuse final : public core::PermissionHandler {
      public:
        core::PermissionDecision check_permission(core::PermissionRequest) override {
            return core::PermissionDecision::deny();
        }
        core::PermissionDecision request_permission(core::PermissionRequest r) override {
            seen = r;
            return core::PermissionDecision::deny();
        }
        core::PermissionRequest seen;
    };
    auto refuse = std::make_shared<Refuse>();
    auto refused_ctx = context();
    refused_ctx.permission_handler = refuse;
    const std::size_t before = pages.request_count();
    const auto refused = tool.execute(json{{"url", pages.url("/article")}}, refused_ctx);
    EXPECT_TRUE(refused.is_error);
    EXPECT_EQ(pages.request_count(), before);
    EXPECT_EQ(refuse->seen.tool_name, "WebFetch");
    EXPECT_EQ(refuse->seen.description, "Fetch " + pages.url("/article"));
    EXPECT_TRUE(refuse->seen.read_only);
    EXPECT_FALSE(refuse->seen.path);

    // A page that now fails is reported even though its text is cached; an empty cache file is a hit.
    pages.on("GET", "/flaky", ScriptedResponse::text(200, "first"));
    EXPECT_EQ(tool.execute(json{{"url", pages.url("/flaky")}}, ctx).content, "first");
    pages.on("GET", "/flaky", ScriptedResponse::text(500, "down"));
    EXPECT_EQ(tool.execute(json{{"url", pages.url("/flaky")}}, ctx).content,
              "HTTP 500 Internal Server Error when fetching " + pages.url("/flaky"));
    pages.on("GET", "/emptied", ScriptedResponse::text(200, "text"));
    std::filesystem::create_directories(web_cache_dir());
    std::ofstream(web_cache_dir() / (url_hash(pages.url("/emptied")) + ".txt")).close();
    const auto emptied = tool.execute(json{{"url", pages.url("/emptied")}}, ctx);
    EXPECT_FALSE(emptied.is_error);
    EXPECT_EQ(emptied.content, "");

    // A cache file that is not UTF-8 counts as absent and is replaced.
    pages.on("GET", "/broken", ScriptedResponse::text(200, "fresh"));
    std::ofstream(web_cache_dir() / (url_hash(pages.url("/broken")) + ".txt")) << "\xff\xfe";
    EXPECT_EQ(tool.execute(json{{"url", pages.url("/broken")}}, ctx).content, "fresh");
    EXPECT_EQ(load_cached_extraction(pages.url("/broken")), "fresh");

    // Without a key the edge-case page keeps its plain text.
    auto keyless = context();
    keyless.config.api_key.reset();
    pages.on("GET", "/edge2", ScriptedResponse::text(200, "<div>few words</div>", "text/html"));
    EXPECT_EQ(tool.execute(json{{"url", pages.url("/edge2")}}, keyless).content, "few words");

    EXPECT_TRUE(
        tool.execute(json{{"url", "ftp://127.0.0.1/x"}}, ctx).content.starts_with("Failed to fetch ftp://"));
}

// A page past the 10 MiB cap is read that far and its text says it was cut and where; a page of exactly the
// cap is whole. The time limit covers a page that never answers and one whose body stops coming.
TEST_F(WebFetchTest, TheSizeCapAndTheTimeLimit) {
    const std::string cut_note =
        "\n\n... (truncated: the page is larger than 10485760 bytes and was read only that far)";
    pages.on("GET", "/huge", ScriptedResponse::generated(kWebFetchMaxBodyBytes + 1));
    pages.on("GET", "/at-cap", ScriptedResponse::generated(kWebFetchMaxBodyBytes));
    std::string html(kWebFetchMaxBodyBytes + 4096, ' ');
    html.replace(0, 12, "<p>kept</p> ");
    pages.on("GET", "/huge-html", ScriptedResponse::text(200, html, "text/html"));
    WebFetchTool tool;
    auto ctx = context();
    std::string first_bytes;
    for (std::uint64_t i = 0; i < kWebFetchMaxTextBytes; ++i)
        first_bytes += tolm::testing::generated_byte(i);
    // The texts compared by their ends, so that a failure does not print 100,000 bytes.
    const auto expect_page = [&](const std::string& path, const std::string& note) {
        const std::string content = tool.execute(json{{"url", pages.url(path)}}, ctx).content;
        EXPECT_EQ(content.size(), first_bytes.size() + note.size()) << path;
        EXPECT_TRUE(content.starts_with(first_bytes)) << path;
        EXPECT_EQ(content.substr(std::min(content.size(), first_bytes.size())), note) << path;
    };
    expect_page("/huge", cut_note);
    expect_page("/at-cap", "\n\n... (truncated, 10485760 total characters)");
    // Little text from a cut page still says that the page went on (no model key: the plain text).
    auto keyless = context();
    keyless.config.api_key.reset();
    EXPECT_EQ(tool.execute(json{{"url", pages.url("/huge-html")}}, keyless).content, "kept" + cut_note);

    const WebFetchTool quick({}, std::chrono::seconds(1));
    pages.on("GET", "/silent", ScriptedResponse::stall());
    ScriptedResponse halting = ScriptedResponse::chunks({{"first part ", {}}});
    halting.stall_after = true;
    pages.on("GET", "/halting", halting);
    const auto silent = quick.execute(json{{"url", pages.url("/silent")}}, ctx);
    EXPECT_TRUE(silent.is_error);
    EXPECT_TRUE(silent.content.starts_with("Failed to fetch " + pages.url("/silent") + ": "))
        << silent.content;
    const auto halted = quick.execute(json{{"url", pages.url("/halting")}}, ctx);
    EXPECT_TRUE(halted.is_error);
    EXPECT_TRUE(halted.content.starts_with("Failed to read response body: ")) << halted.content;
    EXPECT_FALSE(load_cached_extraction(pages.url("/halting")));
}

TEST(WebFetchText, HashPromptAndTruncation) {
    EXPECT_EQ(url_hash("abc"), "ef09e0f4895a251d");
    const std::string exact(20'000, 'y');
    EXPECT_EQ(extraction_prompt(exact),
              "Extract the main content from this HTML and return only the text:\n\n" + exact);
    // A two-byte character across the limit is left out whole.
    const std::string straddling = std::string(19'999, 'y') + "\u00e9" + "tail";
    EXPECT_EQ(extraction_prompt(straddling),
              "Extract the main content from this HTML and return only the text:\n\n" +
                  std::string(19'999, 'y') + "...");
    EXPECT_EQ(truncate_fetched_text(std::string(100'000, 'z')), std::string(100'000, 'z'));
    const std::string wide = std::string(99'999, 'z') + "\u4e2d";
    EXPECT_EQ(truncate_fetched_text(wide),
              std::string(99'999, 'z') + "\n\n... (truncated, 100002 total characters)");
}

}  // namespace
}  // namespace ostrel::tools::web
