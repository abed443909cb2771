/*
 * Turns a URL into text in a fixed order: input, permission, fetch, cache lookup, conversion, cut,
 * save. The page is fetched even when its text is cached, so the cache settles which text is
 * returned, not whether the network is used. A failure before the body is complete returns an
 * error result and stores nothing. After that, a failed extraction only means falling back to the
 * stripped text.
 */
#include "engine/tools/web/web_fetch.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/tools/tool_context.hpp"
#include "engine/tools/web/html_text.hpp"
#include "engine/tools/web/page_cache.hpp"

namespace ostrel::tools::web {

namespace {

constexpr std::string_view kWebFetchLog = "ostrel_tools::web_fetch";

// The header's value when it is all visible ASCII and tabs, else the empty text.
std::string visible_content_type(const tolm::base::HttpStream& stream) {
    const auto value = stream.header("Content-Type");
    if (!value)
        return {};
    // Where char is signed, bytes from 0x80 up are caught by c < 32, elsewhere by c > 126. An
    // empty result makes execute treat the body as plain text.
    for (const char c : *value)
        if (c != '\t' && (c < 32 || c > 126))
            return {};
    return std::string(*value);
}

std::string status_text(int status) {
    const auto phrase = tolm::base::http_reason_phrase(status);
    return phrase.empty() ? std::to_string(status) : fmt::format("{} {}", status, phrase);
}

}  // namespace

tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, WebFetchInput& out) {
    return tolm::base::JsonRecord("WebFetchInput")
        .required("url", out.url)
        .defaulted("prompt", out.prompt)
        .read(node);
}

std::string truncate_fetched_text(std::string text, bool page_cut) {
    if (text.size() <= kWebFetchMaxTextBytes && !page_cut)
        return text;
    // Taken before the resize so that it counts the whole text: 99,999 one-byte characters and a
    // three-byte one are cut to 99,999 bytes but reported as 100002.
    const std::size_t total = text.size();
    text.resize(tolm::base::utf8::truncate_bytes(text, kWebFetchMaxTextBytes).size());
    if (page_cut)
        return fmt::format(
            "{}\n\n... (truncated: the page is larger than {} bytes and was read only that far)", text,
            kWebFetchMaxBodyBytes);
    return fmt::format("{}\n\n... (truncated, {} total characters)", text, total);
}

std::string WebFetchTool::description() const {
    return "Fetches a web page URL and returns its content as text. HTML is automatically converted to plain "
           "text. Use this for reading documentation, APIs, and other web resources.";
}

nlohmann::json WebFetchTool::input_schema() const {
    return {
        {"type", "object"},
        {"properties",
         {{"url", {{"type", "string"}, {"description", "The URL to fetch"}}},
          {"prompt",
           {{"type", "string"}, {"description", "Optional prompt for how to process the content"}}}}},
        {"required", {"url"}},
    };
}

ToolResult WebFetchTool::execute(nlohmann::json input, const ToolContext& ctx) const {
    auto parsed = read_tool_input<WebFetchInput>(input);
    if (!parsed)
        return std::move(parsed).error();
    const std::string& url = parsed->url;

    auto allowed = ctx.request_permission_inner(
        ctx.build_permission_request("WebFetch", "Fetch " + url, std::nullopt, std::nullopt, true));
    if (!allowed)
        return ToolResult::error(allowed.error().display());

    tolm::base::log::debug(kWebFetchLog, "Fetching web page url={}", url);
    // A copy, because the options are moved into create while transport_ must serve later calls.
    auto options = transport_;
    options.total_timeout = time_limit_;
    auto client = tolm::base::HttpClient::create(std::move(options));
    if (!client)
        return ToolResult::error("Failed to create HTTP client: " + client.error().message());

    tolm::base::HttpRequest request;
    request.url = url;
    request.headers = {{"User-Agent", std::string(kWebFetchUserAgent)}};
    request.redirects = tolm::base::RedirectPolicy{kWebFetchMaxRedirects, {}};
    // A page larger than this is read only this far: one answer must not take the process's memory.
    request.max_body_bytes = kWebFetchMaxBodyBytes;
    // In this mode the stream ends normally at the cap, and truncated() later tells a cut page
    // from one of exactly that size, which is whole.
    request.body_limit_mode = tolm::base::BodyLimitMode::truncate;
    auto stream = client->open_stream(request, ctx.cancel_token);
    if (!stream)
        return ToolResult::error(fmt::format("Failed to fetch {}: {}", url, stream.error().message()));
    if (stream->status() < 200 || stream->status() > 299)
        return ToolResult::error(fmt::format("HTTP {} when fetching {}", status_text(stream->status()), url));
    const std::string content_type = visible_content_type(*stream);

    std::string body;
    // A failed read drops the part already gathered, so half a page never reaches the cache.
    for (;;) {
        auto chunk = stream->next_chunk();
        if (!chunk)
            return ToolResult::error("Failed to read response body: " + chunk.error().message());
        if (chunk->kind == tolm::base::StreamRead::Kind::end)
            break;
        body += chunk->bytes;
    }
    // Must come before the save: load_cached_extraction rejects text that is not UTF-8, so a plain
    // page stored raw would miss on every later call. A lone 0xE9 becomes U+FFFD.
    if (!tolm::base::utf8::is_valid(body))
        body = tolm::base::utf8::lossy(body);

    // Looked up by the URL asked for, not the one redirects led to. It follows the status check,
    // so a page that now answers 500 is reported although its text is cached.
    if (auto cached = load_cached_extraction(url))
        return ToolResult::success(std::move(*cached));

    // The match is case-sensitive and may fall anywhere: application/xhtml+xml counts as HTML,
    // while text/HTML does not and keeps its tags.
    const bool is_html = content_type.find("html") != std::string::npos;
    std::string text = is_html ? strip_html(body) : body;
    if (is_html && is_edge_case_html(body, text)) {
        tolm::base::log::debug(kWebFetchLog, "Attempting semantic extraction for edge case url={}", url);
        if (auto extracted = semantic_extraction(body, ctx.config, ctx.cancel_token))
            text = std::move(*extracted);
        else
            tolm::base::log::debug(kWebFetchLog, "Semantic extraction failed, using basic HTML stripping");
    }
    text = truncate_fetched_text(std::move(text), stream->truncated());
    // Saved after the cut, so a later hit returns the same text with its note, and before the move
    // below gives the text away.
    save_cached_extraction(url, text);
    return ToolResult::success(std::move(text));
}

}  // namespace ostrel::tools::web
