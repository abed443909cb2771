// The assistant's texts, compiled in per language ("zh", the default, and "en"): the system prompt, the
// first-run opening, the product guide and the FAQ, plus the block catalogue and the safety floor that the
// session adds to the system prompt. At start-up each language's set is written ("released") under
// data/prompts/L for the model's file tools; data/prompts/override/L may replace the guide and the FAQ.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tolm::ai_session::prompts {

namespace fs = std::filesystem;

inline constexpr std::string_view kTarget = "tolm_lib::ostrel_session::prompts";

// One released language: its directory and the first 8 hex digits of the SHA-256 over its files' names and
// contents.
struct Released {
    std::string lang;
    fs::path dir;
    std::string doc_version;
    bool operator==(const Released&) const = default;
};

// The text without a leading maintainers' comment ("<!--" ... "-->") and the white space after it; a text
// without one, or whose comment never closes, is returned unchanged.
std::string_view strip_header(std::string_view text);

// The compiled texts after strip_header: "en" gives the English set, any other tag the Chinese one.
std::string_view system_text(std::string_view lang);
std::string_view kickoff_text(std::string_view lang);
std::string_view product_text(std::string_view lang);
std::string_view faq_text(std::string_view lang);
// The block catalogue table that replaces {{BLOCK_CATALOG}}.
std::string_view block_catalog(std::string_view lang);
// The section appended after a blank line to every system prompt.
std::string_view safety_floor(std::string_view lang);
// The session's system prompt: placeholders filled ({{PROMPT_DIR}} with `released_dir`, backslashes
// written as slashes) and the safety floor appended.
std::string render_system_prompt(std::string_view lang, const fs::path& released_dir);

// Writes one language's files under base/prompts/L (a file already holding the content is left alone).
// Failures are logged; the record is returned whatever happened.
Released release(const fs::path& base, std::string_view lang);
// "en" then "zh".
std::vector<Released> released_from(const fs::path& base);
// Fills the process's list from `base` unless it is filled already; the "zh" record.
const Released& install(const fs::path& base);
// The record of exactly that tag, else "zh"; fills the list from the data directory first if needed.
const Released& released(std::string_view lang);

namespace builtin {
extern const std::string_view zh_system, zh_kickoff, zh_product, zh_faq;
extern const std::string_view en_system, en_kickoff, en_product, en_faq;
}  // namespace builtin

}  // namespace tolm::ai_session::prompts
