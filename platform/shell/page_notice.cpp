/*
 * Chooses between two fixed sets of words; the returned views point at string literals, so they
 * never dangle.
 */
#include "platform/shell/page_notice.hpp"

namespace tolm::shell {

PageNoticeText page_notice_text(std::string_view language) {
    // The match is exact: "EN" or "en-US" gets the Chinese words.
    if (language == "en")
        return {"The window's content stopped responding",
                "The window's content process quit unexpectedly twice in a row, so it wasn't reloaded "
                "automatically.\nThe connection and background tasks aren't affected and keep running.",
                "Reload"};
    return {"窗口内容停止了响应",
            "显示窗口内容的进程接连意外退出，没有再自动重新加载。\n连接和后台任务不受影响，仍在运行。",
            "重新加载"};
}

}  // namespace tolm::shell
