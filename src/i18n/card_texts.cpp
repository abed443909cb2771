#include "src/i18n/card_texts.hpp"

#include <fmt/format.h>

namespace tolm::i18n {

Choices choices(std::string_view language, std::initializer_list<Text> buttons) {
    Choices out;
    for (const Text& button : buttons) {
        out.options.emplace_back(button.zh);
        out.labels.emplace_back(button.in(language));
    }
    return out;
}

namespace cards {

std::string_view mode_name(std::string_view language, std::string_view mode) {
    if (mode == "system_proxy")
        return Text{"Proxy 模式", "Proxy mode"}.in(language);
    if (mode == "tun")
        return Text{"Tun 模式", "Tun mode"}.in(language);
    return Text{"未识别", "unknown"}.in(language);
}

std::string mode_switch_question(std::string_view language, std::string_view from_mode,
                                 std::string_view to_mode) {
    constexpr Text kQuestion{"把接管方式从「{}」换成「{}」？会短暂断开当前连接，切换后自动重连。\n是否切换？",
                             "Switch the takeover mode from “{}” to “{}”? The current connection drops for a "
                             "moment and reconnects after the switch.\nSwitch?"};
    return fmt::format(fmt::runtime(kQuestion.in(language)), mode_name(language, from_mode),
                       mode_name(language, to_mode));
}

std::string password_change_question(std::string_view language) {
    constexpr Text kQuestion{
        "更换这台服务器的连接密码？更换会重启节点，本机与手机会在下次同步后使用新值。\n是否更换？",
        "Change this server's connection password? The change restarts the node; this computer and your "
        "phone use the new password after their next sync.\nChange it?"};
    return std::string(kQuestion.in(language));
}

std::string download_size(std::string_view language, std::uint64_t bytes) {
    if (bytes == 0)
        return std::string(Text{"大小未知", "size unknown"}.in(language));
    if (bytes <= 1'048'575)
        return fmt::format("{:.0f} KB", static_cast<double>(bytes) / 1024.0);
    return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0);
}

std::string_view upgrade_effect(std::string_view language, bool restart_required, bool connected) {
    if (restart_required)
        return Text{"重启 Tolm 后生效", "Takes effect after Tolm restarts"}.in(language);
    return connected ? Text{"断开并重新连接后生效", "Takes effect after you disconnect and connect again"}.in(
                           language)
                     : Text{"下次连接时生效", "Takes effect the next time you connect"}.in(language);
}

std::string core_upgrade_question(std::string_view language, std::string_view current,
                                  std::string_view target, std::uint64_t bytes, bool restart_required,
                                  bool connected) {
    constexpr Text kQuestion{
        "后台组件当前 {}，可升级到 {}。下载 {}，来源：官方更新。{}。\n是否升级？",
        "The background component is at {} and can be upgraded to {}. Download: {}, from "
        "the official updates. {}.\nUpgrade?"};
    return fmt::format(fmt::runtime(kQuestion.in(language)), current, target, download_size(language, bytes),
                       upgrade_effect(language, restart_required, connected));
}

std::string issue_post_question(std::string_view language, std::string_view title, std::string_view summary,
                                std::string_view platform, std::string_view version) {
    constexpr Text kQuestion{
        "把这个问题发到公开的问题墙？\n标题：{}\n摘要：{}\n平台与版本：{} · {}\n"
        "会上报版本、平台、诊断步骤和这段摘要；不会上报密码、令牌、完整 "
        "IP、域名或日志文件。上报后立即公开在问题墙，只显示你邮箱的一部分。",
        "Post this issue to the public issue wall?\nTitle: {}\nSummary: {}\nPlatform and version: {} · {}\n"
        "What is sent: the version, the platform, the diagnosis steps and this summary; never passwords, "
        "tokens, full IP addresses, domain names or log files. Once posted it is public on the wall at once, "
        "showing only part of your email address."};
    return fmt::format(fmt::runtime(kQuestion.in(language)), title, summary, platform, version);
}

std::string tool_call_action(std::string_view language, std::string_view tool) {
    return fmt::format(fmt::runtime(Text{"调用 {}", "Call {}"}.in(language)), tool);
}

}  // namespace cards
}  // namespace tolm::i18n
