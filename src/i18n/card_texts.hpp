// What the assistant's cards show the user, in the window's two languages: the questions and buttons of the
// confirmation cards, and the action line a tool card's technical details open with. The Chinese text of a
// button is also the option itself, the answer the asking tool compares; the English one is only shown.
// What the model is told is not here: it stays in Chinese.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tolm::i18n {

// A text in both languages.
struct Text {
    std::string_view zh;
    std::string_view en;
    // The English text for "en", the Chinese one for anything else.
    std::string_view in(std::string_view language) const { return language == "en" ? en : zh; }
};

// A card's buttons: the options the asker compares (the Chinese texts) and what the window shows for them.
struct Choices {
    std::vector<std::string> options;
    std::vector<std::string> labels;
};
Choices choices(std::string_view language, std::initializer_list<Text> buttons);

namespace cards {

inline constexpr Text kSwitch{"切换", "Switch"};
inline constexpr Text kChange{"更换", "Change"};
inline constexpr Text kUpgrade{"升级", "Upgrade"};
inline constexpr Text kPost{"上报", "Post"};
inline constexpr Text kCancel{"取消", "Cancel"};

// "Proxy 模式" / "Proxy mode" for "system_proxy", "Tun 模式" / "Tun mode" for "tun", else "未识别" /
// "unknown".
std::string_view mode_name(std::string_view language, std::string_view mode);
// Whether to switch the takeover mode from one mode to the other (the modes' words).
std::string mode_switch_question(std::string_view language, std::string_view from_mode,
                                 std::string_view to_mode);
// Whether to change an own server's connection password.
std::string password_change_question(std::string_view language);
// "大小未知" when the size is 0, else KB below 1 MiB and MB with one decimal from there.
std::string download_size(std::string_view language, std::uint64_t bytes);
// When an upgraded proxy core takes effect: after a restart of the program, or a reconnect when connected,
// else the next connect.
std::string_view upgrade_effect(std::string_view language, bool restart_required, bool connected);
// Whether to upgrade the proxy core from `current` to `target`, with the download's size and its effect.
std::string core_upgrade_question(std::string_view language, std::string_view current,
                                  std::string_view target, std::uint64_t bytes, bool restart_required,
                                  bool connected);
// Whether to post an issue to the public wall, with what is and is never sent.
std::string issue_post_question(std::string_view language, std::string_view title, std::string_view summary,
                                std::string_view platform, std::string_view version);
// A tool call whose input names nothing worth showing: "调用 X" / "Call X".
std::string tool_call_action(std::string_view language, std::string_view tool);

}  // namespace cards
}  // namespace tolm::i18n
