/*
 * Checks the choice of variable and the resolving of tags on in-memory maps, so the machine's own
 * locale cannot change a result. env_of turns each map into the lookup that
 * read_system_language_tag takes, and the resolving functions get plain strings.
 */
#include "src/i18n/i18n.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tolm::i18n {
namespace {

EnvLookup env_of(std::map<std::string, std::string> vars) {
    // The map is captured by value because the lookup outlives this call's parameter.
    return [vars](const char* name) -> std::optional<std::string> {
        const auto it = vars.find(name);
        if (it == vars.end())
            return std::nullopt;
        return it->second;
    };
}

// Each case gives the variables and the tag expected back, still unresolved: "ja_JP" stays "ja_JP"
// here.
TEST(SystemLanguage, FirstUsableVariableInOrder) {
    const struct {
        std::map<std::string, std::string> vars;
        std::string tag;
    } cases[] = {
        {{}, ""},
        {{{"LANGUAGE", "zh_TW:en"}, {"LANG", "en_US.UTF-8"}}, "zh_TW"},
        {{{"LANGUAGE", ":en"}, {"LANG", "de_DE"}}, "de_DE"},  // a blank first entry does not count
        {{{"LANGUAGE", "  "}, {"LC_ALL", "fr_FR.UTF-8"}}, "fr_FR.UTF-8"},
        {{{"LC_MESSAGES", "   "}, {"LANG", " zh_CN.UTF-8 "}}, "zh_CN.UTF-8"},
        {{{"LC_ALL", "ja_JP"}, {"LC_MESSAGES", "zh_CN"}, {"LANG", "en_US"}}, "ja_JP"},
        {{{"LC_ALL", "\xff\xfe"}, {"LANG", "en_GB"}}, "en_GB"},  // not UTF-8: skipped
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_system_language_tag(env_of(c.vars)), c.tag);
}

TEST(SystemLanguage, TagsAndChoicesResolve) {
    for (const char* tag : {"zh-Hant-TW", "zh-Hans", "zh_CN.UTF-8", "ZH", " zh "})
        EXPECT_EQ(resolve_tag(tag), "zh") << tag;
    // "zho" guards against a mere prefix match on "zh", and the empty tag stands for a system with
    // no language set.
    for (const char* tag : {"en-GB", "ja-JP", "fr", "", "C", "zho", "POSIX"})
        EXPECT_EQ(resolve_tag(tag), "en") << tag;
    EXPECT_EQ(resolve_with_tag(" en ", "zh_CN"), "en");
    EXPECT_EQ(resolve_with_tag("zh", "en_US"), "zh");
    EXPECT_EQ(resolve_with_tag("system", "zh_CN.UTF-8"), "zh");
    EXPECT_EQ(resolve_with_tag("ZH", "en_US"), "en");  // a stored ZH reads as the system's choice
    // An empty choice is neither language, so the tag decides, and an empty tag gives English.
    EXPECT_EQ(resolve_with_tag("", ""), "en");
}

}  // namespace
}  // namespace tolm::i18n
