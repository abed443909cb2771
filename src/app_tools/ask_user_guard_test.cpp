/*
 * Pins the refusal texts, the rewriting of accepted options and the size of the two descriptions.
 */
#include "src/app_tools/ask_user_guard.hpp"

#include <gtest/gtest.h>

namespace tolm::app_tools::ask_user {
namespace {

using Json = nlohmann::json;

// Gives the refusal message, or an empty string when the input is accepted, so a wrongly accepted
// input shows up as a mismatch with the expected text.
std::string refusal(const Json& input) {
    auto r = check_options(input);
    if (r)
        return {};
    EXPECT_EQ(r.error().code, "INVALID_ARGUMENT");
    EXPECT_EQ(*r.error().details, Json({{"reason", "invalid_options"}}));
    return r.error().message;
}

TEST(AskUserGuard, OptionsAreCheckedBeforeAnyQuestionIsShown) {
    const std::string none = "这次提问没有提供选项。请用 options 给出至少一个可选项后重新调用。";
    EXPECT_EQ(refusal(Json{{"question", "q"}}), none);
    EXPECT_EQ(refusal(Json{{"options", Json::array()}}), none);
    EXPECT_EQ(refusal(Json{{"options", "A"}}), none);
    EXPECT_EQ(refusal(Json{{"options", {"A", 1}}}), "options 的每一项都必须是字符串。");
    EXPECT_EQ(refusal(Json{{"options", {"", "  "}}}), "选项不能是空字符串，请给出至少一个可选项后重新提问。");
    EXPECT_EQ(refusal(Json{{"options", {"1", "2", "3", "4", "5", "6", "7", "8", "9"}}}), "选项最多 8 个");

    auto ok = check_options(Json{{"question", "q"}, {"options", {" ", "A", " B "}}});
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ((*ok)["options"], Json({"A", " B "}));  // blanks dropped, nothing trimmed
    EXPECT_EQ((*ok)["question"], "q");
}

// size() counts UTF-8 bytes, and a Chinese character takes three, so 166 is not a character count.
// Editing either description means updating its number here.
TEST(AskUserGuard, DescriptionsHaveTheirByteLengths) {
    EXPECT_EQ(kDescriptionZh.size(), 166u);
    EXPECT_EQ(kDescriptionEn.size(), 322u);
}

}  // namespace
}  // namespace tolm::app_tools::ask_user
