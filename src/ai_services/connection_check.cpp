#include "src/ai_services/connection_check.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/http.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/api/effort_support.hpp"
#include "engine/api/error_handling.hpp"
#include "engine/api/output_limit.hpp"
#include "engine/api/stream_parser.hpp"
#include "src/ai_services/chat_request.hpp"

namespace tolm::ai_services {
namespace {

namespace utf8 = base::utf8;
using namespace std::chrono_literals;

constexpr std::string_view kLogTarget = "tolm_lib::llm";
constexpr auto kTimeLimit = 10s;
// A larger answer is not read: a test reply is a few hundred bytes.
constexpr std::uint64_t kMaxBody = 1024 * 1024;

bool is_blank_text(std::string_view text) {
    return utf8::trim(text).empty();
}

bool is_key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The effective settings of a test: the input where it says something, else the saved record.
struct Effective {
    std::string protocol;
    std::optional<std::string> base_url;
    std::string model;
    std::string key;
    std::string name;
};

Effective effective_settings(const AiServices& services, const ProviderInput& input) {
    std::optional<ProviderRecord> saved;
    if (input.provider_id) {
        for (auto& r : services.records()) {
            if (r.provider_id == *input.provider_id) {
                saved = std::move(r);
                break;
            }
        }
    }
    Effective e;
    e.protocol = !is_blank_text(input.protocol) ? input.protocol : saved ? saved->protocol : "openai";
    if (input.base_url && !is_blank_text(*input.base_url))
        e.base_url = input.base_url;
    else if (saved)
        e.base_url = saved->base_url;
    e.model = !is_blank_text(input.model) ? input.model : saved ? saved->model : "";
    if (input.api_key && !is_blank_text(*input.api_key))
        e.key = *input.api_key;
    else if (input.provider_id)
        e.key = services.stored_key(*input.provider_id).value_or("");
    e.name = !is_blank_text(input.name) ? input.name : e.model;
    return e;
}

std::string base_to_call(const AiServices& services, const Effective& e) {
    if (!e.base_url || is_blank_text(*e.base_url))
        return services.endpoints().for_protocol(e.protocol);
    std::string base(utf8::trim(*e.base_url));
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base;
}

// A ".localhost" name is local by its name alone, so it must also connect locally whatever the resolver
// says: the key-less request of a local endpoint never leaves the machine.
std::vector<base::PinnedAddress> loopback_pins(std::string_view url) {
    auto parsed = base::parse_url(url);
    if (!parsed || !parsed->host.ends_with(".localhost"))
        return {};
    return {base::PinnedAddress{parsed->host, parsed->port_or_default(), {"127.0.0.1", "::1"}}};
}

// What a reply to the streamed request began with: the JSON of its first event that carries data, with the
// event's name; or, from a service that answered with one JSON document though a stream was asked for, that
// document. Only this much is read: a service that streams the chat's reply has passed once it opened so.
struct Opening {
    nlohmann::json data;  // null when nothing readable came within the cap
    std::string event;
    bool whole = false;  // the reply was one document, not a stream
};

Opening read_opening(base::HttpStream& stream) {
    ostrel::api::SseByteDecoder lines;
    ostrel::api::SseLineParser frames;
    std::string body;
    const auto first_event = [&](std::string_view line) -> std::optional<Opening> {
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        auto frame = frames.feed_line(line);
        if (!frame || frame->data.empty())
            return std::nullopt;
        auto parsed = base::parse_json(frame->data);
        return Opening{parsed ? std::move(*parsed) : nlohmann::json(nullptr), frame->event.value_or(""),
                       false};
    };
    for (;;) {
        auto chunk = stream.next_chunk();
        if (!chunk)
            return {};
        if (chunk->kind == base::StreamRead::Kind::end)
            break;
        if (body.size() <= kMaxBody)
            body += chunk->bytes;
        for (const auto& line : lines.push(chunk->bytes))
            if (auto opened = first_event(line))
                return std::move(*opened);
        if (body.size() > kMaxBody)
            return {};
    }
    // The end of the body also ends its last line and event.
    for (const std::string_view line : {lines.pending(), std::string_view()})
        if (auto opened = first_event(line))
            return std::move(*opened);
    if (stream.truncated())
        return {};
    auto parsed = base::parse_json(body);
    return Opening{parsed ? std::move(*parsed) : nlohmann::json(nullptr), "", true};
}

// The service's own words in an error event of its stream ({"error": {"message", "type"}}, the Messages
// protocol's event "error" too); none when the event is not an error.
struct StreamErrorEvent {
    std::string type;
    std::string message;
};
std::optional<StreamErrorEvent> stream_error(const Opening& opening) {
    const auto& data = opening.data;
    if (!data.is_object())
        return std::nullopt;
    const bool error = opening.event == "error" || (data.contains("error") && data["error"].is_object()) ||
                       (data.contains("type") && data["type"] == "error");
    if (!error)
        return std::nullopt;
    StreamErrorEvent said;
    const auto inner = data.find("error");
    if (inner != data.end() && inner->is_object()) {
        if (const auto message = inner->find("message"); message != inner->end() && message->is_string())
            said.message = message->get<std::string>();
        if (const auto type = inner->find("type"); type != inner->end() && type->is_string())
            said.type = type->get<std::string>();
    }
    return said;
}

bool has_expected_shape(const nlohmann::json& body, bool anthropic) {
    if (!body.is_object())
        return false;
    if (anthropic) {
        auto content = body.find("content");
        auto type = body.find("type");
        return (content != body.end() && content->is_array()) ||
               (type != body.end() && type->is_string() && type->get<std::string>() == "message");
    }
    auto choices = body.find("choices");
    return choices != body.end() && choices->is_array();
}

// Whether a stream opened as the protocol's does: the Messages protocol with its "message_start" event, Chat
// Completions with a chunk that carries "choices".
bool opens_as_expected(const Opening& opening, bool anthropic) {
    const auto& data = opening.data;
    if (!data.is_object())
        return false;
    if (anthropic)
        return opening.event == "message_start" || (data.contains("type") && data["type"] == "message_start");
    const auto choices = data.find("choices");
    return choices != data.end() && choices->is_array();
}

std::string service_message(const nlohmann::json& body) {
    if (!body.is_object())
        return {};
    auto error = body.find("error");
    if (error == body.end() || !error->is_object())
        return {};
    auto message = error->find("message");
    if (message == error->end() || !message->is_string())
        return {};
    return message->get<std::string>();
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
    auto d = std::chrono::steady_clock::now() - start;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

TestFailure status_failure(int status) {
    switch (status) {
        case 401:
        case 403:
            return TestFailure::KeyRefused;
        case 404:
            return TestFailure::EndpointMissing;
        case 429:
            return TestFailure::RateLimited;
        default:
            return TestFailure::HttpError;
    }
}

// The window shows its own words for the failure; the client's and the service's text go to the log (the
// key the service echoed is masked in it already).
void log_failure(const TestResult& result) {
    base::log::warn(kLogTarget, "[llm] 连接测试失败 failure={} status={}：{}",
                    result.failure ? test_failure_word(*result.failure) : "-",
                    result.status ? std::to_string(*result.status) : "-", result.error.value_or(""));
}

}  // namespace

std::string_view test_failure_word(TestFailure failure) {
    return kTestFailureWords.at(static_cast<std::size_t>(failure));
}

nlohmann::json TestResult::to_json() const {
    return nlohmann::json{
        {"ok", ok},
        {"latency_ms", latency_ms},
        {"error", error ? nlohmann::json(*error) : nlohmann::json(nullptr)},
        {"failure", failure ? nlohmann::json(test_failure_word(*failure)) : nlohmann::json()},
        {"status", status ? nlohmann::json(*status) : nlohmann::json()},
        {"supported_models", supported_models}};
}

base::Result<TestResult, LlmError> test_connection(const AiServices& services, const ProviderInput& input,
                                                   const base::CancellationToken& cancel) {
    Effective e = effective_settings(services, input);
    ProviderInput check{e.name, e.protocol, e.model, input.provider_id, e.base_url, e.key};
    bool stored = input.provider_id && services.has_key(*input.provider_id);
    if (auto v = services.validate(check, stored); !v)
        return base::err(std::move(v).error());

    const bool anthropic = e.protocol == "anthropic";
    std::string base = base_to_call(services, e);
    const bool local = is_local_endpoint(base);
    const ChatProvider provider =
        chat_provider(input.provider_id.value_or(""), e.protocol, e.model, base, services.endpoints());

    TestResult result;
    // The chat's provider sends nothing for this model: neither does the test.
    if (auto refused = refused_model(provider, e.model)) {
        result.error = std::move(refused->message);
        result.failure = TestFailure::ModelUnsupported;
        result.supported_models = std::move(refused->supported);
        log_failure(result);
        return result;
    }

    base::HttpClientOptions options;
    options.connect_timeout = kTimeLimit;
    options.total_timeout = kTimeLimit;
    options.pinned = loopback_pins(base);
    auto client = base::HttpClient::create(std::move(options));
    if (!client)
        return base::err(LlmError{"INTERNAL", "创建测试客户端失败：" + client.error().message()});

    // The request goes where the chat's go, with the chat's headers, the output limit and the reasoning
    // settings the chat asks for: a service that refuses the chat refuses the test.
    base::HttpRequest request;
    request.method = "POST";
    request.url = chat_endpoint(e.protocol, base, services.endpoints()).url;
    request.headers.emplace_back("Content-Type", "application/json");
    request.headers.emplace_back("Accept", "text/event-stream");
    if (anthropic)
        for (auto& header : anthropic_version_headers())
            request.headers.push_back(std::move(header));
    if (!e.key.empty()) {
        if (anthropic)
            request.headers.emplace_back("x-api-key", e.key);
        else
            request.headers.emplace_back("Authorization", "Bearer " + e.key);
    }
    const std::string limit_field(output_limit_field(e.protocol, e.model));
    std::uint32_t limit = chat_output_limit(e.protocol, e.model);
    nlohmann::json reasoning = chat_reasoning_fields(provider, e.model);
    const auto body_with = [&] {
        nlohmann::json body{{limit_field, limit},
                            {"messages", nlohmann::json::array({{{"role", "user"}, {"content", "ping"}}})},
                            {"model", e.model}};
        body.update(reasoning);
        body.update(chat_stream_fields(e.protocol));
        return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    request.body = body_with();
    request.max_body_bytes = kMaxBody + 1;
    request.body_limit_mode = base::BodyLimitMode::truncate;

    // A refusal the chat answers by sending its request once more (without the thinking the model does not
    // take, within the output limit the service named) is answered so here too, each once; what was learned
    // is kept for the model, so that the chat's first request already goes through. A service that refuses
    // for now (rate-limited or overloaded) is asked again as the chat's loop asks it: by the same decision,
    // after the same wait, within the same number of retries.
    const auto retry = chat_retry();
    std::uint32_t retried = 0;
    bool thinking_dropped = false;
    bool limit_lowered = false;
    for (;;) {
        const auto start = std::chrono::steady_clock::now();
        auto response = client->open_stream(request, cancel);
        result.latency_ms = elapsed_ms(start);
        if (!response) {
            const auto& failure = response.error();
            if (failure.code == base::HttpErrorCode::timeout) {
                result.error = "请求超时（10 秒）";
                result.failure = TestFailure::Timeout;
            } else {
                result.error =
                    std::string(local ? "无法连接本机端点：" : "无法连接端点：") + failure.message();
                result.failure = failure.code == base::HttpErrorCode::resolve_failed
                                     ? TestFailure::NameNotFound
                                 : local ? TestFailure::LocalUnreachable
                                         : TestFailure::Unreachable;
            }
            log_failure(result);
            return result;
        }
        const int status = response->status();
        result.status = static_cast<std::uint16_t>(status);
        ChatRefusal refused;
        std::string said;
        if (status >= 200 && status <= 299) {
            const Opening opening = read_opening(*response);
            const auto event = opening.whole ? std::nullopt : stream_error(opening);
            if (!event) {
                result.ok = opening.whole ? has_expected_shape(opening.data, anthropic)
                                          : opens_as_expected(opening, anthropic);
                if (!result.ok) {
                    result.error = "响应不是预期的协议格式，检查 API 类型与 Base URL";
                    result.failure = TestFailure::BadFormat;
                    log_failure(result);
                }
                return result;
            }
            said = event->message;
            refused = chat_stream_refusal(event->type, event->message);
        } else {
            refused = chat_refusal(provider, *response);
            said = service_message(base::parse_json(refused.body).value_or(nullptr));
            if (status == 400 || status == 422) {
                bool resend = false;
                if (!thinking_dropped && reasoning.contains("thinking") && anthropic &&
                    ostrel::api::refuses_thinking(said)) {
                    ostrel::api::effort_support::remember_thinking_refused(e.model);
                    reasoning = chat_reasoning_fields(provider, e.model);
                    thinking_dropped = resend = true;
                } else if (const auto named = ostrel::api::output_limit_in_refusal(said, limit);
                           named && !limit_lowered) {
                    ostrel::api::remember_output_limit(e.model, *named);
                    limit = *named;
                    // The thinking budget goes below the new limit, as the chat's does.
                    reasoning = chat_reasoning_fields(provider, e.model);
                    limit_lowered = resend = true;
                }
                if (resend) {
                    request.body = body_with();
                    continue;
                }
            }
        }
        if (refused.temporary && refused.decision.kind != ostrel::api::RetryDecision::Kind::DoNotRetry &&
            retried < retry.max_retries) {
            ++retried;
            std::optional<ostrel::api::Duration> asked;
            if (refused.decision.kind == ostrel::api::RetryDecision::Kind::RetryAfter)
                asked = refused.decision.delay;
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(retry.delay_for(retried, asked));
            base::log::info(kLogTarget, "[llm] 连接测试：服务暂时拒绝（HTTP {}），{} 毫秒后第 {}/{} 次重试",
                            status, wait.count(), retried, retry.max_retries);
            if (base::sleep_for(cancel, wait))
                continue;
        }
        result.error =
            describe_http_error(static_cast<std::uint16_t>(status), scrub_key_literal(said, e.key));
        result.failure = refused.temporary ? (status == 429 ? TestFailure::RateLimited : TestFailure::Busy)
                         : status >= 200 && status <= 299 ? TestFailure::HttpError
                                                          : status_failure(status);
        log_failure(result);
        return result;
    }
}

std::string scrub_key_literal(std::string_view text, std::string_view key) {
    auto needle = utf8::trim(key);
    if (needle.empty())
        return std::string(text);
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        auto hit = text.find(needle, pos);
        if (hit == std::string_view::npos)
            break;
        out.append(text.substr(pos, hit - pos));
        out.append(kKeyMask);
        pos = hit + needle.size();
    }
    out.append(text.substr(pos));
    return out;
}

std::string redact_secrets(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (;;) {
        auto hit = text.find("sk-", pos);
        if (hit == std::string_view::npos)
            break;
        std::size_t run = hit + 3;
        while (run < text.size() && is_key_char(text[run]))
            ++run;
        out.append(text.substr(pos, hit - pos));
        if (run - (hit + 3) > 7)
            out.append(kKeyMask);
        else
            out.append(text.substr(hit, run - hit));
        pos = run;
    }
    out.append(text.substr(pos));
    return out;
}

std::string describe_http_error(std::uint16_t status, std::string_view text) {
    std::string_view label;
    switch (status) {
        case 401:
        case 403:
            label = "鉴权失败，检查 API Key";
            break;
        case 404:
            label = "端点不存在（404），检查 Base URL 是否包含正确的路径";
            break;
        case 429:
            label = "请求被限流（429）";
            break;
        default:
            label = "请求失败";
    }
    std::string redacted = redact_secrets(utf8::trim(text));
    std::string_view detail = utf8::truncate(redacted, 200);
    std::string out = fmt::format("{}（HTTP {}）", label, status);
    if (!detail.empty()) {
        out += "：";
        out.append(detail);
    }
    return out;
}

}  // namespace tolm::ai_services
