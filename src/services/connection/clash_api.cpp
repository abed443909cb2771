#include "src/services/connection/clash_api.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/http.hpp"
#include "base/percent.hpp"

namespace tolm::services {

base::Result<std::vector<std::string>, std::string> clash_selector_members(const ClashEndpoint& endpoint,
                                                                           const std::string& group) {
    auto http = local_clash_client();
    if (!http)
        return base::err(std::move(http).error());
    base::HttpRequest req;
    req.url = "http://" + endpoint.address + "/proxies/" + base::percent_encode(group);
    req.headers.emplace_back("Authorization", "Bearer " + endpoint.secret);
    auto sent = (*http)->send(req);
    if (!sent)
        return base::err("读取选择器请求失败：" + sent.error().message());
    if (sent->status < 200 || sent->status >= 300)
        return base::err(
            fmt::format("读取选择器返回 HTTP {} {}", sent->status, base::http_reason_phrase(sent->status)));
    const auto body = nlohmann::json::parse(sent->body, nullptr, false);
    if (body.is_discarded())
        return base::err(std::string("读取选择器响应失败：响应不是 JSON"));
    std::vector<std::string> out;
    if (body.is_object() && body.contains("all") && body["all"].is_array())
        for (const auto& m : body["all"])
            if (m.is_string())
                out.push_back(m.get<std::string>());
    return out;
}

}  // namespace tolm::services
