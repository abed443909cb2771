// The notice's words follow the window's language; with none given (no language known) they stay Chinese,
// the words the window had before it spoke English.
#include "platform/shell/page_notice.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace tolm::shell {
namespace {

TEST(PageNoticeText, EnglishForEnAndChineseOtherwise) {
    const PageNoticeText en = page_notice_text("en");
    EXPECT_EQ(en.reload, "Reload");
    EXPECT_EQ(en.title, "The window's content stopped responding");
    EXPECT_EQ(en.message,
              "The window's content process quit unexpectedly twice in a row, so it wasn't reloaded "
              "automatically.\nThe connection and background tasks aren't affected and keep running.");

    for (const std::string_view language : {"zh", ""}) {
        const PageNoticeText zh = page_notice_text(language);
        EXPECT_EQ(zh.title, "窗口内容停止了响应") << language;
        EXPECT_EQ(zh.message,
                  "显示窗口内容的进程接连意外退出，没有再自动重新加载。\n连接和后台任务不受影响，仍在运行。")
            << language;
        EXPECT_EQ(zh.reload, "重新加载") << language;
    }
}

}  // namespace
}  // namespace tolm::shell
