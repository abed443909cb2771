// The WebSearch tool: one search per call on the first back-end the environment names (a SearXNG instance
// at SEARXNG_URL, the Brave Search API with BRAVE_SEARCH_API_KEY, the Serply API with SERPLY_API_KEY), else
// DuckDuckGo's instant answers, which need no key. The hits come back as one numbered text. Keys travel
// only in their header and are never logged. The public services' addresses and the transport options
// are fixed when the tool is made (tests point them at loopback servers).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.hpp"
#include "engine/tools/tool.hpp"

namespace ostrel::tools::web {

// Scheme and host of each public search service, without a trailing "/".
struct SearchEndpoints {
    std::string brave = "https://api.search.brave.com";
    std::string serply = "https://api.serply.io";
    std::string duckduckgo = "https://api.duckduckgo.com";
};

struct WebSearchInput {
    std::string query;
    std::uint64_t num_results = 5;
};
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, WebSearchInput& out);

// Letters, digits and "-._~" kept, a space as "+", every other byte as "%XX".
std::string urlencoding_simple(std::string_view text);
// The hits of each service's answer as the numbered text ("No results found." without any), at most
// `count` of them.
std::string format_brave_results(const nlohmann::json& body, std::size_t count);
std::string format_serply_results(const nlohmann::json& body, std::size_t count);
std::string format_searxng_results(const nlohmann::json& body, std::size_t count);
// The abstract and related topics of an instant answer, or the text that there was none.
std::string format_ddg_results(const nlohmann::json& body, std::size_t count);

class WebSearchTool final : public Tool {
  public:
    WebSearchTool() = default;
    WebSearchTool(SearchEndpoints endpoints, tolm::base::HttpClientOptions transport)
        : endpoints_(std::move(endpoints)), transport_(std::move(transport)) {}

    std::string name() const override { return "WebSearch"; }
    std::string description() const override;
    PermissionLevel permission_level() const override { return PermissionLevel::ReadOnly; }
    nlohmann::json input_schema() const override;
    ToolResult execute(nlohmann::json input, const ToolContext& ctx) const override;

  private:
    SearchEndpoints endpoints_;
    tolm::base::HttpClientOptions transport_;
};

}  // namespace ostrel::tools::web
