// The selector requests on the running core's Clash API and the one client they share.
#include "src/services/connection/clash.hpp"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/http.hpp"
#include "src/services/connection/tun_client.hpp"
#include "src/services/wired.hpp"
#include "src/supervisor/manager_stop.hpp"

namespace tolm::services {

namespace {

std::mutex client_mu;
std::unique_ptr<base::HttpClient> client;

base::HttpRequest selector_request(const ClashEndpoint& endpoint, const std::string& group) {
    base::HttpRequest req;
    req.url = "http://" + endpoint.address + "/proxies/" + group;
    req.headers.emplace_back("Authorization", "Bearer " + endpoint.secret);
    req.max_body_bytes = 1 << 20;
    return req;
}

std::string status_text(int status) {
    return fmt::format("{} {}", status, base::http_reason_phrase(status));
}

}  // namespace

base::Result<const base::HttpClient*, std::string> local_clash_client() {
    std::lock_guard lock(client_mu);
    if (!client) {
        base::HttpClientOptions options;
        options.total_timeout = std::chrono::seconds(5);
        auto made = base::HttpClient::create(std::move(options));
        if (!made)
            return base::err("创建本地 Clash 客户端失败：" + made.error().message());
        client = std::make_unique<base::HttpClient>(std::move(*made));
    }
    return client.get();
}

base::Result<std::optional<std::string>, std::string> clash_get_selector(const ClashEndpoint& endpoint,
                                                                         const std::string& group) {
    auto http = local_clash_client();
    if (!http)
        return base::err("读取选择器请求失败：" + http.error());
    auto sent = (*http)->send(selector_request(endpoint, group));
    if (!sent)
        return base::err("读取选择器请求失败：" + sent.error().message());
    if (sent->status == 404)
        return std::optional<std::string>();
    if (sent->status < 200 || sent->status > 299)
        return base::err("读取选择器返回 HTTP " + status_text(sent->status));
    auto body = nlohmann::json::parse(sent->body, nullptr, false);
    if (body.is_discarded())
        return base::err(std::string("读取选择器响应失败：响应不是 JSON"));
    if (const auto now = body.find("now"); body.is_object() && now != body.end() && now->is_string())
        return std::optional<std::string>(now->get<std::string>());
    return std::optional<std::string>();
}

base::Result<void, std::string> clash_put_selector(const ClashEndpoint& endpoint, const std::string& group,
                                                   const std::string& member) {
    auto http = local_clash_client();
    if (!http)
        return base::err("切换选择器请求失败：" + http.error());
    auto req = selector_request(endpoint, group);
    req.method = "PUT";
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = nlohmann::json{{"name", member}}.dump();
    auto sent = (*http)->send(req);
    if (!sent)
        return base::err("切换选择器请求失败：" + sent.error().message());
    if (sent->status < 200 || sent->status > 299)
        return base::err("切换选择器返回 HTTP " + status_text(sent->status));
    return {};
}

std::optional<ClashEndpoint> WiredServices::clash_endpoint(bool tun) {
    if (tun) {
        auto api = deps_.tun.session->clash_api();
        if (!api)
            return std::nullopt;
        return ClashEndpoint{api->first, api->second};
    }
    auto plan = runtime::current_plan(deps_.runtime);
    if (!plan)
        return std::nullopt;
    return ClashEndpoint{plan->controller, plan->secret};
}

}  // namespace tolm::services
