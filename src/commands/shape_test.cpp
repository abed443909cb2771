// The shapes of the page's contract as the backend's own check of what it sends: each kind of fault told at
// its place, and the table's shapes all well formed.
#include "src/commands/shape.hpp"

#include <gtest/gtest.h>

#include "src/ai_session/layout.hpp"
#include "src/commands/contract.hpp"
#include "src/commands/events.hpp"
#include "src/commands/registry.hpp"

namespace tolm::commands {
namespace {

using nlohmann::json;

const ShapeNames kNames = [](std::string_view name) -> std::optional<ShapeName> {
    if (name == "Pair")
        return ShapeName{"{ a: number; b?: string | null }"};
    if (name == "Mode")
        return ShapeName{{}, {"tun", "system_proxy"}};
    if (name == "Broken")
        return ShapeName{"{ a: }"};
    return std::nullopt;
};

TEST(Shape, TellsEachFaultAtItsPlace) {
    struct Case {
        std::string_view shape;
        json value;
        std::vector<std::string> faults;
    };
    const std::vector<Case> cases{
        {"string", "x", {}},
        {"string", 5, {"at .: expected string, got 5"}},
        {"number", 1.5, {}},
        {"boolean | null", nullptr, {}},
        {"'on' | 'off'", "off", {}},
        {"'on' | 'off'", "dim", {"at .: expected 'on' | 'off', got \"dim\""}},
        {"Mode", "tun", {}},
        {"Mode", "proxy", {"at .: expected a word of Mode, got \"proxy\""}},
        {"unknown", json::array({1, "x"}), {}},
        {"Pair", {{"a", 1}}, {}},
        {"Pair", {{"a", 1}, {"b", nullptr}}, {}},
        {"Pair", {{"b", "x"}}, {"at .a: missing"}},
        {"Pair", {{"a", 1}, {"c", true}}, {"at .c: not a key of the shape"}},
        {"Pair", {{"a", 1}, {"b", 2}}, {"at .b: expected string | null, got 2"}},
        {"{ list: Pair[] }",
         {{"list", json::array({json{{"a", 1}}, json{{"a", "1"}}})}},
         {"at .list[1].a: expected number, got \"1\""}},
        {"{ list: Pair[] }", {{"list", json::object()}}, {"at .list: expected an array, got {}"}},
        {"Record<string, number>", {{"x", 1}, {"y", "2"}}, {"at .y: expected number, got \"2\""}},
        // Of a union, the one alternative of the value's kind tells its faults.
        {"{ a: number } | null", {{"a", false}}, {"at .a: expected number, got false"}},
        {"({ k: 'a'; x: number } | { k: 'b' })[]",
         json::array({json{{"k", "b"}}, json{{"k", "a"}, {"x", 2}}}),
         {}},
        {"Nothing", 1, {"unknown name `Nothing`"}},
        {"Broken", 1, {"the shape `Broken`: a type expected at 5 in `{ a: }`"}},
        {"{ a: string", json::object(), {"`;` or `}` expected at 11 in `{ a: string`"}},
        {"string extra", "x", {"unexpected text at 7 in `string extra`"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shape_faults(c.shape, c.value, kNames), c.faults) << c.shape << " / " << c.value;
}

TEST(Shape, EveryShapeOfTheTableIsWellFormed) {
    const Registry registry;
    EXPECT_EQ(shape_table_errors(registry), std::vector<std::string>{});
    EXPECT_EQ(shape_error("ConfigSummary | FactKey | ConnectMode", shape_names()), std::nullopt);
    // An event's payload against its row.
    json payload{
        {"contract_version", "2.32.0"}, {"emitted_at", "2026-12-17T00:00:00Z"}, {"reason", "signed_out"}};
    EXPECT_EQ(event_payload_faults(base::UiEvents::kMyServerAccountCleared, payload),
              std::vector<std::string>{});
    payload.erase("emitted_at");
    EXPECT_EQ(event_payload_faults(base::UiEvents::kMyServerAccountCleared, payload),
              std::vector<std::string>{"at .emitted_at: missing"});
}

// What the layout check lets through is what the page's LayoutDocument declares: every block of the
// catalogue, a card with both kinds of button and a detail, and a card without one.
TEST(Shape, TheLayoutDocumentIsWhatTheLayoutCheckNormalises) {
    namespace layout = ai_session::layout;
    json blocks = json::array();
    for (std::string_view type : layout::kPlainBlocks)
        blocks.push_back({{"type", type}, {"props", json::object()}});
    json actions = json::array();
    for (std::string_view kind : layout::kActionKinds)
        actions.push_back({{"id", std::string("b_") + std::string(kind)}, {"label", "好"}, {"kind", kind}});
    blocks.push_back(
        {{"type", layout::kActionCard},
         {"props", {{"id", "c"}, {"title", " 先测速 "}, {"detail", "测完再连"}, {"actions", actions}}}});
    for (const json& props :
         {json{{"id", "c"}, {"title", "先测速"}, {"actions", {actions[0]}}}, blocks.back()["props"]}) {
        json document{{"version", 1}, {"blocks", blocks}};
        document["blocks"].back()["props"] = props;
        const auto normalised = layout::validate(document);
        ASSERT_TRUE(normalised) << layout::reason_name(normalised.error());
        EXPECT_EQ(shape_faults("LayoutDocument", *normalised, shape_names()), std::vector<std::string>{})
            << normalised->dump();
    }
    EXPECT_EQ(shape_faults("LayoutBlock", json{{"type", "action_card"}}, shape_names()).size(), 1u);
}

}  // namespace
}  // namespace tolm::commands
