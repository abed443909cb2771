#include "src/services/clash_api.hpp"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/http.hpp"
#include "src/supervisor/health.hpp"

namespace tolm::services::clash {

namespace {

using nlohmann::json;

// The one client for the local controller: no proxy, 5 seconds per request.
const base::HttpClient& client() {
    static const base::HttpClient c = [] {
        base::HttpClientOptions o;
        o.connect_timeout = std::chrono::seconds(5);
        o.total_timeout = std::chrono::seconds(5);
        return base::HttpClient(o);
    }();
    return c;
}

base::HttpRequest request(const std::string& method, const std::string& controller, const std::string& secret,
                          const std::string& path) {
    base::HttpRequest r;
    r.method = method;
    r.url = "http://" + controller + path;
    r.headers.emplace_back("Authorization", "Bearer " + secret);
    r.max_body_bytes = 4u << 20;
    return r;
}

std::string status_text(int status) {
    return fmt::format("{} {}", status, base::http_reason_phrase(status));
}

bool ok_status(int status) {
    return status >= 200 && status < 300;
}

// GET /proxies/<group>: the reply when it is 2xx JSON; nothing for 404 when `allow_missing`.
base::Result<std::optional<json>, std::string> read_group(const std::string& controller,
                                                          const std::string& secret, const std::string& group,
                                                          bool allow_missing) {
    auto sent =
        client().send(request("GET", controller, secret, "/proxies/" + runtime::encode_path_segment(group)));
    if (!sent)
        return base::err("读取选择器请求失败：" + sent.error().message());
    if (sent->status == 404 && allow_missing)
        return std::optional<json>();
    if (!ok_status(sent->status))
        return base::err("读取选择器返回 HTTP " + status_text(sent->status));
    json body = json::parse(sent->body, nullptr, false);
    if (body.is_discarded())
        return base::err(std::string("读取选择器响应失败：响应不是 JSON"));
    return std::optional<json>(std::move(body));
}

}  // namespace

base::Result<std::optional<std::string>, std::string> get_selector(const std::string& controller,
                                                                   const std::string& secret,
                                                                   const std::string& group) {
    auto read = read_group(controller, secret, group, true);
    if (!read)
        return base::err(std::move(read).error());
    if (!*read)
        return std::optional<std::string>();
    const auto it = (*read)->find("now");
    if (it == (*read)->end() || !it->is_string())
        return std::optional<std::string>();
    return std::optional<std::string>(it->get<std::string>());
}

base::Result<void, std::string> put_selector(const std::string& controller, const std::string& secret,
                                             const std::string& group, const std::string& member) {
    auto r = request("PUT", controller, secret, "/proxies/" + runtime::encode_path_segment(group));
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = json{{"name", member}}.dump();
    auto sent = client().send(r);
    if (!sent)
        return base::err("切换选择器请求失败：" + sent.error().message());
    if (!ok_status(sent->status))
        return base::err("切换选择器返回 HTTP " + status_text(sent->status));
    return {};
}

base::Result<std::vector<std::string>, std::string> selector_members(const std::string& controller,
                                                                     const std::string& secret,
                                                                     const std::string& group) {
    auto read = read_group(controller, secret, group, false);
    if (!read)
        return base::err(std::move(read).error());
    std::vector<std::string> out;
    const auto it = (*read)->find("all");
    if (it != (*read)->end() && it->is_array())
        for (const auto& m : *it)
            if (m.is_string())
                out.push_back(m.get<std::string>());
    return out;
}

}  // namespace tolm::services::clash
