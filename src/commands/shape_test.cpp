// The shapes of the page's contract as the backend's own check of what it sends: each kind of fault told at
// its place, and the table's shapes all well formed.
#include "src/commands/shape.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tolm::commands
