// The cards' texts as the tools write them, and the buttons: the option is always the Chinese text, the label
// the window's language.
#include "src/i18n/card_texts.hpp"

#include <gtest/gtest.h>

namespace tolm::i18n::cards {
namespace {

TEST(CardTexts, TheQuestionsAsTheToolsWriteThem) {
    EXPECT_EQ(mode_switch_question("system_proxy", "tun"),
              "把接管方式从「Proxy 模式」换成「Tun 模式」？会短暂断开当前连接，切换后自动重连。\n是否切换？");
    EXPECT_EQ(core_upgrade_question("1.11.4", "1.12.0", 13'631'488, false, true),
              "后台组件当前 1.11.4，可升级到 1.12.0。下载 13.0 "
              "MB，来源：官方更新。断开并重新连接后生效。\n是否升级？");
    EXPECT_EQ(download_size(0), "大小未知");
    EXPECT_EQ(download_size(524'288), "512 KB");
    EXPECT_EQ(tool_call_action("NodeSwitch"), "调用 NodeSwitch");
    EXPECT_EQ(issue_post_question("网页打不开", "连上以后网页打不开", "Linux", "1.1.5").substr(0, 68),
              "把这个问题发到公开的问题墙？\n标题：网页打不开\n");
}

TEST(CardTexts, AButtonReadsInTheWindowsLanguageWhileItsOptionStaysTheAnswer) {
    EXPECT_EQ(button_label("en", "切换"), "Switch");
    EXPECT_EQ(button_label("en", "取消"), "Cancel");
    EXPECT_EQ(button_label("zh", "升级"), "升级");
    EXPECT_EQ(button_label("fr", "上报"), "上报");
    // A free question's option is its own label in any language.
    EXPECT_EQ(button_label("en", "东京"), "东京");
}

}  // namespace
}  // namespace tolm::i18n::cards
