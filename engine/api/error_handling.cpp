/*
 * Sorts a provider's failed HTTP response into a typed ProviderError. parse_error_response first
 * extracts a readable message from the body, then tries three sources in a fixed order: overflow
 * wording, the error code in the JSON, and last the HTTP status. The wording checks,
 * is_context_overflow and refuses_thinking, both run on text normalised by refusal_words, so their
 * phrase tables must be written in that form. The remaining helpers walk the JSON and pick the
 * token limit out of the text.
 */
#include "engine/api/error_handling.hpp"

#include <array>

#include "base/http.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "engine/api/retry.hpp"

namespace ostrel::api {

namespace {

// These win over the overflow patterns: "too many tokens per minute" contains "too many tokens"
// but is a rate limit, not an overlong prompt.
constexpr std::array<std::string_view, 3> kRateLimitExclusions = {"rate limit", "rate_limit", "per minute"};

// Entries must be lower case and free of quotes and backticks, or they can never match. ".*" is
// the only wildcard; every other character is literal. Keep the array size equal to the number of
// entries: a larger size adds empty patterns, and an empty pattern matches any text.
constexpr std::array<std::string_view, 32> kContextOverflowPatterns = {
    "prompt is too long",
    "input length and max_tokens exceed context limit",
    "input is too long for requested model",
    "expected maxlength:",
    "exceeds the context window",
    "maximum context length",
    "input token count.*exceeds the maximum",
    "exceeds the maximum number of tokens allowed",
    "maximum prompt length is",
    "reduce the length of the messages",
    "maximum context length is.*tokens",
    "exceeds the limit of",
    "exceeds the available context size",
    "greater than the context length",
    "context window exceeds limit",
    "exceeded model token limit",
    "prompt too long",
    "too large for model with.*maximum context length",
    "model_context_window_exceeded",
    "context length is only.*tokens",
    "input length.*exceeds.*context length",
    "context_length_exceeded",
    "request entity too large",
    "too many tokens",
    "context.*length.*exceeded",
    "token.*limit.*exceeded",
    "prompt.*too.*long",
    "exceeds.*context.*size",
    "context.*window.*exceeded",
    "max.*tokens.*exceeded",
    "input.*too.*long",
    // Qwen's (DashScope's) words for a request over the model's input limit.
    "range of input length should be",
};

// The ways a vendor says that a model takes no thinking, in the words refusal_words leaves.
constexpr std::array<std::string_view, 7> kThinkingRefusals = {
    "does not support thinking",
    "does not support extended thinking",
    "doesnt support thinking",
    "thinking is not supported",
    "extended thinking is not supported",
    "thinking not supported",
    "thinking: extra inputs are not permitted",
};

// The text lower-cased, without the backticks and quotes vendors put around field names and model ids, so
// that "`max_tokens`" reads as max_tokens.
std::string refusal_words(std::string_view text) {
    std::string lowered = lower_for_match(text);
    std::string out;
    out.reserve(lowered.size());
    for (std::size_t i = 0; i < lowered.size();) {
        const auto d = tolm::base::utf8::decode_at(lowered, i);
        const char32_t c = d.scalar;
        // The curly quotes are included, so "doesn't" becomes "doesnt" with either apostrophe,
        // which is the spelling kThinkingRefusals holds.
        const bool quote = c == U'`' || c == U'\'' || c == U'"' || c == U'\u2018' || c == U'\u2019' ||
                           c == U'\u201C' || c == U'\u201D';
        if (!quote)
            out.append(lowered, i, d.length);
        i += d.length;
    }
    return out;
}

// Each ".*"-separated piece must occur in order, each searched after the previous match.
bool wildcard_match(std::string_view text, std::string_view pattern) {
    std::size_t from = 0;
    while (true) {
        const auto star = pattern.find(".*");
        // Without a further ".*", star is npos and substr yields the whole rest of the pattern as
        // the last piece.
        const auto piece = pattern.substr(0, star);
        const auto at = text.find(piece, from);
        if (at == std::string_view::npos)
            return false;
        // Taking the earliest match of each piece is enough, as it leaves the most text for the
        // pieces after it. For "prompt.*too.*long" in "prompt is far too long", the search resumes
        // at 6 and then at 17. Unlike a regex dot, the gap may span line breaks.
        from = at + piece.size();
        if (star == std::string_view::npos)
            return true;
        pattern.remove_prefix(star + 2);
    }
}

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// The words are views into text, which must outlive them. Runs of whitespace give no empty words,
// and blank text gives an empty list.
std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size()) {
        auto d = tolm::base::utf8::decode_at(text, i);
        if (tolm::base::utf8::is_whitespace(d.scalar)) {
            i += d.length;
            continue;
        }
        std::size_t start = i;
        while (i < text.size()) {
            auto c = tolm::base::utf8::decode_at(text, i);
            if (tolm::base::utf8::is_whitespace(c.scalar))
                break;
            i += c.length;
        }
        words.push_back(text.substr(start, i - start));
    }
    return words;
}

// The limit a vendor names in its overflow text: a number of 1001 to 9,999,999 preceded, within three
// words, by one of "token", "limit", "context" or "max".
std::optional<std::uint64_t> find_max_tokens(std::string_view body) {
    const auto words = split_whitespace(body);
    for (std::size_t w = 0; w < words.size(); ++w) {
        auto word = words[w];
        const auto first = std::find_if(word.begin(), word.end(), is_ascii_digit);
        if (first == word.end())
            continue;
        // base() of the reverse iterator points one past the last digit, so punctuation around the
        // number falls away: "(8192)," gives 8192.
        const auto last = std::find_if(word.rbegin(), word.rend(), is_ascii_digit).base();
        std::string_view digits(&*first, static_cast<std::size_t>(last - first));
        // A word with anything else between its digits, such as "200,000", is skipped whole.
        if (!std::all_of(digits.begin(), digits.end(), is_ascii_digit))
            continue;
        // Leading zeros do not change the number; anything longer than seven digits is out of range anyway.
        while (digits.size() > 1 && digits.front() == '0')
            digits.remove_prefix(1);
        // Checked before the number is built, so the accumulation below cannot overflow.
        if (digits.size() > 7)
            continue;
        std::uint64_t n = 0;
        for (char c : digits)
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
        if (n < 1001 || n > 9'999'999)
            continue;
        std::string before;
        // Only words before the number count. In "prompt is too long: 205000 tokens > 200000
        // maximum", 205000 follows "is too long:" and is passed over; 200000 follows "205000
        // tokens >" and is returned. Near the start of the text fewer than three words are taken,
        // which keeps w - 3 from wrapping.
        for (std::size_t k = w >= 3 ? w - 3 : 0; k < w; ++k) {
            if (!before.empty())
                before += ' ';
            before += words[k];
        }
        before = lower_for_match(before);
        for (std::string_view hint : {"token", "limit", "context", "max"})
            if (before.find(hint) != std::string::npos)
                return n;
    }
    return std::nullopt;
}

// Follows object keys only; an array or scalar on the way gives null, as a missing key does. The
// result points into doc and is valid only while doc lives unchanged.
const nlohmann::json* at_pointer(const nlohmann::json& doc, std::initializer_list<std::string_view> path) {
    const nlohmann::json* cur = &doc;
    for (auto key : path) {
        if (!cur->is_object())
            return nullptr;
        auto it = cur->find(key);
        if (it == cur->end())
            return nullptr;
        cur = &*it;
    }
    return cur;
}

// A value of another type, such as a null or numeric code, counts as absent, so callers can go on
// to their next choice.
const std::string* string_at(const nlohmann::json& doc, std::initializer_list<std::string_view> path) {
    const auto* v = at_pointer(doc, path);
    return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

bool is_context_overflow(std::string_view text) {
    const auto lowered = refusal_words(text);
    for (auto phrase : kRateLimitExclusions)
        if (lowered.find(phrase) != std::string::npos)
            return false;
    for (auto pattern : kContextOverflowPatterns)
        if (wildcard_match(lowered, pattern))
            return true;
    return false;
}

// Unlike is_context_overflow, this has no exclusions and no wildcards: a phrase anywhere in the
// text is enough.
bool refuses_thinking(std::string_view text) {
    const auto words = refusal_words(text);
    return std::any_of(kThinkingRefusals.begin(), kThinkingRefusals.end(),
                       [&](std::string_view phrase) { return words.find(phrase) != std::string::npos; });
}

ProviderError parse_error_response(std::uint16_t status, std::string_view body, const ProviderId& provider) {
    using PE = ProviderError;
    std::string message;
    std::optional<nlohmann::json> doc;
    // A body that is not valid JSON is no failure here; doc stays empty and the text itself is
    // used below.
    if (auto parsed = tolm::base::parse_json(body, {tolm::base::DuplicateKeys::LastWins, 127}))
        doc = std::move(parsed).value();
    if (doc) {
        const std::string* found = nullptr;
        // The first path that leads to a string wins, so a nested error message is preferred to a
        // top-level one. If none does, the whole document becomes the message.
        for (auto path : {std::initializer_list<std::string_view>{"error", "message"},
                          std::initializer_list<std::string_view>{"error", "error", "message"},
                          std::initializer_list<std::string_view>{"message"},
                          std::initializer_list<std::string_view>{"detail"}}) {
            if ((found = string_at(*doc, path)))
                break;
        }
        message = found ? *found : doc->dump();
    } else {
        const auto trimmed = tolm::base::utf8::trim_start(body);
        if (!trimmed.empty() && trimmed.front() == '<')
            message = "Received HTML error page — check provider endpoint configuration";
        else
            message = std::string(body);
    }

    // The body is searched too, because the telling words may stand in a field other than the
    // message, such as the code. This comes before the status, so a 400 or 429 with overflow
    // wording is still a ContextOverflow.
    if (is_context_overflow(message) || is_context_overflow(body))
        return {provider, PE::ContextOverflow{std::move(message), find_max_tokens(body)}};

    if (doc) {
        const std::string* code = string_at(*doc, {"error", "code"});
        // The type is consulted only when there is no string code.
        if (!code)
            code = string_at(*doc, {"error", "type"});
        if (code && !code->empty()) {
            // A known code outranks the status: insufficient_quota on a 429 is a QuotaExceeded,
            // not a RateLimited. Codes not listed here fall through to the status. The message is
            // moved only in a branch that returns, so later branches still have it.
            if (*code == "insufficient_quota" || *code == "billing_not_active")
                return {provider, PE::QuotaExceeded{std::move(message)}};
            if (*code == "invalid_request_error" || *code == "invalid_prompt")
                return {provider, PE::InvalidRequest{std::move(message)}};
            if (*code == "content_filter" || *code == "content_policy_violation")
                return {provider, PE::ContentFiltered{std::move(message)}};
            // These names also match the overflow patterns, so this catches cases such as a body
            // that mentions a rate limit and was therefore excluded above.
            if (*code == "context_length_exceeded" || *code == "context_window_exceeded")
                return {provider, PE::ContextOverflow{std::move(message), std::nullopt}};
        }
    }

    if (status == 401 || status == 403)
        return {provider, PE::AuthenticationFailed{std::move(message)}};
    // The response is not searched for the model's name, and its message is not carried along.
    if (status == 404)
        return {provider, PE::ModelNotFound{"unknown", {}}};
    // These three 4xx codes are grouped with the 5xx range; whether a retry is worthwhile is left
    // to is_retryable_status.
    if (status == 408 || status == 409 || status == 425 || (status >= 500 && status <= 599))
        return {provider,
                PE::ServerError{status, std::move(message), is_retryable_status(status), std::nullopt}};
    if (status == 413)
        return {provider, PE::ContextOverflow{"Request too large (413)", std::nullopt}};
    if (status == 429) {
        // A 429 can also mean an exhausted account, which the message decides. A plain rate limit
        // drops the message.
        if (is_fatal_message(message))
            return {provider, PE::QuotaExceeded{std::move(message)}};
        return {provider, PE::RateLimited{std::nullopt}};
    }
    // Keeps the raw body beside the message, which may be only an extract or the fixed HTML text.
    return {provider, PE::Other{status, std::move(message), std::string(body)}};
}

// Has no status or body to classify, so the error's own text is all that is passed on.
ProviderError http_request_failed(const ProviderId& provider, const tolm::base::HttpError& error) {
    return ProviderError::other(provider, "HTTP request failed: " + error.message());
}

}  // namespace ostrel::api
