/*
 * Checks the generation parser, the choice of thinking and effort, the budget limits and the
 * refusal table, mostly through tables of cases run in a loop. Two tests differ: one compares the
 * JSON that the settings become, and one walks the process-wide refusal table step by step. That
 * table is not reset between tests, so the model names used with it must stay out of other tests
 * that expect thinking.
 */
#include "engine/api/effort_support.hpp"

#include <gtest/gtest.h>

namespace ostrel::api::effort_support {
namespace {

using anthropic::CreateMessageRequestBuilder;
using anthropic::ThinkingConfig;
using anthropic::to_json;
using core::EffortLevel;
using nlohmann::json;

TEST(EffortSupportTest, GenerationFromModelId) {
    struct Case {
        const char* id;
        std::optional<ModelGeneration> expected;
    };
    // The rows cover both id orders, a dot or a hyphen before the minor, mixed case, a vendor
    // prefix, two-digit majors, and date suffixes that must not become a minor. The last rows must
    // yield no generation at all.
    const Case cases[] = {
        {"claude-opus-4-6", ModelGeneration{4, 6}},
        {"claude-opus-4.7", ModelGeneration{4, 7}},
        {"claude-sonnet-4-5-20250929", ModelGeneration{4, 5}},
        {"claude-sonnet-4-20250514", ModelGeneration{4, 0}},
        {"claude-3-7-sonnet-20250219", ModelGeneration{3, 7}},
        {"CLAUDE-3-7-SONNET-20250219", ModelGeneration{3, 7}},
        {"claude-3-haiku-20240307", ModelGeneration{3, 0}},
        {"Claude-Opus-5", ModelGeneration{5, 0}},
        {"anthropic/claude-mythos-10-1", ModelGeneration{10, 1}},
        {"gpt-4o", std::nullopt},
        {"claude-opus", std::nullopt},
        {"claude-12345678901-opus", std::nullopt},  // does not fit 32 bits
    };
    // The id is printed on failure, since the line number alone would not tell which row broke.
    for (const auto& c : cases)
        EXPECT_EQ(model_generation(c.id), c.expected) << c.id;
}

TEST(EffortSupportTest, ReasoningByGenerationAndEffort) {
    // Every row of 4.6 or later expects this same value, whatever its thinking flag and budget
    // say.
    const auto adaptive = ThinkingConfig::adaptive_summarized();
    struct Case {
        const char* id;
        std::optional<EffortLevel> effort;
        bool thinking;
        std::uint32_t budget;
        AnthropicReasoning expected;
    };
    // XHigh is tried on both sides of 4.7: "high" at 4.6, "xhigh" at 4.7 and 5. The budget of 500
    // on a 4.6 model must vanish, while the unreadable generation keeps its budget of 7 unchanged,
    // as anthropic_reasoning applies no minimum itself.
    const Case cases[] = {
        {"claude-opus-4-6", EffortLevel::High, false, 0, {adaptive, "high"}},
        {"CLAUDE-OPUS-4-6", EffortLevel::High, false, 0, {adaptive, "high"}},
        {"claude-opus-4-6", EffortLevel::XHigh, true, 500, {adaptive, "high"}},
        {"claude-opus-4-7", EffortLevel::XHigh, false, 0, {adaptive, "xhigh"}},
        {"claude-opus-5", EffortLevel::XHigh, false, 0, {adaptive, "xhigh"}},
        {"claude-opus-4-6", EffortLevel::None, false, 0, {adaptive, "low"}},
        {"claude-opus-4-6", EffortLevel::Minimal, false, 0, {adaptive, "low"}},
        {"claude-opus-4-6", EffortLevel::Low, false, 0, {adaptive, "low"}},
        {"claude-opus-4-6", EffortLevel::Medium, false, 0, {adaptive, "medium"}},
        {"claude-opus-4-6", EffortLevel::Max, false, 0, {adaptive, "max"}},
        {"claude-opus-4-6", EffortLevel::Ultracode, false, 0, {adaptive, "max"}},
        {"claude-opus-4-6", std::nullopt, false, 0, {adaptive, std::nullopt}},
        {"claude-sonnet-4-5", EffortLevel::Max, true, 10000, {ThinkingConfig::enabled(10000), std::nullopt}},
        {"claude-sonnet-4-5", EffortLevel::High, false, 10000, {std::nullopt, std::nullopt}},
        {"claude-12345678901-opus", EffortLevel::High, true, 7, {ThinkingConfig::enabled(7), std::nullopt}},
        {"gpt-4o", EffortLevel::High, false, 0, {std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(anthropic_reasoning(c.id, c.effort, c.thinking, c.budget), c.expected) << c.id;
    }
}

TEST(EffortSupportTest, EarlyGenerationWithZeroBudgetWritesNoBudget) {
    auto r = anthropic_reasoning("claude-3-7-sonnet", EffortLevel::High, true, 0);
    // An assertion that stops the test, because the next line dereferences the optional.
    ASSERT_TRUE(r.thinking);
    // A zero budget still enables thinking, but the budget key is left out of the JSON rather than
    // written as 0.
    EXPECT_EQ(to_json(*r.thinking), json::parse(R"({"type":"enabled"})"));
    // The optional is dereferenced unchecked here, which holds because a 4.7 id gives adaptive
    // thinking even with thinking_wanted false.
    auto body = CreateMessageRequestBuilder("claude-opus-4-7", 1)
                    .thinking(*anthropic_reasoning("claude-opus-4-7", EffortLevel::Low, false, 0).thinking)
                    .effort("low")
                    .build()
                    .to_json();
    EXPECT_EQ(body.at("thinking"), json::parse(R"({"display":"summarized","type":"adaptive"})"));
    // The effort word travels in its own output_config object, not inside the thinking object.
    EXPECT_EQ(body.at("output_config"), json::parse(R"({"effort":"low"})"));
}

TEST(EffortSupportTest, TheThinkingEachEffortAsksFor) {
    struct Case {
        std::optional<EffortLevel> effort;
        ThinkingSwitch expected;
    };
    // An empty expected value means off with a budget of 0, so the rows without thinking check the
    // budget too. Low is off although Minimal is on, so the budgets do not simply rise with the
    // effort.
    const Case cases[] = {
        {std::nullopt, {}},
        {EffortLevel::None, {}},
        {EffortLevel::Minimal, {true, 1024}},
        {EffortLevel::Low, {}},
        {EffortLevel::Medium, {true, 5000}},
        {EffortLevel::High, {true, 10000}},
        {EffortLevel::XHigh, {true, 16000}},
        {EffortLevel::Max, {true, 20000}},
        {EffortLevel::Ultracode, {true, 20000}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(thinking_switch(c.effort), c.expected);
}

// The Messages protocol takes a budget of at least 1024 tokens and below max_tokens: a budget the limit
// leaves room for stays, a larger one becomes half the limit, and a limit under 2048 leaves none.
TEST(EffortSupportTest, TheBudgetStaysBelowTheOutputLimit) {
    struct Case {
        ThinkingSwitch wanted;
        std::uint32_t max_tokens;
        ThinkingSwitch expected;
    };
    // Limits 5001 and 5000 pin the strict comparison: the first keeps 5000, the second halves to
    // 2500. Limits 2048 and 2047 pin the minimum: half is 1024, still allowed, then 1023 after
    // integer division, which turns thinking off. In the last row even the least budget fails, as
    // it equals the limit and half is 512.
    const Case cases[] = {
        {{}, 4096, {}},
        {{true, 5000}, 32000, {true, 5000}},
        {{true, 5000}, 5001, {true, 5000}},
        {{true, 5000}, 5000, {true, 2500}},
        {{true, 5000}, 4096, {true, 2048}},
        {{true, 20000}, 8192, {true, 4096}},
        {{true, 5000}, 2048, {true, 1024}},
        {{true, 5000}, 2047, {}},
        {{true, 1024}, 1024, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(within_output_limit(c.wanted, c.max_tokens), c.expected)
            << c.wanted.budget << " " << c.max_tokens;
}

TEST(EffortSupportTest, AModelTakesThinkingUnlessTheCatalogueOrItsServiceSaysOtherwise) {
    // A false flag answers by itself, without any refusal having been stored.
    EXPECT_FALSE(takes_thinking(false, "listed-without-thinking"));
    EXPECT_TRUE(takes_thinking(true, "listed-with-thinking"));
    EXPECT_TRUE(takes_thinking(std::nullopt, "unlisted-a"));
    // The order matters: the line above must see the model before its refusal is stored, the lines
    // below after it.
    remember_thinking_refused("unlisted-a");
    EXPECT_FALSE(takes_thinking(std::nullopt, "unlisted-a"));
    // What the service said holds over the catalogue's flag, and for that model only.
    EXPECT_FALSE(takes_thinking(true, "unlisted-a"));
    // A second unlisted name shows that the refusal did not spread to other models.
    EXPECT_TRUE(takes_thinking(std::nullopt, "unlisted-b"));
}

}  // namespace
}  // namespace ostrel::api::effort_support
