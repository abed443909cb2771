#include "src/i18n/card_texts.hpp"

#include <fmt/format.h>

#include <array>

namespace tolm::i18n::cards {

std::string_view button_label(std::string_view language, std::string_view option) {
    for (const Text& button : std::array{kSwitch, kChange, kUpgrade, kPost, kCancel})
        if (button.zh == option)
            return button.in(language);
    return option;
}

std::vector<std::string> confirm_options(const Text& action) {
    return {std::string(action.zh), std::string(kCancel.zh)};
}

std::string_view mode_name(std::string_view mode) {
    if (mode == "system_proxy")
        return "Proxy 模式";
    if (mode == "tun")
        return "Tun 模式";
    return "未识别";
}

std::string mode_switch_question(std::string_view from_mode, std::string_view to_mode) {
    return fmt::format("把接管方式从「{}」换成「{}」？会短暂断开当前连接，切换后自动重连。\n是否切换？",
                       mode_name(from_mode), mode_name(to_mode));
}

std::string password_change_question() {
    return "更换这台服务器的连接密码？更换会重启节点，本机与手机会在下次同步后使用新值。\n是否更换？";
}

std::string download_size(std::uint64_t bytes) {
    if (bytes == 0)
        return "大小未知";
    if (bytes <= 1'048'575)
        return fmt::format("{:.0f} KB", static_cast<double>(bytes) / 1024.0);
    return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0);
}

std::string_view upgrade_effect(bool restart_required, bool connected) {
    if (restart_required)
        return "重启 Tolm 后生效";
    return connected ? "断开并重新连接后生效" : "下次连接时生效";
}

std::string core_upgrade_question(std::string_view current, std::string_view target, std::uint64_t bytes,
                                  bool restart_required, bool connected) {
    return fmt::format("后台组件当前 {}，可升级到 {}。下载 {}，来源：官方更新。{}。\n是否升级？", current,
                       target, download_size(bytes), upgrade_effect(restart_required, connected));
}

std::string issue_post_question(std::string_view title, std::string_view summary, std::string_view platform,
                                std::string_view version) {
    return fmt::format(
        "把这个问题发到公开的问题墙？\n标题：{}\n摘要：{}\n平台与版本：{} · {}\n"
        "会上报版本、平台、诊断步骤和这段摘要；不会上报密码、令牌、完整 "
        "IP、域名或日志文件。上报后立即公开在问题墙，只显示你邮箱的一部分。",
        title, summary, platform, version);
}

std::string tool_call_action(std::string_view tool) {
    return fmt::format("调用 {}", tool);
}

}  // namespace tolm::i18n::cards
