/*
 * Pins the rules of layout validation by feeding it small documents and comparing the outcome as
 * one word: ok, or the name of the reason for refusal. Shape and block rules use JSON text in a
 * table, while the action card rules start from one good card and change a single thing at a time.
 * Other tests check the normalised output, the wording allowed on cards, and the blocks that a
 * given configuration rules out.
 */
#include "src/ai_session/layout.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolm::ai_session::layout {
namespace {

using Json = nlohmann::json;

// Parsing throws on malformed text, so a mistyped case fails with an exception instead of passing
// as an expected bad_json.
Json doc(std::string_view text) {
    return Json::parse(text);
}

// Reduces both results to a string that a table can hold. The normalised document is dropped here,
// so tests that care about it call validate themselves.
std::string outcome(const Checked<Json>& r) {
    return r ? std::string("ok") : std::string(reason_name(r.error()));
}

Json card(Json props) {
    // A braced list becomes an object when each element is a pair starting with a string; the list
    // of blocks is built with an explicit array so that it cannot be read that way.
    return Json{{"version", 1},
                {"blocks", Json::array({Json{{"type", "action_card"}, {"props", std::move(props)}}})}};
}

// Passes validation as it stands. The spaces around the title are deliberate: the normalisation
// test expects them trimmed.
Json good_props() {
    return Json{{"id", "pick"},
                {"title", "  选择一个节点来源 "},
                {"actions", Json::array({Json{{"id", "ok"}, {"label", "好的"}, {"kind", "primary"}},
                                         Json{{"id", "later"}, {"label", "稍后"}, {"kind", "secondary"}}})}};
}

TEST(LayoutValidate, DocumentShapeAndBlockRules) {
    struct Case {
        const char* name;
        std::string text;
        const char* want;
    };
    // Some cases fix the order of the checks: nine numbers give too_many_blocks and not bad_json,
    // so the count is tested before the blocks themselves, and eight is within the limit. Inside a
    // block, a missing or non-string type is bad_json, while a wrong or extra member beside a
    // known type is bad_props.
    std::vector<Case> cases = {
        {"empty blocks", R"({"version":1,"blocks":[]})", "ok"},
        {"float version", R"({"version":1.0,"blocks":[]})", "bad_version"},
        {"string version", R"({"version":"1","blocks":[]})", "bad_version"},
        {"version 2", R"({"version":2,"blocks":[]})", "bad_version"},
        {"no blocks", R"({"version":1})", "bad_json"},
        {"third member", R"({"version":1,"blocks":[],"x":0})", "bad_json"},
        {"blocks not array", R"({"version":1,"blocks":{}})", "bad_json"},
        {"not an object", R"([1])", "bad_json"},
        {"nine malformed blocks", R"({"version":1,"blocks":[1,2,3,4,5,6,7,8,9]})", "too_many_blocks"},
        {"eight blocks, first bad", R"({"version":1,"blocks":[1,2,3,4,5,6,7,8]})", "bad_json"},
        {"empty props dropped", R"({"version":1,"blocks":[{"type":"empty_hint","props":{}}]})", "ok"},
        {"null props", R"({"version":1,"blocks":[{"type":"empty_hint","props":null}]})", "bad_props"},
        {"non-empty props", R"({"version":1,"blocks":[{"type":"update_hint","props":{"a":1}}]})",
         "bad_props"},
        {"extra member", R"({"version":1,"blocks":[{"type":"empty_hint","style":"x"}]})", "bad_props"},
        {"capital type", R"({"version":1,"blocks":[{"type":"Empty_hint"}]})", "unknown_block"},
        {"type missing", R"({"version":1,"blocks":[{"props":{}}]})", "bad_json"},
        {"type not string", R"({"version":1,"blocks":[{"type":3}]})", "bad_json"},
        {"duplicate", R"({"version":1,"blocks":[{"type":"update_hint"},{"type":"update_hint"}]})",
         "duplicate_block"},
        {"card without props", R"({"version":1,"blocks":[{"type":"action_card"}]})", "bad_props"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(validate(doc(c.text))), c.want) << c.name;
}

TEST(LayoutValidate, NormalisedFormIsSortedTrimmedAndStable) {
    auto input = doc(R"({"blocks":[{"type":"empty_hint","props":{}},{"type":"proxy_card"}],"version":1})");
    auto out = validate(input);
    ASSERT_TRUE(out.ok());
    // Empty props disappear and the blocks keep their order; only object keys are sorted.
    EXPECT_EQ(out->dump(), R"({"blocks":[{"type":"empty_hint"},{"type":"proxy_card"}],"version":1})");

    auto with_card = validate(card(good_props()));
    ASSERT_TRUE(with_card.ok());
    // The title has lost its outer spaces, and the buttons stay in the order given, ok before
    // later, because their order is part of the card.
    EXPECT_EQ(with_card->dump(),
              R"({"blocks":[{"props":{"actions":[{"id":"ok","kind":"primary","label":"好的"},)"
              R"({"id":"later","kind":"secondary","label":"稍后"}],"id":"pick","title":"选择一个节点来源"},)"
              R"("type":"action_card"}],"version":1})");
    // Validating the normalised form again gives it back unchanged.
    auto again = validate(*with_card);
    // Stops the test if the second pass fails, since the next line reads its value.
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *with_card);
}

TEST(LayoutValidate, ActionCardPropsRules) {
    // Each call changes a fresh copy of the good card, so one case cannot affect the next and a
    // refusal comes from that change alone.
    auto with = [](auto change) {
        Json p = good_props();
        change(p);
        return outcome(validate(card(p)));
    };
    // The control: if the unchanged card failed, the refusals below would prove nothing.
    EXPECT_EQ(with([](Json&) {}), "ok");
    // A button may not share the id of its card, nor, in the next case, that of another button.
    EXPECT_EQ(with([](Json& p) { p["actions"][0]["id"] = "pick"; }), "bad_props");
    EXPECT_EQ(with([](Json& p) { p["actions"][1]["id"] = "ok"; }), "bad_props");
    // Thirteen characters are refused and twelve accepted. The count is of characters, not bytes,
    // as those twelve already take 36 bytes in UTF-8.
    EXPECT_EQ(with([](Json& p) { p["actions"][0]["label"] = "一二三四五六七八九十一二三"; }), "bad_props");
    EXPECT_EQ(with([](Json& p) { p["actions"][0]["label"] = "一二三四五六七八九十一二"; }), "ok");
    EXPECT_EQ(with([](Json& p) { p["actions"][0]["label"] = "   "; }), "bad_props");
    EXPECT_EQ(with([](Json& p) { p["title"] = "第一行\n第二行"; }), "bad_props");
    EXPECT_EQ(with([](Json& p) { p["actions"][0]["kind"] = "Primary"; }), "bad_props");
    EXPECT_EQ(with([](Json& p) { p["actions"] = Json::array(); }), "bad_props");
    // The appended copy repeats the id ok, which is refused like the duplicate above.
    EXPECT_EQ(with([](Json& p) { p["actions"].push_back(p["actions"][0]); }), "bad_props");
    EXPECT_EQ(with([](Json& p) { p["id"] = "Pick"; }), "bad_props");
    // The longest id is 32 characters, so 33 fails and 32 passes.
    EXPECT_EQ(with([](Json& p) { p["id"] = std::string(33, 'a'); }), "bad_props");
    EXPECT_EQ(with([](Json& p) { p["id"] = std::string(32, 'a'); }), "ok");
    EXPECT_EQ(with([](Json& p) { p["extra"] = 1; }), "bad_props");
    EXPECT_EQ(with([](Json& p) { p["actions"][0]["extra"] = 1; }), "bad_props");
    EXPECT_EQ(with([](Json& p) { p["detail"] = 5; }), "bad_props");
    // A null detail is treated as absent, whereas a number in its place is refused.
    EXPECT_EQ(with([](Json& p) { p["detail"] = nullptr; }), "ok");

    Json blank_detail = good_props();
    blank_detail["detail"] = "    ";
    auto out = validate(card(blank_detail));
    ASSERT_TRUE(out.ok());
    // A detail that is blank after trimming is left out of the normalised card instead of being
    // kept as an empty string.
    EXPECT_FALSE((*out)["blocks"][0]["props"].contains("detail"));
}

TEST(LayoutValidate, CardTextsKeepPricesPlacesPortsAddressesAndVersionsOut) {
    struct Case {
        const char* text;
        bool ok;
    };
    // Near pairs show where a rule stops: v2 is refused but v and vpn pass, and 1.5 is refused but
    // the step number "1." passes because a space, not a digit, follows its dot.
    const Case cases[] = {
        {"Skip", false},        // "ip" without word boundaries
        {"Support", false},     // "port"
        {"SKIP", false},        // lower-cased first
        {"v2", false},          // a version tag
        {"V10，继续", false},   // split at the full-width comma
        {"vpn", true},          // not a version tag
        {"v", true},            // a lone v
        {"1.5", false},         // digit, dot, digit
        {"10:30", false},       // a clock time
        {"1. 打开设置", true},  // a numbered step
        {"东京节点", false},    // a place
        {"只要 5 元", false},   // a price
        {"US$", false},         // a currency sign
        {"a<b", false},         // markup characters
        {"tab\there", false},   // control characters
        {"继续使用", true},     // plain words
        {"\xE2\x84\xAA"
         "ip",
         false},  // the Kelvin sign before "ip" still contains "ip"
    };
    for (const auto& c : cases)
        EXPECT_EQ(action_card_text_value(c.text, true, 40).ok(), c.ok) << c.text;
    EXPECT_EQ(*action_card_text_value("  Go on  ", true, 12), "Go on");
    // The second argument decides about empty text: with true it is refused, with false it comes
    // back as an empty string.
    EXPECT_FALSE(action_card_text_value("", true, 12).ok());
    EXPECT_EQ(*action_card_text_value("", false, 12), "");
}

TEST(LayoutValidate, ValidateForChecksEachBlockAgainstTheConfiguration) {
    // Both documents are valid in themselves, so a refusal below comes from the configuration.
    auto proxy = doc(R"({"version":1,"blocks":[{"type":"proxy_card"}]})");
    auto source = doc(R"({"version":1,"blocks":[{"type":"source_choice"}]})");
    // The proxy card is refused with tun and accepted with system_proxy. The source choice is
    // refused with system_proxy and 1 but accepted with tun and 0, so tun does not rule out every
    // block.
    EXPECT_EQ(outcome(validate_for({"tun", 0}, proxy)), "block_not_applicable");
    EXPECT_EQ(outcome(validate_for({"system_proxy", 0}, proxy)), "ok");
    EXPECT_EQ(outcome(validate_for({"system_proxy", 1}, source)), "block_not_applicable");
    EXPECT_EQ(outcome(validate_for({"tun", 0}, source)), "ok");
    // A document that fails validation keeps its own reason.
    EXPECT_EQ(outcome(validate_for({"tun", 5}, doc(R"({"version":2,"blocks":[]})"))), "bad_version");
}

}  // namespace
}  // namespace tolm::ai_session::layout
