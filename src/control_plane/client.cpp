#include "src/control_plane/client.hpp"

#include <mutex>

#include "base/http.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "src/control_plane/env.hpp"

namespace tolm::control_plane {

namespace {

using nlohmann::json;

std::mutex g_settings_mu;
ClientSettings& settings_slot() {
    static ClientSettings settings;
    return settings;
}

// The path as logged: cut before its query or fragment.
std::string_view log_path(std::string_view path) {
    return path.substr(0, path.find_first_of("?#"));
}

CpError transport_error(const base::HttpError& error) {
    CpError out = CpError::network(error.code == base::HttpErrorCode::timeout);
    out.details["transport"] = true;
    return out;
}

void warn_failure(std::string_view method, std::string_view path, std::string_view kind, int status,
                  const CpError& error) {
    base::log::warn(
        kClientTarget,
        "控制面请求失败 op=api method={} path={} kind={} status={} retryable={} reason={} detail=-", method,
        log_path(path), kind, status, error.retryable, error.reason().value_or("-"));
}

}  // namespace

void configure(ClientSettings settings) {
    std::lock_guard lock(g_settings_mu);
    settings_slot() = std::move(settings);
}

ClientSettings client_settings() {
    std::lock_guard lock(g_settings_mu);
    return settings_slot();
}

struct ControlPlane::Impl {
    std::string base;
    base::HttpClient http;
    std::chrono::milliseconds timeout;
    std::function<std::optional<std::string>()> bearer_token;
};

ControlPlane::ControlPlane(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

CpResult<ControlPlane> ControlPlane::current(std::chrono::milliseconds timeout) {
    return with(client_settings(), timeout);
}

CpResult<ControlPlane> ControlPlane::with(const ClientSettings& settings, std::chrono::milliseconds timeout) {
    base::HttpClientOptions options;  // no proxy unless one is given: the system's is never used
    options.ca_file = settings.ca_file;
    options.connect_timeout = std::min(timeout, std::chrono::milliseconds(10'000));
    options.total_timeout = timeout;
    auto http = base::HttpClient::create(std::move(options));
    if (!http)
        return base::err(CpError::internal("控制面客户端创建失败：" + http.error().message()));
    std::string base = settings.base_url ? *settings.base_url : env::current().base_url;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return ControlPlane(std::make_shared<const Impl>(
        Impl{std::move(base), std::move(*http), timeout, settings.bearer_token}));
}

const std::string& ControlPlane::base_url() const {
    return impl_->base;
}

CpResult<json> ControlPlane::get(std::string_view path) const {
    return request("GET", path, std::nullopt, std::nullopt);
}

CpResult<json> ControlPlane::post(std::string_view path, std::optional<json> body,
                                  std::optional<std::string> idempotency_key) const {
    return request("POST", path, std::move(body), std::move(idempotency_key));
}

CpResult<json> ControlPlane::post_with_timeout(std::string_view path, std::optional<json> body,
                                               std::optional<std::string> idempotency_key,
                                               std::chrono::milliseconds timeout) const {
    return request("POST", path, std::move(body), std::move(idempotency_key), timeout);
}

CpResult<json> ControlPlane::request(std::string_view method, std::string_view path, std::optional<json> body,
                                     std::optional<std::string> idempotency_key,
                                     std::optional<std::chrono::milliseconds> timeout) const {
    base::log::debug(kClientTarget, "控制面请求开始 method={} path={}", method, log_path(path));
    base::HttpRequest req;
    req.method = std::string(method);
    req.url = impl_->base + std::string(path);
    if (impl_->bearer_token)
        if (auto token = impl_->bearer_token(); token && !token->empty())
            req.headers.emplace_back("Authorization", "Bearer " + *token);
    req.headers.emplace_back("Accept", "application/json");
    if (idempotency_key)
        req.headers.emplace_back("Idempotency-Key", *idempotency_key);
    if (body) {
        req.headers.emplace_back("Content-Type", "application/json");
        req.body = body->dump();
    }
    req.max_body_bytes = kMaxReplyBytes;
    if (timeout)
        req.total_timeout = *timeout;
    const auto started = std::chrono::steady_clock::now();
    auto sent = impl_->http.send(req);
    if (!sent) {
        if (sent.error().code == base::HttpErrorCode::too_large)
            return base::err(CpError::invalid_response("控制面响应过大"));
        base::log::warn(kClientTarget, "控制面请求失败 op=api method={} path={} kind=transport error={}",
                        method, log_path(path), sent.error().message());
        return base::err(transport_error(sent.error()));
    }
    const auto& reply = *sent;
    base::log::debug(
        kClientTarget, "控制面响应 method={} path={} status={} elapsed_ms={}", method, log_path(path),
        reply.status,
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count());
    if (!base::utf8::is_valid(reply.body))
        return base::err(CpError::invalid_response("控制面响应不是 UTF-8"));
    if (reply.status < 200 || reply.status > 299) {
        CpError error = from_response(static_cast<std::uint16_t>(reply.status), reply.body);
        warn_failure(method, path, "status", reply.status, error);
        return base::err(std::move(error));
    }
    if (base::utf8::trim(reply.body).empty())
        return json();
    auto parsed = base::parse_json(reply.body);
    if (!parsed) {
        CpError error = CpError::invalid_response("控制面响应格式不正确");
        warn_failure(method, path, "invalid_response", reply.status, error);
        return base::err(std::move(error));
    }
    return std::move(*parsed);
}

}  // namespace tolm::control_plane
