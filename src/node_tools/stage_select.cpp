/*
 * Offers a server catalogue to the model and lets it pick from it: one tool lists the regions and
 * plans as text and data, the other checks a chosen region, plan or both and passes the choice to
 * a callback. Both fetch the catalogue on each accepted call and read its JSON through
 * read_catalog, so lookups and texts work on the same tolerant copy. The selecting tool claims its
 * single use per turn only after every check has passed, so a refused choice can be corrected
 * within the same turn. Each outcome is reported as changing nothing, because neither tool creates
 * a node.
 */
#include "src/node_tools/stage_select.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/ui_event.hpp"
#include "base/utf8.hpp"
#include "src/app_tools/fields.hpp"
#include "src/app_tools/service_error.hpp"
#include "src/app_tools/tool_result.hpp"
#include "src/app_tools/turn_guard.hpp"
#include "src/services/services.hpp"

namespace tolm::node_tools {

namespace {

using app_tools::text_at;
using app_tools::display::Changed;
using app_tools::display::Fact;
using app_tools::display::FactKey;
using app_tools::envelope::OrvenError;
using app_tools::envelope::ToolOutcome;
using nlohmann::json;

// Seven characters but 21 bytes in UTF-8, which is why the length sums below count characters and
// don't use size().
constexpr std::string_view kCutMark = "……（已截断）";

// The catalogue's region and plan lists as the tools read them: texts missing from an entry read as empty,
// numbers as 0.
struct CatalogRegion {
    std::string id;
    std::string name;
    std::string continent;
};
// regions holds region ids only. Names are looked up in the region list when a text is built.
struct CatalogPlan {
    std::string id;
    std::string label;
    std::int64_t daily_price_cents = 0;
    // A value of 0 or less is shown as an unknown allowance, which also covers an entry without
    // the number.
    std::int64_t transfer_gib = 0;
    std::vector<std::string> regions;
};
struct CatalogLists {
    std::vector<CatalogRegion> regions;
    std::vector<CatalogPlan> plans;
};

std::string text_or_empty(const json& value, std::string_view key) {
    const auto* text = text_at(value, key);
    return text ? *text : std::string();
}

// Has no failure result: a list that array_at doesn't find stays empty, and an incomplete entry is
// kept with blanks. The callers then show "暂无" or find no match.
CatalogLists read_catalog(const json& catalog) {
    CatalogLists out;
    if (const json* regions = app_tools::array_at(catalog, "regions"))
        for (const auto& r : *regions)
            out.regions.push_back(
                {text_or_empty(r, "id"), text_or_empty(r, "name"), text_or_empty(r, "continent")});
    if (const json* plans = app_tools::array_at(catalog, "plans")) {
        for (const auto& p : *plans) {
            CatalogPlan plan{text_or_empty(p, "id"),
                             text_or_empty(p, "label"),
                             app_tools::int_at(p, "daily_price_cents").value_or(0),
                             app_tools::int_at(p, "transfer_gib").value_or(0),
                             {}};
            // Ids that aren't strings are skipped, while the plan itself is kept.
            if (const json* ids = app_tools::array_at(p, "regions"))
                for (const auto& id : *ids)
                    if (id.is_string())
                        plan.regions.push_back(id.get<std::string>());
            out.plans.push_back(std::move(plan));
        }
    }
    return out;
}

// The pointer leads into lists.regions, so it is good only while that object lives and its vector
// isn't changed. With duplicate ids the first entry wins.
const CatalogRegion* region_by_id(const CatalogLists& lists, std::string_view id) {
    for (const auto& r : lists.regions)
        if (r.id == id)
            return &r;
    return nullptr;
}

std::string regions_block(const CatalogLists& lists) {
    if (lists.regions.empty())
        return "地区：暂无";
    // A vector of pairs rather than a map, so that continents appear in the order the catalogue
    // first names them. Regions A (Asia), B (Europe), C (Asia) give the groups Asia: A, C and then
    // Europe: B.
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    for (const auto& r : lists.regions) {
        // Trimmed so that " Asia" and "Asia" share a group. A blank continent goes to "其他".
        std::string continent(base::utf8::trim(r.continent));
        if (continent.empty())
            continent = "其他";
        auto group =
            std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == continent; });
        // Inserting may move the vector's storage, so the iterator is taken anew from insert's
        // return value.
        if (group == groups.end())
            group = groups.insert(groups.end(), {continent, {}});
        group->second.push_back(fmt::format("{}（{}）", r.name, r.id));
    }
    std::vector<std::string> parts;
    for (const auto& [continent, regions] : groups)
        parts.push_back(fmt::format("{}：{}", continent, fmt::join(regions, "、")));
    // The number is that of the regions, not of the groups: three regions on two continents read
    // as 3.
    return fmt::format("地区（{} 个）：{}", lists.regions.size(), fmt::join(parts, "；"));
}

std::string plans_block(const CatalogLists& lists) {
    if (lists.plans.empty())
        return "规格：暂无";
    std::vector<std::string> lines;
    for (const auto& p : lists.plans) {
        std::vector<std::string> where;
        for (const auto& id : p.regions) {
            // A plan may name a region the list doesn't have. The bare id is then shown instead of
            // dropping it.
            const auto* region = region_by_id(lists, id);
            where.push_back(region ? fmt::format("{}（{}）", region->name, id) : id);
        }
        const std::string allowance =
            p.transfer_gib > 0 ? fmt::format("每月 {} GiB", p.transfer_gib) : std::string("每月额度未知");
        // Prices stay whole cents until this point; 150 cents print as $1.50. The double is used
        // for display only.
        lines.push_back(
            fmt::format("- {}（{}） 每天 ${:.2f} · {} · 可用地区：{}", p.label, p.id,
                        static_cast<double>(p.daily_price_cents) / 100.0, allowance,
                        where.empty() ? std::string("无") : fmt::format("{}", fmt::join(where, "、"))));
    }
    return fmt::format("规格（{} 个）：\n{}", lists.plans.size(), fmt::join(lines, "\n"));
}

// The structured twin of the text: continents are not trimmed or grouped here, and a price or
// allowance missing from the catalogue appears as 0.
json options_data(const CatalogLists& lists) {
    json regions = json::array();
    for (const auto& r : lists.regions)
        regions.push_back({{"id", r.id}, {"name", r.name}, {"continent", r.continent}});
    json plans = json::array();
    for (const auto& p : lists.plans)
        plans.push_back({{"id", p.id},
                         {"label", p.label},
                         {"daily_price_cents", p.daily_price_cents},
                         {"transfer_gib", p.transfer_gib},
                         {"regions", p.regions}});
    return {{"regions", std::move(regions)}, {"plans", std::move(plans)}};
}

// Marks a failure as having changed nothing. That holds because each refusal is returned before
// the choice is passed on.
ToolOutcome refused(OrvenError error) {
    return ToolOutcome::fail(std::move(error)).with_display({}, Changed::None);
}

}  // namespace

namespace stage_select {

OrvenError invalid(std::string_view reason, std::string message) {
    return app_tools::invalid_argument(reason, std::move(message));
}

// Has three results: an empty optional for a missing or null field, an error for a wrong type or
// length, and otherwise the trimmed text. A text of spaces only trims to 0 characters and is an
// error, not an absent field.
base::Result<std::optional<std::string>, OrvenError> parse_field(const json* value, std::string_view name) {
    if (value == nullptr || value->is_null())
        return std::optional<std::string>();
    if (!value->is_string())
        return base::err(invalid("invalid_payload", fmt::format("{} 必须是字符串", name)));
    // A view into the JSON value's own string. The return below copies it, so the result doesn't
    // depend on the input living on.
    const std::string_view trimmed = base::utf8::trim(value->get_ref<const std::string&>());
    const std::size_t chars = base::utf8::count(trimmed);
    if (chars < 1 || chars > kMaxFieldChars)
        return base::err(
            invalid("invalid_payload", fmt::format("{} 必须是 1–{} 个字符", name, kMaxFieldChars)));
    return std::optional<std::string>(trimmed);
}

// Keeps the text within kMaxOptionsChars and cuts the regions first, so that plans with their
// prices survive as long as possible.
std::string options_summary(const json& catalog) {
    const CatalogLists lists = read_catalog(catalog);
    const std::string regions = regions_block(lists);
    const std::string plans = plans_block(lists);
    std::string whole = fmt::format("{}\n{}", regions, plans);
    if (base::utf8::count(whole) <= kMaxOptionsChars)
        return whole;
    const std::size_t mark_chars = base::utf8::count(kCutMark);
    const std::size_t plans_chars = base::utf8::count(plans);
    // The 1 is the line break between the blocks. With a limit of 100, plans of 60 and the mark of
    // 7, used is 68 and keep is 32, and 32 + 1 + 60 + 7 is 100 again.
    const std::size_t used = plans_chars + mark_chars + 1;
    // The sizes are unsigned, so subtracting a larger used would wrap round to a huge number; 0 is
    // taken instead.
    const std::size_t keep = used >= kMaxOptionsChars ? 0 : kMaxOptionsChars - used;
    // With room for fewer than two characters, the region block is left out and the plans are cut
    // to what the mark leaves. Plans of 92 under a limit of 100 give used 100 and keep 0.
    if (keep >= 2)
        return fmt::format("{}\n{}{}", base::utf8::truncate(regions, keep), plans, kCutMark);
    return fmt::format("{}{}", base::utf8::truncate(plans, kMaxOptionsChars - mark_chars), kCutMark);
}

}  // namespace stage_select

json StageSelectTool::input_schema() const {
    const json field{{"type", "string"}, {"minLength", 1}, {"maxLength", stage_select::kMaxFieldChars}};
    // anyOf asks for at least one of the two fields. execute checks the same rules again, so input
    // that ignores the schema still gets a proper refusal.
    return {{"type", "object"},
            {"properties", {{"region", field}, {"plan", field}}},
            {"anyOf", {{{"required", {"region"}}}, {{"required", {"plan"}}}}},
            {"additionalProperties", false}};
}

ostrel::tools::ToolResult StageSelectTool::execute(json input, const ostrel::tools::ToolContext& ctx) const {
    auto finish = [&](ToolOutcome outcome) {
        return app_tools::finish(ctx, "StageSelect", std::move(outcome));
    };
    if (!input.is_object())
        return finish(refused(stage_select::invalid("invalid_payload", "参数必须是一个对象")));
    // Comes before the fields are read, so that a misspelt name such as "regions" is reported as
    // unsupported and not as a missing region.
    if (auto key = app_tools::first_key_outside(input, {"plan", "region"}))
        return finish(
            refused(stage_select::invalid("invalid_payload", fmt::format("不支持的参数 {}", *key))));
    auto field = [&](std::string_view name) {
        const auto it = input.find(name);
        return stage_select::parse_field(it == input.end() ? nullptr : &*it, name);
    };
    // Two layers: a false Result is a bad field, and an empty optional inside it is a field not
    // given. That is why the code below tests *region_id and reads **region_id.
    auto region_id = field("region");
    if (!region_id)
        return finish(refused(std::move(region_id).error()));
    auto plan_id = field("plan");
    if (!plan_id)
        return finish(refused(std::move(plan_id).error()));
    // Also catches fields that are present but null, such as {"region": null}, which parse_field
    // reads as not given.
    if (!*region_id && !*plan_id)
        return finish(refused(stage_select::invalid(
            "invalid_payload", "region 与 plan 至少要给一个；先调 ServerOptions 拿真实 id")));

    // Fetched only once the input has passed its own checks, so malformed arguments cost no
    // request.
    auto catalog = catalog_->fetch();
    if (!catalog)
        return finish(refused(app_tools::service_error(catalog.error())));
    // region and plan below point into this object, so it has to stay in place until the result is
    // built.
    const CatalogLists lists = read_catalog(*catalog);
    const CatalogRegion* region = nullptr;
    if (*region_id) {
        region = region_by_id(lists, **region_id);
        if (region == nullptr)
            return finish(refused(stage_select::invalid("unknown_region", "目录里没有这个地区")));
    }
    const CatalogPlan* plan = nullptr;
    if (*plan_id) {
        // Ids are compared exactly, case included, and the first match is taken.
        for (const auto& p : lists.plans)
            if (p.id == **plan_id) {
                plan = &p;
                break;
            }
        if (plan == nullptr)
            return finish(refused(stage_select::invalid("unknown_plan", "目录里没有这个规格")));
    }
    // The pairing is checked only when both were given; a plan alone passes even if it lists no
    // regions.
    if (region != nullptr && plan != nullptr &&
        std::find(plan->regions.begin(), plan->regions.end(), region->id) == plan->regions.end()) {
        return finish(refused(
            OrvenError::make("INVALID_ARGUMENT", "这个地区没有这个规格")
                .with_details(json{
                    {"reason", "plan_unavailable_in_region"}, {"region", region->id}, {"plan", plan->id}})));
    }
    // Must come before select_, or a second choice in the same turn would reach the stage before
    // being refused.
    if (!app_tools::turn_guard::claim("StageSelect", ctx))
        return finish(refused(OrvenError::make("PRECONDITION_FAILED", "这一轮已经选过一次了")
                                  .with_details(json{{"reason", "already_called_this_turn"}})));

    // A side that wasn't chosen is sent as null and not left out, so the event and the result data
    // have the same keys each time.
    const json region_value = region ? json(region->id) : json(nullptr);
    const json plan_value = plan ? json(plan->id) : json(nullptr);
    if (select_)
        select_(base::ui_event_payload(
            json{{"screen", "new_node"}, {"region", region_value}, {"plan", plan_value}}));

    // Built up in step with the facts, region before plan. At least one was given, so the text
    // isn't empty: both together read 「region name」「plan label」.
    std::string chosen;
    std::vector<Fact> facts;
    if (region) {
        chosen += fmt::format("「{}」", region->name);
        facts.push_back(app_tools::display::fact(FactKey::RegionName, json{{"name", region->name}}));
    }
    if (plan) {
        chosen += fmt::format("「{}」", plan->label);
        facts.push_back(app_tools::display::fact(FactKey::PlanLabel, json{{"label", plan->label}}));
    }
    return finish(
        ToolOutcome::success(fmt::format("已把{}发给新建节点舞台。", chosen),
                             json{{"screen", "new_node"}, {"region", region_value}, {"plan", plan_value}})
            .with_display(std::move(facts), Changed::None));
}

ostrel::tools::ToolResult ServerOptionsTool::execute(json input,
                                                     const ostrel::tools::ToolContext& ctx) const {
    auto finish = [&](ToolOutcome outcome) {
        return app_tools::finish(ctx, "ServerOptions", std::move(outcome));
    };
    if (!input.is_object())
        return finish(refused(stage_select::invalid("invalid_payload", "参数必须是一个对象")));
    // The tool takes no arguments, so only an empty object passes. The refusal names the first key
    // it finds.
    if (!input.empty())
        return finish(refused(
            stage_select::invalid("invalid_payload", fmt::format("不支持的参数 {}", input.begin().key()))));
    auto catalog = catalog_->fetch();
    if (!catalog)
        return finish(refused(app_tools::service_error(catalog.error())));
    const CatalogLists lists = read_catalog(*catalog);
    // Counts the full lists, so the numbers hold even when the summary text was cut.
    std::vector<Fact> facts{
        app_tools::display::fact(FactKey::CatalogRegionCount, json{{"count", lists.regions.size()}}),
        app_tools::display::fact(FactKey::CatalogPlanCount, json{{"count", lists.plans.size()}})};
    // The summary is limited in length, while the data beside it carries each region and plan in
    // full.
    return finish(ToolOutcome::success(stage_select::options_summary(*catalog), options_data(lists))
                      .with_display(std::move(facts), Changed::None));
}

}  // namespace tolm::node_tools
