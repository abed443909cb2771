/*
 * Keeps page texts on disk under a name hashed from the URL, and asks a model for the main text of
 * a page. Loading and saving meet only through that name, so both must build it alike; their
 * failures show up in the log and, for a load, as an absent result. Extraction builds its prompt,
 * sends one request and picks the text out of the reply. It neither reads nor writes the cache,
 * which is left to the caller.
 */
#include "engine/tools/web/page_cache.hpp"

#include <fmt/format.h>

#include <system_error>

#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/api/anthropic_client.hpp"
#include "engine/api/anthropic_wire.hpp"
#include "engine/core/config.hpp"
#include "engine/core/settings.hpp"

namespace ostrel::tools::web {

namespace {

constexpr std::string_view kPageCacheLog = "ostrel_tools::web_fetch";

std::filesystem::path cache_file(std::string_view url) {
    return web_cache_dir() / (url_hash(url) + ".txt");
}

}  // namespace

std::string url_hash(std::string_view url) {
    // The name depends on the 0xFF byte as well as the URL, so a change to the bytes fed in or to
    // the hex format leaves existing entries unreachable. As it stands, "abc" gives
    // ef09e0f4895a251d.
    tolm::base::SipHasher13 hasher;
    hasher.write(url);
    const unsigned char terminator = 0xFF;
    hasher.write(&terminator, 1);
    return fmt::format("{:x}", hasher.finish());
}

std::filesystem::path web_cache_dir() {
    return core::Settings::config_dir() / "web_cache";
}

std::optional<std::string> load_cached_extraction(std::string_view url) {
    const auto file = cache_file(url);
    std::error_code ec;
    (void)std::filesystem::status(file, ec);
    // status() sets ec for a missing file too, so a page not cached yet returns here quietly;
    // otherwise it would go on to read_file and be logged as a failed load.
    if (ec)
        return std::nullopt;
    auto text = tolm::base::read_file(file);
    std::string error;
    if (!text)
        error = text.error().message();
    else if (!tolm::base::utf8::is_valid(*text))
        error = "stream did not contain valid UTF-8";
    // An empty file raises no error and is a hit: the caller gets an empty string, not nullopt.
    if (!error.empty()) {
        tolm::base::log::debug(kPageCacheLog, "Failed to load cache file={} error={}", file.string(), error);
        return std::nullopt;
    }
    tolm::base::log::debug(kPageCacheLog, "Loaded cached web content file={}", file.string());
    return std::move(*text);
}

void save_cached_extraction(std::string_view url, std::string_view text) {
    const auto dir = web_cache_dir();
    std::error_code ec;
    // A directory that already exists is no error, so every save can make this call.
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        tolm::base::log::warn(kPageCacheLog, "Failed to create cache directory dir={} error={}", dir.string(),
                              ec.message());
        return;
    }
    const auto file = dir / (url_hash(url) + ".txt");
    if (auto written = tolm::base::write_file_atomic(file, text); !written) {
        tolm::base::log::warn(kPageCacheLog, "Failed to write cache file file={} error={}", file.string(),
                              written.error().code.message());
        return;
    }
    tolm::base::log::debug(kPageCacheLog, "Cached extracted web content file={}", file.string());
}

std::string extraction_prompt(std::string_view html) {
    std::string page;
    if (html.size() <= kExtractionPageBytes) {
        page = html;
    } else {
        // For 19,999 one-byte characters, a two-byte one and "tail" (20,005 bytes), the limit
        // falls inside the two-byte character, so 19,999 bytes and the dots remain.
        page = tolm::base::utf8::truncate_bytes(html, kExtractionPageBytes);
        page += "...";
    }
    return "Extract the main content from this HTML and return only the text:\n\n" + page;
}

std::optional<std::string> semantic_extraction(std::string_view html, const core::Config& config,
                                               const tolm::base::CancellationToken& cancel) {
    auto client = api::AnthropicClient::from_config(config);
    if (!client) {
        tolm::base::log::warn(kPageCacheLog,
                              "Failed to create Anthropic client for semantic extraction error={}",
                              client.error().display());
        return std::nullopt;
    }
    auto request =
        api::anthropic::CreateMessageRequestBuilder(std::string(kExtractionModel), kExtractionMaxTokens)
            .messages(std::vector<api::anthropic::ApiMessage>{
                api::anthropic::ApiMessage{"user", nlohmann::json(extraction_prompt(html))}})
            .system(api::anthropic::SystemPrompt::text(std::string(kExtractionSystemPrompt)))
            .build();
    auto response = client->create_message(std::move(request), cancel);
    if (!response) {
        tolm::base::log::warn(kPageCacheLog, "Semantic extraction API call failed error={}",
                              response.error().display());
        return std::nullopt;
    }
    for (const auto& block : response->content) {
        if (!block.is_object())
            continue;
        const auto type = block.find("type");
        const auto text = block.find("text");
        // Blocks of other kinds may come first: a thinking block followed by the text "MAIN" gives
        // "MAIN". The is_string check on the text must precede get_ref, which throws on another
        // type.
        if (type == block.end() || !type->is_string() || *type != "text" || text == block.end() ||
            !text->is_string())
            continue;
        const auto& extracted = text->get_ref<const std::string&>();
        tolm::base::log::debug(kPageCacheLog, "Semantic extraction successful extracted_len={}",
                               extracted.size());
        // Copied into the result, since the reference points into response, which ends with this
        // call.
        return extracted;
    }
    tolm::base::log::warn(kPageCacheLog, "No text block in semantic extraction response");
    return std::nullopt;
}

}  // namespace ostrel::tools::web
