// What the assistant's cards say, as the system writes them: the questions of the confirmation cards and the
// action line a tool card's technical details open with, in Chinese (the window draws a card in its own
// language from the card's kind and details, so that a card asked before a language switch or read again
// after a reload speaks the language of the moment), and the cards' buttons: the Chinese text of a button is
// the option itself, the answer the asking tool compares, and the conversation keeps the choice as the
// button read in the window's language at the answer.
#pragma once

#include <cstdint>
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

namespace cards {

inline constexpr Text kSwitch{"切换", "Switch"};
inline constexpr Text kChange{"更换", "Change"};
inline constexpr Text kUpgrade{"升级", "Upgrade"};
inline constexpr Text kPost{"上报", "Post"};
inline constexpr Text kCancel{"取消", "Cancel"};

// What a confirmation card's button reads in `language` for the option `option` (one of the buttons above);
// any other option reads as itself.
std::string_view button_label(std::string_view language, std::string_view option);
// The options of a confirmation card: the Chinese texts of its action's button and of Cancel, in that order.
std::vector<std::string> confirm_options(const Text& action);

// "Proxy 模式" for "system_proxy", "Tun 模式" for "tun", else "未识别".
std::string_view mode_name(std::string_view mode);
// Whether to switch the takeover mode from one mode to the other (the modes' words).
std::string mode_switch_question(std::string_view from_mode, std::string_view to_mode);
// Whether to change an own server's connection password.
std::string password_change_question();
// "大小未知" when the size is 0, else KB below 1 MiB and MB with one decimal from there.
std::string download_size(std::uint64_t bytes);
// When an upgraded proxy core takes effect: after a restart of the program, or a reconnect when connected,
// else the next connect.
std::string_view upgrade_effect(bool restart_required, bool connected);
// Whether to upgrade the proxy core from `current` to `target`, with the download's size and its effect.
std::string core_upgrade_question(std::string_view current, std::string_view target, std::uint64_t bytes,
                                  bool restart_required, bool connected);
// Whether to post an issue to the public wall, with what is and is never sent.
std::string issue_post_question(std::string_view title, std::string_view summary, std::string_view platform,
                                std::string_view version);
// A tool call whose input names nothing worth showing: "调用 X".
std::string tool_call_action(std::string_view tool);

}  // namespace cards
}  // namespace tolm::i18n
