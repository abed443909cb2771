// The WebFetch tool: one GET of an http(s) URL (30 s in all, at most 10 redirects, at most 10 MiB of body
// kept), HTML turned into text (or extracted by a model when the plain text looks wrong), the text cut to
// 100,000 bytes and kept in the page cache, whose entry later calls return. It asks permission itself as a
// read-only request. The transport options (a test CA) are fixed when the tool is made.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/http.hpp"
#include "engine/tools/tool.hpp"

namespace ostrel::tools::web {

inline constexpr std::size_t kWebFetchMaxTextBytes = 100'000;
inline constexpr std::uint64_t kWebFetchMaxBodyBytes = 10 * 1024 * 1024;
inline constexpr int kWebFetchMaxRedirects = 10;
inline constexpr std::chrono::seconds kWebFetchTimeout{30};
inline constexpr std::string_view kWebFetchUserAgent = "Ostrel-WebFetch/1.0";

struct WebFetchInput {
    std::string url;
    std::optional<std::string> prompt;  // accepted and not used
};
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, WebFetchInput& out);

// The text kept whole up to 100,000 bytes; longer, its first 100,000 bytes (less when a character straddles
// the limit), an empty line and "... (truncated, N total characters)" with N the whole text's bytes. A text
// from a page cut at kWebFetchMaxBodyBytes (`page_cut`) always ends in a note that says so and at what size,
// in place of that count, which would then be the count of the part read alone.
std::string truncate_fetched_text(std::string text, bool page_cut = false);

class WebFetchTool final : public Tool {
  public:
    WebFetchTool() = default;
    // `time_limit` bounds each fetch whole (kWebFetchTimeout unless a test needs a shorter wait).
    explicit WebFetchTool(tolm::base::HttpClientOptions transport,
                          std::chrono::milliseconds time_limit = kWebFetchTimeout)
        : transport_(std::move(transport)), time_limit_(time_limit) {}

    std::string name() const override { return "WebFetch"; }
    std::string description() const override;
    PermissionLevel permission_level() const override { return PermissionLevel::ReadOnly; }
    bool self_gates() const override { return true; }
    nlohmann::json input_schema() const override;
    ToolResult execute(nlohmann::json input, const ToolContext& ctx) const override;

  private:
    tolm::base::HttpClientOptions transport_;
    std::chrono::milliseconds time_limit_ = kWebFetchTimeout;
};

}  // namespace ostrel::tools::web
