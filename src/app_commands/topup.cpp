#include "src/app_commands/topup.hpp"

#include "base/log.hpp"

namespace tolm::app_commands::topup {

namespace {
constexpr const char* kTopupLog = "tolm_lib::agent::commands";
}

using nlohmann::json;

base::Result<void, std::string> open_checkout_url(const Opener& opener, const std::string& url) {
    if (url.size() < 8 || url.compare(0, 8, "https://") != 0) {
        base::log::warn(kTopupLog, "收银台地址不是 https，拒绝打开：{}", url);
        return base::err(std::string("checkout_url_not_https"));
    }
    if (!opener)
        return base::err(std::string("没有可用的浏览器"));
    return opener(url);
}

errors::CommandResult finish_topup(MyServerTopup topup, const base::Result<void, std::string>& opened) {
    if (opened)
        return control_plane::servers::to_json(topup);
    base::log::warn(kTopupLog, "[topup] 收银台打开失败：{}", opened.error());
    return base::err(errors::value(
        "INTERNAL", json{{"checkout_url", topup.checkout_url ? json(*topup.checkout_url) : json()},
                         {"reason", "checkout_open_failed"},
                         {"topup_id", topup.topup_id}}));
}

errors::CommandResult open_and_finish(MyServerTopup topup, const Opener& opener) {
    base::Result<void, std::string> opened;
    if (topup.checkout_url)
        if (opened = open_checkout_url(opener, *topup.checkout_url); !opened)
            base::log::warn(kTopupLog, "打开收银台失败：{}", opened.error());
    return finish_topup(std::move(topup), opened);
}

}  // namespace tolm::app_commands::topup
