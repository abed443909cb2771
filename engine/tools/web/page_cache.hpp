// WebFetch's page cache and its model-assisted extraction. The cache keeps the final text the tool returned
// for a URL in "web_cache/<url_hash>.txt" under the engine home (looked up anew on every use); entries never
// expire and are never replaced by the tool. The extraction asks a small model, through the configured
// Messages endpoint, for the main text of a page the plain conversion renders badly.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.hpp"

namespace ostrel::core {
struct Config;
}

namespace ostrel::tools::web {

inline constexpr std::string_view kExtractionModel = "claude-haiku-4-5";
inline constexpr std::uint32_t kExtractionMaxTokens = 2000;
inline constexpr std::size_t kExtractionPageBytes = 20'000;
inline constexpr std::string_view kExtractionSystemPrompt =
    "You are a content extraction expert. Given HTML, extract and return only the main text content. Return "
    "just plain text, no markdown or formatting.";

// SipHash-1-3 (zero keys) of the URL's bytes and a 0xFF byte, in lower-case hex without leading zeros.
std::string url_hash(std::string_view url);
// "<engine home>/web_cache".
std::filesystem::path web_cache_dir();

// The stored text for the URL; nothing when there is none or it does not read as UTF-8 (logged).
std::optional<std::string> load_cached_extraction(std::string_view url);
// Stores the text for the URL (written atomically); failures are logged only.
void save_cached_extraction(std::string_view url, std::string_view text);

// The user message of an extraction request: the page, cut to 20,000 bytes (on a character boundary) with
// "..." after a cut.
std::string extraction_prompt(std::string_view html);
// The model's text for the page, or nothing when the client cannot be made, the call fails or the answer
// holds no text block (each logged).
std::optional<std::string> semantic_extraction(std::string_view html, const core::Config& config,
                                               const tolm::base::CancellationToken& cancel);

}  // namespace ostrel::tools::web
