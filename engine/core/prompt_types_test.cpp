/*
 * Checks how a Config turns its effort and output style strings into enum values, and how it finds
 * a style's prompt in a catalogue. The first two tests run tables of spellings through a fresh
 * Config for each case. The last one uses a fake catalogue and a changed OSTREL_HOME, which it
 * puts back at the end.
 */
#include "engine/core/prompt_types.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/core/config.hpp"

namespace ostrel::core {
namespace {

TEST(PromptTypes, EffortFromConfig) {
    const struct {
        std::optional<std::string> effort;
        std::optional<EffortLevel> want;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"none", EffortLevel::None},
        {"Minimal", EffortLevel::Minimal},
        {"LOW", EffortLevel::Low},
        {"normal", EffortLevel::Medium},
        {"medium", EffortLevel::Medium},
        {"high", EffortLevel::High},
        {"xhigh", EffortLevel::XHigh},
        {"X-High", EffortLevel::XHigh},
        {"extra-high", EffortLevel::XHigh},
        {"max", EffortLevel::Max},
        {"UltraCode", EffortLevel::Ultracode},
        {" high", std::nullopt},  // no trimming
        {"extra high", std::nullopt},
        {"maximum", std::nullopt},
    };
    for (const auto& c : cases) {
        Config cfg;
        cfg.effort = c.effort;
        // The message names the input, since all the cases share this one check.
        EXPECT_EQ(cfg.effective_effort_level(), c.want) << c.effort.value_or("<unset>");
    }
    EXPECT_EQ(to_string(EffortLevel::XHigh), "xhigh");
    EXPECT_EQ(to_string(EffortLevel::Ultracode), "ultracode");
}

TEST(PromptTypes, OutputStyleFromConfig) {
    // Unlike effort, a style always has a value, so the wanted result is a plain OutputStyle and
    // bad names expect Default.
    const struct {
        std::optional<std::string> name;
        OutputStyle want;
    } cases[] = {
        {std::nullopt, OutputStyle::Default}, {"", OutputStyle::Default},
        {"default", OutputStyle::Default},    {"Explanatory", OutputStyle::Explanatory},
        {"LEARNING", OutputStyle::Learning},  {"concise", OutputStyle::Concise},
        {"formal", OutputStyle::Formal},      {"casual", OutputStyle::Casual},
        {"caveman", OutputStyle::Default},    {" concise", OutputStyle::Default},
    };
    for (const auto& c : cases) {
        Config cfg;
        cfg.output_style = c.name;
        EXPECT_EQ(cfg.effective_output_style(), c.want) << c.name.value_or("<unset>");
    }
    EXPECT_EQ(to_string(OutputStyle::Casual), "casual");
}

// Stands in for the real catalogue: it hands back the list the test has set and records which home
// it was asked about.
class FakeCatalog : public OutputStyleCatalog {
  public:
    std::vector<OutputStyleEntry> styles;
    // Mutable because all_styles is const in the interface but has to record its argument here.
    mutable std::filesystem::path asked_home;
    std::vector<OutputStyleEntry> all_styles(const std::filesystem::path& engine_home) const override {
        asked_home = engine_home;
        return styles;
    }
};

TEST(PromptTypes, ResolveOutputStylePrompt) {
    const char* old = std::getenv("OSTREL_HOME");
    // The value is copied before setenv runs, because changing the environment may invalidate the
    // pointer from getenv. An empty optional records that the variable was unset.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("OSTREL_HOME", "/tmp/engine-home-for-styles", 1);

    FakeCatalog catalog;
    // The entries cover a style without a prompt, prompts that are blank or empty, a repeated name
    // and a name with a capital letter.
    catalog.styles = {
        {"default", std::nullopt}, {"concise", "  Be brief.\n"}, {"blank", " \t\n"},     {"empty", ""},
        {"twice", "first"},        {"twice", "second"},          {"Mine", "user style"},
    };
    const struct {
        std::optional<std::string> name;
        std::optional<std::string> want;
    } cases[] = {
        {std::nullopt, std::nullopt},  // "default" matches, but it has no prompt
        {"concise", "  Be brief.\n"},  // returned unchanged, not trimmed
        {"blank", std::nullopt},      {"empty", std::nullopt}, {"twice", "first"},  // first match wins
        {"Mine", "user style"},       {"mine", std::nullopt},                       // names compare exactly
        {"missing", std::nullopt},
    };
    for (const auto& c : cases) {
        Config cfg;
        cfg.output_style = c.name;
        EXPECT_EQ(cfg.resolve_output_style_prompt(catalog), c.want) << c.name.value_or("<unset>");
    }
    // Holds the home from the latest call, which shows that the configuration passes on the
    // directory named by OSTREL_HOME.
    EXPECT_EQ(catalog.asked_home, std::filesystem::path("/tmp/engine-home-for-styles"));

    // An unset style still finds a catalogue "default" that carries a prompt.
    catalog.styles = {{"default", "house default"}};
    EXPECT_EQ(Config{}.resolve_output_style_prompt(catalog), "house default");

    // Removes the variable if it was unset before, rather than leaving it set to an empty string.
    saved ? ::setenv("OSTREL_HOME", saved->c_str(), 1) : ::unsetenv("OSTREL_HOME");
}

}  // namespace
}  // namespace ostrel::core
