// The cards' texts in both languages: the Chinese ones as the tools have always written them, the English
// ones filled in the same places and free of Chinese, and the buttons' options always the Chinese texts.
#include "src/i18n/card_texts.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace tolm::i18n::cards {
namespace {

bool has_chinese(const std::string& text) {
    // U+3000 to U+9FFF and U+FF00 to U+FFEF, by their first UTF-8 bytes E3 to E9 and EF BC to EF BF.
    static const std::regex cjk("[\xE3-\xE9]|\xEF[\xBC-\xBF]");
    return std::regex_search(text, cjk);
}

TEST(CardTexts, EachCardInBothLanguages) {
    struct Case {
        const char* card;
        std::string zh;
        std::string en;
        std::vector<std::string> filled;  // what the English text must hold
    };
    const Case cases[] = {
        {"mode switch",
         mode_switch_question("zh", "system_proxy", "tun"),
         mode_switch_question("en", "system_proxy", "tun"),
         {"“Proxy mode”", "“Tun mode”", "\nSwitch?"}},
        {"password change", password_change_question("zh"), password_change_question("en"), {"\nChange it?"}},
        {"core upgrade",
         core_upgrade_question("zh", "1.11.4", "1.12.0", 13'631'488, false, true),
         core_upgrade_question("en", "1.11.4", "1.12.0", 13'631'488, false, true),
         {"1.11.4", "1.12.0", "13.0 MB", "disconnect and connect again", "\nUpgrade?"}},
        {"issue post",
         issue_post_question("zh", "网页打不开", "连上以后网页打不开", "Linux", "1.1.5"),
         issue_post_question("en", "网页打不开", "连上以后网页打不开", "Linux", "1.1.5"),
         {"\nTitle: 网页打不开\n", "Platform and version: Linux · 1.1.5"}},
        {"tool action",
         tool_call_action("zh", "NodeSwitch"),
         tool_call_action("en", "NodeSwitch"),
         {"Call NodeSwitch"}},
    };
    EXPECT_EQ(cases[0].zh,
              "把接管方式从「Proxy 模式」换成「Tun 模式」？会短暂断开当前连接，切换后自动重连。\n是否切换？");
    EXPECT_EQ(cases[2].zh,
              "后台组件当前 1.11.4，可升级到 1.12.0。下载 13.0 "
              "MB，来源：官方更新。断开并重新连接后生效。\n是否升级？");
    EXPECT_EQ(cases[4].zh, "调用 NodeSwitch");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.card);
        EXPECT_NE(c.zh, c.en);
        EXPECT_EQ(c.en.find("{}"), std::string::npos);
        for (const auto& part : c.filled)
            EXPECT_NE(c.en.find(part), std::string::npos) << c.en;
        // Only what the user wrote stays Chinese in the English text.
        std::string own = c.en;
        for (const char* users : {"连上以后网页打不开", "网页打不开"})
            for (auto at = own.find(users); at != std::string::npos; at = own.find(users))
                own.erase(at, std::string(users).size());
        EXPECT_FALSE(has_chinese(own)) << c.en;
    }
    // Any other language than English reads Chinese.
    EXPECT_EQ(password_change_question("fr"), password_change_question("zh"));
}

TEST(CardTexts, TheButtonsAnswerWithTheChineseOptionWhateverTheyShow) {
    const auto en = choices("en", {kSwitch, kCancel});
    EXPECT_EQ(en.options, (std::vector<std::string>{"切换", "取消"}));
    EXPECT_EQ(en.labels, (std::vector<std::string>{"Switch", "Cancel"}));
    const auto zh = choices("zh", {kUpgrade, kCancel});
    EXPECT_EQ(zh.options, zh.labels);
    EXPECT_EQ(download_size("en", 0), "size unknown");
    EXPECT_EQ(download_size("zh", 524'288), "512 KB");
}

}  // namespace
}  // namespace tolm::i18n::cards
