/*
 * Turns a query into one HTTP GET and the JSON answer into text for the model. execute() checks
 * the input and limits the count, plan_search() picks the back-end from the environment and builds
 * URL and headers, and the formatter for that back-end writes the result. The chosen SearchBackend
 * travels in the plan, because the error texts and the formatter both depend on it. Nothing is
 * kept between calls, so a changed environment variable takes effect on the next search. A search
 * without hits is a success with an explaining text; bad input, transport faults, statuses outside
 * 200 to 299 and unreadable JSON are error results.
 */
#include "engine/tools/web/web_search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/tools/tool_context.hpp"

namespace ostrel::tools::web {

namespace {

constexpr std::string_view kWebSearchLog = "ostrel_tools::web_search";
// Limits for the whole request; execute() writes one of them over the total_timeout of the tool's
// transport options.
constexpr std::chrono::seconds kSearxngTimeout{20};
constexpr std::chrono::seconds kSearchServiceTimeout{30};

enum class SearchBackend : std::uint8_t { Searxng, Brave, Serply, DuckDuckGo };

// What execute() needs to send one search. The headers may hold an API key, so a plan must not be
// logged as a whole.
struct SearchPlan {
    SearchBackend backend = SearchBackend::DuckDuckGo;
    std::string url;
    tolm::base::HttpHeaders headers;
};

// The variable's value when it is set, valid UTF-8 and not empty.
std::optional<std::string> search_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value || !tolm::base::utf8::is_valid(value))
        return std::nullopt;
    // Copied at once, since the pointer from getenv() may go stale when the environment is
    // changed.
    return std::string(value);
}

// The order of the checks is the precedence: with several variables set, the first match returns
// and the keys of the others are not sent. The query is encoded up front because it goes into each
// URL as a parameter value, where a raw "&" would end it.
SearchPlan plan_search(const SearchEndpoints& endpoints, const std::string& query, std::size_t count) {
    const std::string q = urlencoding_simple(query);
    const std::pair<std::string, std::string> accept_json{"Accept", "application/json"};
    if (auto base = search_env("SEARXNG_URL")) {
        while (!base->empty() && base->back() == '/')
            base->pop_back();
        return {SearchBackend::Searxng,
                fmt::format("{}/search?q={}&format=json&safesearch=0", *base, q),
                {accept_json}};
    }
    if (auto key = search_env("BRAVE_SEARCH_API_KEY"))
        return {SearchBackend::Brave,
                fmt::format("{}/res/v1/web/search?q={}&count={}", endpoints.brave, q, count),
                {accept_json, {"X-Subscription-Token", std::move(*key)}}};
    if (auto key = search_env("SERPLY_API_KEY"))
        return {SearchBackend::Serply,
                fmt::format("{}/v1/search/?q={}&num={}", endpoints.serply, q, count),
                {accept_json, {"X-Api-Key", std::move(*key)}}};
    return {SearchBackend::DuckDuckGo,
            fmt::format("{}/?q={}&format=json&no_html=1&skip_disambig=1", endpoints.duckduckgo, q),
            {{"User-Agent", "Ostrel/1.0"}}};
}

// DuckDuckGo leaves the switch for the final return, so each path yields a text.
std::string status_error(SearchBackend backend, int status) {
    switch (backend) {
        case SearchBackend::Searxng:
            return fmt::format("SearXNG returned status {} (is JSON format enabled in settings.yml?)",
                               status);
        case SearchBackend::Brave:
            return fmt::format("Brave Search API returned status {}", status);
        case SearchBackend::Serply:
            return fmt::format("Serply API returned status {}", status);
        case SearchBackend::DuckDuckGo:
            break;
    }
    return fmt::format("DuckDuckGo API returned status {}", status);
}

// Gives an empty string for a non-object, an absent key or a value of another type, so one odd
// field in a service's answer can't throw and lose the other hits.
std::string string_member(const nlohmann::json& object, const char* key) {
    if (!object.is_object())
        return {};
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "N. **title**\n   URL: address\n   snippet\n\n" for the first `count` hits.
std::string numbered_hits(const nlohmann::json* hits, std::size_t count, const char* url_key,
                          const char* snippet_key) {
    if (!hits || !hits->is_array() || hits->empty())
        return "No results found.";
    std::string out;
    std::size_t position = 0;
    for (const auto& hit : *hits) {
        // Tested before the hit is written, as position counts the hits already out. With count 2
        // and three hits, it is 0, 1, then 2, where the loop stops.
        if (position == count)
            break;
        // The contains() test must come first: operator[] on a const json object requires the key
        // to exist.
        const bool titled = hit.is_object() && hit.contains("title") && hit["title"].is_string();
        out += fmt::format("{}. **{}**\n   URL: {}\n   {}\n\n", ++position,
                           titled ? hit["title"].get<std::string>() : std::string("(No title)"),
                           string_member(hit, url_key), string_member(hit, snippet_key));
    }
    return out;
}

}  // namespace

tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, WebSearchInput& out) {
    return tolm::base::JsonRecord("WebSearchInput")
        .required("query", out.query)
        .defaulted("num_results", out.num_results)
        .read(node);
}

std::string urlencoding_simple(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Three bytes per input byte is the worst case, so the string never has to grow in the loop.
    out.reserve(text.size() * 3);
    for (const char ch : text) {
        // Plain char may be signed, and a byte such as 0xC3 would then be negative and c >> 4 a
        // negative index into kHex. As unsigned it gives 12 and 3, hence "%C3".
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out.push_back(ch);
        } else if (c == ' ') {
            // A literal "+" falls to the branch below and becomes "%2B", so the two stay distinct:
            // "1+1 = 2" gives "1%2B1+%3D+2".
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

std::string format_searxng_results(const nlohmann::json& body, std::size_t count) {
    return numbered_hits(tolm::base::json_member(body, "results"), count, "url", "content");
}

std::string format_brave_results(const nlohmann::json& body, std::size_t count) {
    // The hits sit one level deeper here, under "web". An answer without that member passes null
    // on and reads as no results.
    const nlohmann::json* web = tolm::base::json_member(body, "web");
    return numbered_hits(web ? tolm::base::json_member(*web, "results") : nullptr, count, "url",
                         "description");
}

std::string format_serply_results(const nlohmann::json& body, std::size_t count) {
    return numbered_hits(tolm::base::json_member(body, "results"), count, "link", "description");
}

// The abstract and the topics share one allowance. With count 3, an abstract leaves 2 for the
// topics.
std::string format_ddg_results(const nlohmann::json& body, std::size_t count) {
    std::string out;
    std::size_t left = count;
    if (const std::string abstract = string_member(body, "Abstract"); !abstract.empty()) {
        out += fmt::format("**{}**\n{}\nURL: {}\n\n", string_member(body, "AbstractSource"), abstract,
                           string_member(body, "AbstractURL"));
        // The test for zero keeps the unsigned value from wrapping round to a huge allowance.
        left = left == 0 ? 0 : left - 1;
    }
    if (const nlohmann::json* topics = tolm::base::json_member(body, "RelatedTopics");
        topics && topics->is_array()) {
        for (const auto& topic : *topics) {
            if (left == 0)
                break;
            // Taken before the text is looked at, so an entry without "Text", such as a named
            // group, uses up a place though it prints nothing.
            --left;
            if (const std::string text = string_member(topic, "Text"); !text.empty())
                out += fmt::format("- {}\n  {}\n\n", text, string_member(topic, "FirstURL"));
        }
    }
    if (!out.empty())
        return out;
    const nlohmann::json* asked = tolm::base::json_member(body, "QuerySearchQuery");
    return fmt::format(
        "No instant answer found for '{}'. Try using the Brave Search API by setting the "
        "BRAVE_SEARCH_API_KEY "
        "environment variable for full web search.",
        asked && asked->is_string() ? asked->get<std::string>() : std::string("your query"));
}

std::string WebSearchTool::description() const {
    return "Search the web for information. Returns a list of relevant web pages with titles, URLs, and "
           "snippets. Use this when you need current information not available in your training data, or "
           "when searching for documentation, examples, or news.";
}

// The default and maximum appear here only as prose for the model. They must be kept in step with
// WebSearchInput and with the clamp in execute(), which adjusts a number out of range instead of
// refusing it.
nlohmann::json WebSearchTool::input_schema() const {
    return {
        {"type", "object"},
        {"properties",
         {{"query", {{"type", "string"}, {"description", "The search query"}}},
          {"num_results",
           {{"type", "number"}, {"description", "Number of results to return (default: 5, max: 10)"}}}}},
        {"required", {"query"}},
    };
}

ToolResult WebSearchTool::execute(nlohmann::json input, const ToolContext& ctx) const {
    auto parsed = read_tool_input<WebSearchInput>(input);
    if (!parsed)
        return std::move(parsed).error();
    // Brings 0 up to 1 and 25 down to 10; from here on the URL, the log and the formatters use the
    // same count.
    const std::size_t count = static_cast<std::size_t>(std::clamp<std::uint64_t>(parsed->num_results, 1, 10));
    tolm::base::log::debug(kWebSearchLog, "Web search query={} num_results={}", parsed->query, count);

    SearchPlan plan = plan_search(endpoints_, parsed->query, count);
    const bool searxng = plan.backend == SearchBackend::Searxng;
    auto options = transport_;
    options.total_timeout = searxng ? kSearxngTimeout : kSearchServiceTimeout;
    auto built = tolm::base::HttpClient::create(options);
    const tolm::base::HttpClient client = built ? std::move(*built) : tolm::base::HttpClient();

    tolm::base::HttpRequest request;
    // Only the strings and headers are moved out; plan.backend stays readable for the steps below.
    request.url = std::move(plan.url);
    request.headers = std::move(plan.headers);
    auto response = client.send(request, ctx.cancel_token);
    if (!response)
        return ToolResult::error(fmt::format("{}: {}",
                                             searxng ? "SearXNG request failed" : "Search request failed",
                                             response.error().message()));
    // Checked before parsing, because an error page need not be JSON and the status says more than
    // a parse error would.
    if (response->status < 200 || response->status > 299)
        return ToolResult::error(status_error(plan.backend, response->status));
    auto body = tolm::base::parse_json(response->body);
    if (!body)
        return ToolResult::error(
            fmt::format("{}: {}", searxng ? "Failed to parse SearXNG response" : "Failed to parse response",
                        body.error().to_string()));
    switch (plan.backend) {
        case SearchBackend::Searxng:
            return ToolResult::success(format_searxng_results(*body, count));
        case SearchBackend::Brave:
            return ToolResult::success(format_brave_results(*body, count));
        case SearchBackend::Serply:
            return ToolResult::success(format_serply_results(*body, count));
        case SearchBackend::DuckDuckGo:
            break;
    }
    return ToolResult::success(format_ddg_results(*body, count));
}

}  // namespace ostrel::tools::web
