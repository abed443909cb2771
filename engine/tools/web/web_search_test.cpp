// WebSearch against loopback stand-ins of the four services, chosen through the environment as in use.
#include "engine/tools/web/web_search.hpp"

#include <gtest/gtest.h>

#include "engine/tools/tool_context.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_home.hpp"

namespace ostrel::tools::web {
namespace {

using nlohmann::json;
using tolm::testing::RecordedRequest;
using tolm::testing::ScriptedHttpServer;
using tolm::testing::ScriptedResponse;

// Three hits under the given key names. The second has a number as title and no snippet, to reach
// both fallbacks; the third shows whether a count of 2 cuts the list.
json hits(const char* url_key, const char* snippet_key) {
    return json::array({{{"title", "First"}, {url_key, "https://a.example/1"}, {snippet_key, "one"}},
                        {{"title", 7}, {url_key, "https://a.example/2"}},
                        {{"title", "Third"}, {url_key, "https://a.example/3"}, {snippet_key, "three"}}});
}

// The four services on one loopback server; the environment names none until a test says so.
class WebSearchTest : public ::testing::Test {
  protected:
    // Each service has its own path, so one server can play all four and the recorded target shows
    // which was asked. The answers nest and name their members as the matching formatter expects.
    WebSearchTest() {
        server.on("GET", "/search",
                  ScriptedResponse::json(200, json{{"results", hits("url", "content")}}.dump()));
        server.on(
            "GET", "/res/v1/web/search",
            ScriptedResponse::json(200, json{{"web", {{"results", hits("url", "description")}}}}.dump()));
        server.on("GET", "/v1/search/",
                  ScriptedResponse::json(200, json{{"results", hits("link", "description")}}.dump()));
        // The first topic has no "Text" and the last no "FirstURL". With a count of 3 the
        // abstract, the group and "Topic two" use it up, and "Topic three" is not reached.
        server.on(
            "GET", "/",
            ScriptedResponse::json(200, json{{"Abstract", "An answer."},
                                             {"AbstractSource", "Wiki"},
                                             {"AbstractURL", "https://w.example/a"},
                                             {"RelatedTopics",
                                              {{{"Name", "group"}},
                                               {{"Text", "Topic two"}, {"FirstURL", "https://w.example/2"}},
                                               {{"Text", "Topic three"}}}}}
                                            .dump()));
    }

    // SearXNG has no entry among the endpoints; a test that wants it must put the server's address
    // into SEARXNG_URL.
    WebSearchTool tool() const {
        const std::string base = server.base_url();
        return WebSearchTool(SearchEndpoints{base, base, base}, {});
    }
    ToolResult search(const json& input) const { return tool().execute(input, ToolContext{}); }
    // Needs at least one earlier request, as back() on an empty list is undefined.
    RecordedRequest last() const { return server.requests().back(); }

    ScriptedHttpServer server;
    // Without these three, a variable set on the machine running the tests would choose the
    // back-end and could send the searches to a real service.
    tolm::testing::ScopedEnv searxng{"SEARXNG_URL", nullptr};
    tolm::testing::ScopedEnv brave{"BRAVE_SEARCH_API_KEY", nullptr};
    tolm::testing::ScopedEnv serply{"SERPLY_API_KEY", nullptr};
};

// The variables pile up on purpose: each step sets one more and leaves the earlier ones, so the
// target shows the precedence as well as the request format.
TEST_F(WebSearchTest, EachServiceAnswersInItsShape) {
    // DuckDuckGo without any variable: the abstract uses one of the count, every topic walked another.
    EXPECT_EQ(search(json{{"query", "1+1 = 2"}, {"num_results", 3}}).content,
              "**Wiki**\nAn answer.\nURL: https://w.example/a\n\n- Topic two\n  https://w.example/2\n\n");
    EXPECT_EQ(last().target, "/?q=1%2B1+%3D+2&format=json&no_html=1&skip_disambig=1");
    EXPECT_EQ(last().header("User-Agent"), "Ostrel/1.0");
    // The abstract takes the only place, so no topic is printed.
    EXPECT_EQ(search(json{{"query", "x"}, {"num_results", 1}}).content,
              "**Wiki**\nAn answer.\nURL: https://w.example/a\n\n");

    // Serply, then Brave (which wins over Serply), each with its key in its header and the count.
    serply.set("serply-key");
    // The missing snippet still prints its line, which then holds just the three spaces of indent.
    EXPECT_EQ(search(json{{"query", "a b&c"}, {"num_results", 2}}).content,
              "1. **First**\n   URL: https://a.example/1\n   one\n\n2. **(No title)**\n   URL: "
              "https://a.example/2\n   \n\n");
    EXPECT_EQ(last().target, "/v1/search/?q=a+b%26c&num=2");
    EXPECT_EQ(last().header("X-Api-Key"), "serply-key");
    brave.set("brave-key");
    // 25 is lowered to 10 in the target below, while all three hits fit and are printed. The one
    // accented letter is two bytes in UTF-8 and so two escapes.
    const auto brave_result = search(json{{"query", "\u00e9"}, {"num_results", 25}});
    EXPECT_TRUE(brave_result.content.starts_with("1. **First**\n   URL: https://a.example/1\n   one\n\n"));
    EXPECT_TRUE(brave_result.content.ends_with("3. **Third**\n   URL: https://a.example/3\n   three\n\n"));
    EXPECT_EQ(last().target, "/res/v1/web/search?q=%C3%A9&count=10");
    EXPECT_EQ(last().header("X-Subscription-Token"), "brave-key");
    // SERPLY_API_KEY is still set here; only the chosen service's key may leave.
    EXPECT_EQ(last().header("X-Api-Key"), std::nullopt);

    // SearXNG, named with trailing slashes, comes first; an empty one does not count.
    searxng.set("");
    EXPECT_TRUE(search(json{{"query", "q"}}).content.starts_with("1. **First**"));
    EXPECT_EQ(last().path, "/res/v1/web/search");
    // Both added slashes must be gone from the target.
    searxng.set((server.base_url() + "//").c_str());
    // 0 is raised to 1. The SearXNG target carries no count, so the single hit shows that the
    // formatter does the cutting.
    EXPECT_EQ(search(json{{"query", "q"}, {"num_results", 0}}).content,
              "1. **First**\n   URL: https://a.example/1\n   one\n\n");
    EXPECT_EQ(last().target, "/search?q=q&format=json&safesearch=0");
    EXPECT_EQ(last().header("Accept"), "application/json");
}

TEST_F(WebSearchTest, FailuresAndEmptyAnswers) {
    brave.set("k");
    // The answer is valid JSON without "web", which counts as an empty result and not as an error.
    server.on("GET", "/res/v1/web/search", ScriptedResponse::json(200, R"({"query": {}})"));
    const auto nothing = search(json{{"query", "q"}});
    EXPECT_FALSE(nothing.is_error);
    EXPECT_EQ(nothing.content, "No results found.");
    // The body is not JSON, so this also shows that the status is judged before any parsing.
    server.on("GET", "/res/v1/web/search", ScriptedResponse::text(429, "slow down"));
    EXPECT_EQ(search(json{{"query", "q"}}).content, "Brave Search API returned status 429");
    server.on("GET", "/res/v1/web/search", ScriptedResponse::text(200, "<html>"));
    EXPECT_TRUE(search(json{{"query", "q"}}).content.starts_with("Failed to parse response: "));

    // The Brave key stays set; SearXNG must win and give its own error texts.
    searxng.set(server.base_url().c_str());
    server.on("GET", "/search", ScriptedResponse::text(403, "forbidden"));
    EXPECT_EQ(search(json{{"query", "q"}}).content,
              "SearXNG returned status 403 (is JSON format enabled in settings.yml?)");
    // A loopback port where no server is expected, so the request fails without any HTTP status.
    searxng.set("http://127.0.0.1:1");
    EXPECT_TRUE(search(json{{"query", "q"}}).content.starts_with("SearXNG request failed: "));
    // Both must go before DuckDuckGo is reached again.
    searxng.set(nullptr);
    brave.set(nullptr);

    // An empty abstract counts as none, and the query in the message comes from the answer's
    // "QuerySearchQuery". Without that member, as in the next case, "your query" takes its place.
    server.on("GET", "/", ScriptedResponse::json(200, R"({"Abstract": "", "QuerySearchQuery": "zz"})"));
    EXPECT_EQ(search(json{{"query", "zz"}}).content,
              "No instant answer found for 'zz'. Try using the Brave Search API by setting the "
              "BRAVE_SEARCH_API_KEY environment variable for full web search.");
    server.on("GET", "/", ScriptedResponse::json(200, "{}"));
    EXPECT_TRUE(
        search(json{{"query", "zz"}}).content.starts_with("No instant answer found for 'your query'."));
    server.on("GET", "/", ScriptedResponse::text(500, ""));
    EXPECT_EQ(search(json{{"query", "q"}}).content, "DuckDuckGo API returned status 500");

    // Input that can't be read ends the call before a back-end is chosen: a missing query, a
    // negative number for an unsigned field, and an array in place of an object.
    EXPECT_EQ(search(json::object()).content, "Invalid input: missing field `query`");
    EXPECT_TRUE(search(json{{"query", "q"}, {"num_results", -1}}).content.starts_with("Invalid input: "));
    EXPECT_TRUE(search(json::array({"q", 3, 4})).content.starts_with("Invalid input: "));
}

TEST(UrlEncodingSimple, KeepsUnreservedAndWritesSpacesAsPlus) {
    EXPECT_EQ(urlencoding_simple("a b&c"), "a+b%26c");
    // The encoder works on bytes, so one letter outside ASCII gives two escapes, while the four
    // marks and the alphanumerics pass unchanged.
    EXPECT_EQ(urlencoding_simple("\u00e9-._~Z9"), "%C3%A9-._~Z9");
}

}  // namespace
}  // namespace ostrel::tools::web
