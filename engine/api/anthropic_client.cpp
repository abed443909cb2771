/*
 * Sends message requests and turns the answers into responses or engine errors. create_message
 * chooses by configuration between the Codex endpoint, which gets a single attempt with the
 * request translated both ways, and the Messages API, where send_with_retry repeats failed
 * attempts and hands back an open stream to be read and parsed. Failures travel as EngineError
 * results, including JSON exceptions raised while a body is built. The account source is shared by
 * the whole process, and its entitlement answer is fetched once, so the source has to be installed
 * before the first OAuth request.
 */
#include "engine/api/anthropic_client.hpp"

#include <fmt/format.h>

#include <mutex>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/api/codex_adapter.hpp"
#include "engine/core/resolve.hpp"

namespace ostrel::api {

namespace {

constexpr std::string_view kAnthropicClientLog = "ostrel_api::client";

using tolm::base::HttpStream;
using tolm::base::StreamRead;

// Guards g_source. The accessors copy or replace the pointer under this lock, so a caller's copy
// keeps its source alive even when another is installed meanwhile.
std::mutex g_source_mutex;
std::shared_ptr<AnthropicAccountSource> g_source;

// The account record is looked up once per process, by the first OAuth request; later requests (and
// concurrent first ones, which wait) share that answer, an absent record included.
bool oauth_account_entitled(const std::shared_ptr<AnthropicAccountSource>& source) {
    // The flag is spent even when no source is installed: the answer then stays false for the
    // process, also if a source is set later. If the lookup throws, the flag stays unset and the
    // next request tries again.
    static std::once_flag once;
    static std::optional<bool> entitled;
    std::call_once(once, [&] {
        if (source)
            entitled = source->current_account_entitled();
    });
    return entitled.value_or(false);
}

// Joins the source's flags and then the configured features with commas: flags "a" and "b" with
// features "c" give "a,b,c". Without OAuth the account is not consulted at all. The separator is
// added only between non-empty parts, so the value has no stray comma at either end.
std::string beta_header(const ClientConfig& config) {
    if (!config.use_oauth)
        return config.beta_features;
    auto source = anthropic_account_source();
    bool entitled = oauth_account_entitled(source);
    std::string value;
    if (source) {
        for (const auto& flag : source->oauth_beta_flags(entitled)) {
            if (!value.empty())
                value += ',';
            value += flag;
        }
    }
    if (!config.beta_features.empty()) {
        if (!value.empty())
            value += ',';
        value += config.beta_features;
    }
    return value;
}

// The whole body; a body that cannot be read counts as what arrived so far being unusable.
Result<std::string, tolm::base::HttpError> read_all(HttpStream& stream) {
    std::string body;
    for (;;) {
        auto chunk = stream.next_chunk();
        if (!chunk)
            return tolm::base::err(chunk.error());
        // Only an end chunk completes the body. A chunk that is neither end nor data adds nothing,
        // and reading goes on.
        if (chunk->kind == StreamRead::Kind::end)
            return body;
        if (chunk->kind == StreamRead::Kind::data)
            body += chunk->bytes;
    }
}

// The cast rounds toward zero, so any part below a millisecond is dropped.
std::chrono::milliseconds to_ms(Duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

// substr stops at the end of s, so a text shorter than the prefix compares unequal and needs no
// length check.
bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

// Sets no key: from_config adds one and replaces the base address, and other callers have to fill
// it in themselves.
ClientConfig ClientConfig::defaults() {
    ClientConfig config;
    config.api_base = core::vendor_endpoints().anthropic;
    config.request_timeout = request_timeout_limit();
    return config;
}

// A null pointer removes the source. OAuth requests then carry just the configured beta features.
void set_anthropic_account_source(std::shared_ptr<AnthropicAccountSource> source) {
    std::lock_guard lock(g_source_mutex);
    g_source = std::move(source);
}

std::shared_ptr<AnthropicAccountSource> anthropic_account_source() {
    std::lock_guard lock(g_source_mutex);
    return g_source;
}

// Makes one attempt, without the retry loop that the Messages API gets. The error kind tells the
// stage: "other" for a request that could not be opened, "api" for a body that broke off or a
// failed status, "json" for a request or answer that could not be converted.
Result<anthropic::CreateMessageResponse, EngineError> create_message_codex(
    const ClientConfig& config, const anthropic::CreateMessageRequest& request, std::string_view url,
    const CancellationToken& cancel) {
    tolm::base::HttpRequest http_request;
    http_request.method = "POST";
    http_request.url = std::string(url);
    http_request.headers = {{"Authorization", "Bearer " + config.api_key},
                            {"Content-Type", "application/json"}};
    // dump throws on strings that are not valid UTF-8, so the conversion and the dump share one
    // handler.
    try {
        http_request.body = anthropic_to_openai_request(request).dump();
    } catch (const nlohmann::json::exception& e) {
        return tolm::base::err(EngineError::json(e.what()));
    }
    http_request.total_timeout = to_ms(config.request_timeout);
    // A client of default settings made for this one call.
    tolm::base::HttpClient http;
    auto opened = http.open_stream(http_request, cancel);
    if (!opened) {
        return tolm::base::err(
            EngineError::other(fmt::format("Codex request failed: {}", opened.error().message())));
    }
    auto bytes = read_all(*opened);
    if (!bytes)
        return tolm::base::err(EngineError::api(fmt::format("HTTP error: {}", bytes.error().message())));
    std::string text = tolm::base::utf8::lossy(*bytes);
    // The status is examined after the body has been read, because the error for a failed status
    // is built from that text.
    int status = opened->status();
    if (status < 200 || status > 299) {
        return tolm::base::err(
            AnthropicClient::parse_api_error(static_cast<std::uint16_t>(status), text, std::nullopt));
    }
    nlohmann::json answer;
    try {
        answer = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return tolm::base::err(EngineError::json(e.what()));
    }
    return build_anthropic_response(parse_openai_response(answer), request.model);
}

tolm::base::Result<tolm::base::HttpClient, tolm::base::HttpError> build_anthropic_client(Duration timeout) {
    tolm::base::HttpClientOptions options;
    options.total_timeout = to_ms(timeout);
    return tolm::base::HttpClient::create(std::move(options));
}

Result<AnthropicClient, EngineError> AnthropicClient::create(ClientConfig config) {
    return create(std::move(config), tolm::base::HttpClientOptions{});
}

// The configured request timeout overwrites whatever total timeout the given transport options
// carry; the other options are kept.
Result<AnthropicClient, EngineError> AnthropicClient::create(ClientConfig config,
                                                             tolm::base::HttpClientOptions transport) {
    transport.total_timeout = to_ms(config.request_timeout);
    auto http = tolm::base::HttpClient::create(std::move(transport));
    if (!http)
        return tolm::base::err(EngineError::http(http.error().message()));
    return AnthropicClient(std::move(config),
                           std::make_shared<const tolm::base::HttpClient>(std::move(*http)));
}

// A missing key fails here, before a client exists. create itself accepts an empty key, and
// create_message reports it at the first request.
Result<AnthropicClient, EngineError> AnthropicClient::from_config(const core::Config& config) {
    auto key = config.resolve_api_key();
    if (!key)
        return tolm::base::err(EngineError::other("No API key found"));
    ClientConfig settings = ClientConfig::defaults();
    settings.api_key = std::move(*key);
    settings.api_base = config.resolve_api_base();
    return create(std::move(settings));
}

// The body is tried as a structured error first. If it cannot be read as one, its raw text goes
// into a plain status error, so a 401 with an HTML page is not reported as an authentication
// error. With a readable body, 529 gets the "Overloaded: " prefix, 401 becomes an authentication
// error without the delay, and other codes keep their message and delay.
EngineError AnthropicClient::parse_api_error(std::uint16_t status, std::string_view body,
                                             std::optional<Duration> server_delay) {
    std::optional<std::chrono::milliseconds> delay;
    if (server_delay)
        delay = to_ms(*server_delay);
    auto parsed = anthropic::read_api_error_response(body);
    if (!parsed)
        return EngineError::api_status(status, std::string(body), delay);
    const std::string& message = parsed->error.message;
    if (status == 529)
        return EngineError::api_status(529, "Overloaded: " + message, delay);
    if (status == 401)
        return EngineError::authentication(message);
    return EngineError::api_status(status, message, delay);
}

// Returns the stream of the first answer with a 2xx status, its body still unread. max_retries
// counts the attempts after the first: with 2, the third failure is returned, and with 0 one
// request is sent.
Result<HttpStream, EngineError> AnthropicClient::send_with_retry(const nlohmann::json& body,
                                                                 std::uint32_t max_retries,
                                                                 const CancellationToken& cancel) const {
    tolm::base::HttpRequest request;
    request.method = "POST";
    request.url = config_.api_base + "/v1/messages";
    // Built once ahead of the loop, so each attempt sends identical headers and body. In OAuth
    // mode this may wait for the account lookup.
    std::string beta = beta_header(config_);
    try {
        request.body = body.dump();
    } catch (const nlohmann::json::exception& e) {
        return tolm::base::err(EngineError::api(fmt::format("Failed to serialize request: {}", e.what())));
    }
    request.headers = {
        {"anthropic-version", config_.api_version},
        {"anthropic-beta", beta},
        {"content-type", "application/json"},
        {"accept", "text/event-stream"},
    };
    // Exactly one credential header is sent. api_key holds the OAuth token in the first case and
    // the API key in the second.
    if (config_.use_oauth) {
        request.headers.emplace_back("Authorization", "Bearer " + config_.api_key);
    } else {
        request.headers.emplace_back("x-api-key", config_.api_key);
    }
    // A keyed request never follows a redirect: the key must not reach another host.
    request.redirects.reset();

    for (std::uint32_t attempt = 1;; ++attempt) {
        // Checked before each attempt. Cancellation while opening or waiting is handled where it
        // occurs, and all three give the same cancelled error.
        if (cancel.is_cancelled())
            return tolm::base::err(EngineError::cancelled());
        // A starting value only: every path below either returns or assigns the real error before
        // it is classified.
        EngineError error = EngineError::api("");
        auto opened = http_->open_stream(request, cancel);
        if (!opened) {
            if (opened.error().code == tolm::base::HttpErrorCode::cancelled)
                return tolm::base::err(EngineError::cancelled());
            // A request the HTTP client refuses to build (bad URL or header) fails the same way every time.
            const auto code = opened.error().code;
            const bool unbuildable = code == tolm::base::HttpErrorCode::invalid_url ||
                                     code == tolm::base::HttpErrorCode::invalid_header ||
                                     code == tolm::base::HttpErrorCode::invalid_method ||
                                     code == tolm::base::HttpErrorCode::invalid_option;
            // The prefix is the only trace of an unbuildable request in the error that
            // classify_engine_error receives.
            error = EngineError::api(fmt::format(
                "connection error: {}{}", unbuildable ? "builder error: " : "", opened.error().message()));
        } else if (opened->status() >= 200 && opened->status() <= 299) {
            return std::move(*opened);
        } else {
            // If the error body cannot be read, its text counts as empty, and the status and the
            // server's delay still make up the error.
            auto server_delay = retry_after(opened->headers());
            auto text = read_all(*opened);
            std::string body_text = text ? tolm::base::utf8::lossy(*text) : std::string();
            error = parse_api_error(static_cast<std::uint16_t>(opened->status()), body_text, server_delay);
        }

        RetryDecision decision = classify_engine_error(error);
        // The attempt limit holds even for errors that are worth repeating, and the error returned
        // is that of the last attempt.
        if (decision.kind == RetryDecision::Kind::DoNotRetry || attempt > max_retries) {
            return tolm::base::err(std::move(error));
        }
        std::optional<Duration> server_delay;
        // A delay is passed on only when the decision names one; otherwise the retry policy works
        // from the attempt number alone.
        if (decision.kind == RetryDecision::Kind::RetryAfter)
            server_delay = decision.delay;
        Duration wait = config_.retry.delay_for(attempt, server_delay);
        tolm::base::log::warn(
            kAnthropicClientLog,
            "Retryable API error, backing off attempt={} max_retries={} wait_ms={} error={}", attempt,
            max_retries, to_ms(wait).count(), error.display());
        // A false result means the wait was cut short by cancellation, so no further attempt is
        // made.
        if (!tolm::base::sleep_for(cancel, to_ms(wait)))
            return tolm::base::err(EngineError::cancelled());
    }
}

// Guesses the provider from the start of the model name so that the hint can name the right option
// and variable. The first match wins and case matters: "gpt-4o" gets the OpenAI hint, while a name
// that matches no prefix gets the Anthropic one.
EngineError missing_api_key_error(std::string_view model) {
    const std::string m(model);
    std::string hint;
    if (starts_with(model, "gemini") || starts_with(model, "gemma")) {
        hint = fmt::format("Model '{}' is a Google model. Use `--provider google` or set GOOGLE_API_KEY.", m);
    } else if (starts_with(model, "gpt-") || starts_with(model, "o1") || starts_with(model, "o3") ||
               starts_with(model, "o4")) {
        hint =
            fmt::format("Model '{}' is an OpenAI model. Use `--provider openai` or set OPENAI_API_KEY.", m);
    } else if (starts_with(model, "deepseek")) {
        hint = fmt::format(
            "Model '{}' is a DeepSeek model. Use `--provider deepseek` or set DEEPSEEK_API_KEY.", m);
    } else if (starts_with(model, "grok")) {
        hint = fmt::format("Model '{}' is an xAI model. Use `--provider xai` or set XAI_API_KEY.", m);
    } else if (starts_with(model, "mistral") || starts_with(model, "codestral")) {
        hint =
            fmt::format("Model '{}' is a Mistral model. Use `--provider mistral` or set MISTRAL_API_KEY.", m);
    } else if (starts_with(model, "command-")) {
        hint = fmt::format("Model '{}' is a Cohere model. Use `--provider cohere` or set COHERE_API_KEY.", m);
    } else if (starts_with(model, "llama")) {
        // Names two choices, because such a model may be hosted or run locally.
        hint = fmt::format(
            "Model '{}' looks like a Llama model. Use `--provider groq` (set GROQ_API_KEY) or `--provider "
            "ollama` for local.",
            m);
    } else {
        hint =
            "Set ANTHROPIC_API_KEY, run `ostrel auth login`, or use --provider to select a different "
            "provider "
            "(e.g. --provider openai).";
    }
    return EngineError::authentication("No API key for the selected model. " + hint);
}

Result<anthropic::CreateMessageResponse, EngineError> AnthropicClient::create_message(
    anthropic::CreateMessageRequest request, const CancellationToken& cancel) const {
    // Comes before the key check and the retry loop, which therefore apply to the Messages API
    // only.
    if (config_.use_codex) {
        // The ChatGPT token belongs to the Codex endpoint only; it never goes to the Messages API.
        return create_message_codex(
            config_, request, core::vendor_endpoints().chatgpt + std::string(kCodexResponsesPath), cancel);
    }
    // Covers the OAuth mode too, since the token is kept in the same field. Nothing is sent
    // without one.
    if (config_.api_key.empty())
        return tolm::base::err(missing_api_key_error(request.model));
    // The request was taken by value, so this leaves the caller's copy unchanged. The answer is
    // read as one JSON document below, which a streamed reply would not be.
    request.stream = false;
    nlohmann::json body;
    try {
        body = request.to_json();
    } catch (const nlohmann::json::exception& e) {
        return tolm::base::err(EngineError::json(e.what()));
    }
    // Retries end once a 2xx answer is open. A body that breaks off or does not parse after that
    // is returned as an error without another attempt.
    auto response = send_with_retry(body, config_.retry.max_retries, cancel);
    if (!response)
        return tolm::base::err(std::move(response.error()));
    auto text = read_all(*response);
    if (!text)
        return tolm::base::err(EngineError::api(fmt::format("HTTP error: {}", text.error().message())));
    auto parsed = anthropic::read_create_message_response(*text);
    if (!parsed)
        return tolm::base::err(EngineError::json(parsed.error().to_string()));
    return std::move(*parsed);
}

}  // namespace ostrel::api
