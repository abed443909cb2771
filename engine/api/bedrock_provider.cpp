/*
 * Turns provider requests into Bedrock Converse calls and Converse answers back into provider
 * responses. Both message calls ask refusal() first, then build the JSON body, prefix and
 * percent-encode the model id, and let signed_request() attach the headers. After that they part:
 * the whole-answer call reads and parses the body here, while the streaming call hands the open
 * connection to make_bedrock_event_stream(). Whether a bearer token is held decides between a
 * plain bearer header and a SigV4 signature. The region goes into the host names, the signature
 * and the model prefix, so one value has to suit all three.
 */
#include "engine/api/bedrock_provider.hpp"

#include "base/hash.hpp"
#include "base/ids.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/percent.hpp"
#include "engine/api/bedrock_event_stream.hpp"
#include "engine/api/error_handling.hpp"
#include "engine/api/http_provider.hpp"
#include "engine/api/options.hpp"
#include "engine/api/sigv4.hpp"
#include "engine/api/vendor_json.hpp"
#include "engine/core/resolve.hpp"
#include "engine/schema_dialect/dialect.hpp"

namespace ostrel::api {

namespace {

using json = nlohmann::json;

constexpr std::string_view kBedrockProviderLog = "ostrel_api::bedrock";
constexpr std::string_view kFallbackSigningUrl = "https://bedrock-runtime.us-east-1.amazonaws.com/";

// Dots and slashes are refused because the region is pasted into the middle of a host name: "x/y"
// would end the host at "bedrock-runtime.x" and turn the rest into a path. Empty text is refused
// too.
bool host_label_text(std::string_view region) {
    if (region.empty())
        return false;
    for (char c : region)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
            return false;
    return true;
}

// Declared ahead because the two functions call each other: a tool result holds blocks of its own,
// which go back through converse_blocks().
std::optional<json> converse_block(const ContentBlock& block);

// Blocks that have no Converse form are left out without an error, so the result can be shorter
// than the input, or an empty array.
json converse_blocks(const std::vector<ContentBlock>& blocks) {
    json out = json::array();
    for (const auto& block : blocks)
        if (auto converted = converse_block(block))
            out.push_back(std::move(*converted));
    return out;
}

std::optional<json> converse_block(const ContentBlock& block) {
    if (const auto* text = block.get_if<ContentBlock::Text>())
        return json{{"text", text->text}};
    if (const auto* image = block.get_if<ContentBlock::Image>()) {
        if (image->source.data) {
            // Converse wants the bare format, so "image/webp" becomes "webp", and a missing media
            // type ends up as "png". The loop searches again after each erase, so a doubled
            // "image/image/png" also ends as "png".
            std::string format = image->source.media_type.value_or("image/png");
            for (auto at = format.find("image/"); at != std::string::npos; at = format.find("image/"))
                format.erase(at, 6);
            return json{
                {"image", {{"format", std::move(format)}, {"source", {{"bytes", *image->source.data}}}}}};
        }
        if (image->source.url)
            tolm::base::log::debug(kBedrockProviderLog, "Bedrock does not support URL images: {}",
                                   *image->source.url);
        return std::nullopt;
    }
    // Only the id, name and input are sent; the signature a tool use may carry has no place in
    // this JSON.
    if (const auto* use = block.get_if<ContentBlock::ToolUse>())
        return json{{"toolUse", {{"toolUseId", use->id}, {"name", use->name}, {"input", use->input}}}};
    if (const auto* result = block.get_if<ContentBlock::ToolResult>()) {
        // Plain text is wrapped as a single text block, because "content" is sent as an array in
        // both cases.
        json content = result->content.is_text() ? json::array({json{{"text", result->content.text()}}})
                                                 : converse_blocks(result->content.blocks());
        return json{{"toolResult",
                     {{"toolUseId", result->tool_use_id},
                      {"content", std::move(content)},
                      {"status", result->is_error.value_or(false) ? "error" : "success"}}}};
    }
    // Earlier thinking is replayed as ordinary text and its signature is dropped. Redacted
    // thinking and documents match no branch and reach the nullopt below.
    if (const auto* thinking = block.get_if<ContentBlock::Thinking>())
        return json{{"text", thinking->thinking}};
    return std::nullopt;
}

// The whole answer maps "content_filtered" to its own stop reason before falling back to the
// mapping shared with the stream, which reports the same word as an "other" reason. A null pointer
// or a value that is not a string goes to the shared mapping.
StopReason converse_stop_reason(const json* reason) {
    if (reason != nullptr && reason->is_string() &&
        reason->get_ref<const std::string&>() == "content_filtered")
        return StopReason::content_filtered();
    return bedrock_stream_stop_reason(reason);
}

}  // namespace

BedrockProvider::BedrockProvider(BedrockCredentials credentials, std::string region)
    : region_(std::move(region)), credentials_(std::move(credentials)), client_(provider_http_client()) {
    // Bearer mode wins over a key pair. Clearing the unused keys also keeps refusal() from
    // rejecting a request over a key that would never be sent.
    if (credentials_.bearer_token) {
        credentials_.access_key_id.reset();
        credentials_.secret_access_key.reset();
        credentials_.session_token.reset();
    }
}

BedrockProvider::BedrockProvider(BedrockCredentials credentials, std::string region, std::string base_url,
                                 std::string ca_file)
    : BedrockProvider(std::move(credentials), std::move(region)) {
    // The delegated constructor has already made a default client; this one replaces it so that
    // `ca_file` takes effect.
    client_ = provider_http_client(std::move(ca_file), client_);
    base_url_ = std::move(base_url);
}

std::optional<BedrockProvider> BedrockProvider::from_env() {
    auto region = core::env_utf8("AWS_REGION");
    // The second variable is read only when the first is not set at all. A region set to empty
    // text is kept as it is, and refusal() then turns every call down.
    if (!region)
        region = core::env_utf8("AWS_DEFAULT_REGION");
    BedrockCredentials credentials;
    if (auto bearer = core::env_utf8("AWS_BEARER_TOKEN_BEDROCK")) {
        credentials.bearer_token = std::move(bearer);
    } else {
        credentials.access_key_id = core::env_utf8("AWS_ACCESS_KEY_ID");
        credentials.secret_access_key = core::env_utf8("AWS_SECRET_ACCESS_KEY");
        // Half a key pair counts as no configuration. The session token is read only after this
        // check, since it has no use without the pair.
        if (!credentials.access_key_id || !credentials.secret_access_key)
            return std::nullopt;
        credentials.session_token = core::env_utf8("AWS_SESSION_TOKEN");
    }
    return BedrockProvider(std::move(credentials), region.value_or("us-east-1"));
}

std::string BedrockProvider::model_id_with_prefix(std::string_view model) const {
    // A dot means the id already names its vendor or profile, as in "anthropic.claude-x", so
    // nothing is added. A region shorter than three characters cannot hold a prefix such as "us-".
    if (model.find('.') != std::string_view::npos || region_.size() < 3)
        return std::string(model);
    const bool has_claude = model.find("claude") != std::string_view::npos;
    // Government regions also start with "us-" but take no prefix: "us-gov-west-1" fails the
    // second test, then the "eu-" test, and the id comes back unchanged. The matching is
    // case-sensitive, so "Claude-3" gets no prefix either.
    if (region_.starts_with("us-") && region_.find("gov") == std::string::npos) {
        if (has_claude || model.find("nova") != std::string_view::npos)
            return "us." + std::string(model);
        return std::string(model);
    }
    if (region_.starts_with("eu-") && has_claude)
        return "eu." + std::string(model);
    return std::string(model);
}

std::string BedrockProvider::runtime_base() const {
    return base_url_ ? *base_url_ : "https://bedrock-runtime." + region_ + ".amazonaws.com";
}

std::string BedrockProvider::control_base() const {
    return base_url_ ? *base_url_ : "https://bedrock." + region_ + ".amazonaws.com";
}

// The model is encoded as one path segment, so "anthropic.model-a:0" is sent as
// "anthropic.model-a%3A0". The prefix must be added before the call.
std::string BedrockProvider::endpoint_url(std::string_view model) const {
    return runtime_base() + "/model/" + tolm::base::percent_encode(model) + "/converse-stream";
}

tolm::base::HttpHeaders BedrockProvider::sign_request(std::string_view method, std::string_view url,
                                                      std::string_view body,
                                                      std::chrono::system_clock::time_point now) const {
    if (credentials_.bearer_token)
        return {{"Authorization", "Bearer " + *credentials_.bearer_token}};
    // The path and query are signed as they stand in `url`, so the caller has to pass the same
    // text that goes on the wire. The fallback only supplies something to sign when the URL cannot
    // be parsed.
    auto parsed = tolm::base::parse_url(url);
    if (!parsed)
        parsed = tolm::base::parse_url(kFallbackSigningUrl);
    std::string payload_hash = tolm::base::sha256_hex(body);
    sigv4::Request request;
    request.method = std::string(method);
    request.path = parsed ? parsed->path : "/";
    request.query = parsed && parsed->query ? *parsed->query : "";
    request.payload_hash = payload_hash;
    request.service = "bedrock";
    request.region = region_;
    request.time = now;
    // Names are lower-case and in sorted order, the form SigV4 gives its signed header list; the
    // session token sorts last and is appended for that reason. "content-type" is signed but not
    // returned, so the sender must add it with exactly this value.
    request.headers = {{"content-type", "application/json"},
                       {"host", parsed ? parsed->host : ""},
                       {"x-amz-content-sha256", payload_hash},
                       {"x-amz-date", sigv4::amz_date(now)}};
    if (credentials_.session_token)
        request.headers.emplace_back("x-amz-security-token", *credentials_.session_token);
    auto signature = sigv4::sign_request(
        request, {credentials_.access_key_id.value_or(""), credentials_.secret_access_key.value_or("")});
    // The date and hash sent here must equal the signed ones, because the service recomputes the
    // signature from the headers it receives.
    tolm::base::HttpHeaders out = {{"Authorization", signature.authorization},
                                   {"x-amz-date", signature.amz_date},
                                   {"x-amz-content-sha256", payload_hash}};
    if (credentials_.session_token)
        out.emplace_back("x-amz-security-token", *credentials_.session_token);
    return out;
}

json BedrockProvider::build_converse_body(const ProviderRequest& request) {
    json body = json::object();
    json messages = json::array();
    for (const auto& message : request.messages) {
        // Messages with nothing in them are skipped. This looks at the provider's own blocks,
        // before conversion, so a message holding only unsupported blocks still goes out with an
        // empty content array.
        auto kept = remove_empty_message(message);
        if (!kept)
            continue;
        messages.push_back(json{{"role", message.role == core::Role::Assistant ? "assistant" : "user"},
                                {"content", converse_blocks(kept->content_blocks())}});
    }
    body["messages"] = std::move(messages);
    body["inferenceConfig"] = json{{"maxTokens", request.max_tokens},
                                   {"temperature", finite_or_null(request.temperature.value_or(0.7))},
                                   {"topP", finite_or_null(request.top_p.value_or(0.9))},
                                   {"stopSequences", request.stop_sequences}};
    if (request.system_prompt) {
        std::string text = system_prompt_lines(*request.system_prompt);
        body["system"] = json::array({json{{"text", std::move(text)}}});
    }
    if (!request.tools.empty()) {
        // The rewritten schemas are matched to the request's tools by position, so filter_tools()
        // has to return one entry per tool in the same order. Names and descriptions come from the
        // request itself.
        auto rewritten = schema_dialect::schema_dialect_map::filter_tools("bedrock", request.tools);
        json tools = json::array();
        for (std::size_t i = 0; i < request.tools.size(); ++i)
            tools.push_back(json{{"toolSpec",
                                  {{"name", request.tools[i].name},
                                   {"description", request.tools[i].description},
                                   {"inputSchema", {{"json", rewritten[i].input_schema}}}}}});
        body["toolConfig"] = json{{"tools", std::move(tools)}};
    }
    if (request.thinking)
        body["reasoningConfig"] =
            json{{"type", "enabled"}, {"budgetTokens", request.thinking->budget_tokens}};
    // Merged last so that the caller's options win: a request temperature of 0.1 with an option of
    // 0.2 sends 0.2, and a "toolChoice" option joins the tools set above.
    merge_bedrock_options(body, request.provider_options);
    return body;
}

// Only a missing output.message is an error. Absent content, usage or stop reason still gives a
// response, and content elements that are neither text nor a tool use are dropped.
Result<ProviderResponse, ProviderError> BedrockProvider::parse_converse_response(const json& answer,
                                                                                 const ProviderId& provider) {
    const json* message = json_at(answer, {"output", "message"});
    if (message == nullptr)
        return tolm::base::err(ProviderError::other(provider, "No output.message in Bedrock response"));
    ProviderResponse response;
    if (const json* content = json_at(*message, {"content"}); content && content->is_array()) {
        for (const auto& element : *content) {
            if (const json* text = json_at(element, {"text"}); text && text->is_string()) {
                response.content.push_back(ContentBlock::text(text->get<std::string>()));
            } else if (const json* use = json_at(element, {"toolUse"})) {
                // Missing fields do not reject the tool use: an empty "toolUse" object becomes a
                // block with an empty id, an empty name and {} as input.
                const json* input = json_at(*use, {"input"});
                response.content.push_back(ContentBlock(
                    ContentBlock::ToolUse{json_string_at(*use, {"toolUseId"}), json_string_at(*use, {"name"}),
                                          input != nullptr ? *input : json::object(), std::nullopt}));
            }
        }
    }
    response.stop_reason = converse_stop_reason(json_at(answer, {"stopReason"}));
    response.usage = UsageInfo{json_count_at(answer, {"usage", "inputTokens"}),
                               json_count_at(answer, {"usage", "outputTokens"}), 0, 0};
    // The id is made locally and is different on each parse, so it cannot be used to match a
    // response with the service.
    response.id = tolm::base::uuid_v4();
    response.model = json_string_at(answer, {"model"});
    return response;
}

std::optional<ProviderError> BedrockProvider::refusal() const {
    if (!host_label_text(region_))
        return ProviderError::other(id_,
                                    "the AWS region \"" + region_ +
                                        "\" cannot be part of a host name (letters, digits and \"-\" only)");
    // These are the values that end up in a header. The secret key is not among them because it
    // only feeds the signature computation.
    for (const auto* value :
         {&credentials_.bearer_token, &credentials_.access_key_id, &credentials_.session_token})
        if (*value)
            if (auto refused = unusable_key_error(id_, **value))
                return refused;
    return std::nullopt;
}

tolm::base::HttpRequest BedrockProvider::signed_request(std::string method, std::string url,
                                                        std::string body) const {
    tolm::base::HttpRequest request;
    // Signing comes first because the moves below empty the method, URL and body. Content-Type is
    // then added to match the value that was signed.
    request.headers = sign_request(method, url, body, std::chrono::system_clock::now());
    request.headers.insert(request.headers.begin(), {"Content-Type", "application/json"});
    request.method = std::move(method);
    request.url = std::move(url);
    request.body = std::move(body);
    return request;
}

Result<ProviderResponse, ProviderError> BedrockProvider::create_message(
    ProviderRequest request, const CancellationToken& cancel) const {
    if (auto refused = refusal())
        return tolm::base::err(std::move(*refused));
    std::string url = runtime_base() + "/model/" +
                      tolm::base::percent_encode(model_id_with_prefix(request.model)) + "/converse";
    // The replace handler writes U+FFFD for invalid UTF-8; with the default handler dump() would
    // throw on such text.
    auto opened = client_.open_stream(
        signed_request("POST", std::move(url),
                       build_converse_body(request).dump(-1, ' ', false, json::error_handler_t::replace)),
        cancel);
    if (!opened)
        return tolm::base::err(http_request_failed(id_, opened.error()));
    auto status = static_cast<std::uint16_t>(opened->status());
    // The body is read before the status is judged, since an error answer carries its message
    // there. Only the status and text go on to parse_error_response(), so a retry-after header is
    // not seen on this path.
    auto text = read_whole_body(*opened);
    if (!text)
        return tolm::base::err(ProviderError{
            id_,
            ProviderError::Other{status, "Failed to read response body: " + text.error(), std::nullopt}});
    if (status < 200 || status > 299)
        return tolm::base::err(parse_error_response(status, *text, id_));
    auto parsed = tolm::base::parse_json(*text);
    if (!parsed)
        return tolm::base::err(ProviderError{
            id_, ProviderError::Other{status, "Failed to parse response JSON: " + parsed.error().to_string(),
                                      std::nullopt}});
    return parse_converse_response(*parsed, id_);
}

Result<EventStreamPtr, ProviderError> BedrockProvider::create_message_stream(
    ProviderRequest request, const CancellationToken& cancel) const {
    if (auto refused = refusal())
        return tolm::base::err(std::move(*refused));
    auto http =
        signed_request("POST", endpoint_url(model_id_with_prefix(request.model)),
                       build_converse_body(request).dump(-1, ' ', false, json::error_handler_t::replace));
    // Added after signing, which SigV4 allows: a header missing from the signed list plays no part
    // in the check.
    http.headers.emplace_back("Accept", "application/vnd.amazon.eventstream");
    auto opened = client_.open_stream(http, cancel);
    if (!opened)
        return tolm::base::err(http_request_failed(id_, opened.error()));
    if (opened->status() < 200 || opened->status() > 299)
        return tolm::base::err(stream_open_error(*opened, id_));
    return make_bedrock_event_stream(std::move(*opened), id_);
}

Result<std::vector<ModelInfo>, ProviderError> BedrockProvider::discover_models(
    const CancellationToken&) const {
    return std::vector<ModelInfo>{};
}

Result<ProviderStatus, ProviderError> BedrockProvider::health_check(const CancellationToken& cancel) const {
    // A refusal becomes an "unavailable" status instead of an error, and nothing is sent.
    if (auto refused = refusal())
        return ProviderStatus::unavailable(refused->display());
    return listing_status(client_, signed_request("GET", control_base() + "/foundation-models", ""), cancel,
                          "foundation-models");
}

}  // namespace ostrel::api
