// The words of the notice the window draws in place of its page when the page's process died twice in a
// row: the shell draws them itself, since no page can be drawn then, in the window's interface language.
#pragma once

#include <string_view>

namespace tolm::shell {

struct PageNoticeText {
    std::string_view title;
    std::string_view message;  // two lines: what happened, then what goes on regardless
    std::string_view reload;   // the button's label
};

// The English words for "en", the Chinese ones for anything else (the window's language before the user
// chose one).
[[nodiscard]] PageNoticeText page_notice_text(std::string_view language);

}  // namespace tolm::shell
