// The routing-rule status, the rule categories, the region in force and the region the user states.
#include "src/services/profiles/regions.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/time.hpp"
#include "base/ui_event.hpp"
#include "base/utf8.hpp"
#include "src/rules/install.hpp"
#include "src/rules/region.hpp"
#include "src/rules/status.hpp"
#include "src/services/wired.hpp"
#include "src/store/db.hpp"
#include "src/store/settings.hpp"

namespace tolm::services {

namespace {

// Answers questions about the rules and the region from the store, and writes the region the user
// states. Each rules query wraps the store in a temporary StoreStateStore, so nothing is kept here
// between calls. category_page works only on the list it is handed, which lets a test page a
// made-up set without a store. set_user_region parses, compares, writes and then announces, in
// that order, so an event follows only a write that succeeded.
constexpr std::uint32_t kDefaultCategoryLimit = 50;
constexpr std::uint32_t kMaxCategoryLimit = 200;

// Only the field is lowered here: query must arrive lower-cased, or its capitals never match.
bool contains_lowered(const std::string& field, const std::string& query) {
    return base::utf8::to_ascii_lower(field).find(query) != std::string::npos;
}

}  // namespace

JsonResult WiredServices::rules_status() {
    rules::StoreStateStore state(*deps_.store);
    return rules::status(state, deps_.data_dir);
}

nlohmann::json category_page(const std::vector<rules::Category>& categories,
                             const std::optional<std::string>& query, std::optional<std::uint32_t> limit) {
    const std::string wanted = base::utf8::to_ascii_lower(base::utf8::trim(query.value_or("")));
    // A limit of 0 becomes 1 and 1000 becomes 200; neither is an error.
    const std::uint32_t cap =
        std::clamp<std::uint32_t>(limit.value_or(kDefaultCategoryLimit), 1, kMaxCategoryLimit);
    nlohmann::json kept = nlohmann::json::array();
    std::size_t total = 0;
    for (const auto& category : categories) {
        if (!wanted.empty() && !contains_lowered(category.id, wanted) &&
            !contains_lowered(category.name_zh, wanted) && !contains_lowered(category.name_en, wanted))
            continue;
        // Counted before the cap is looked at, so 251 matches under the default limit give 50
        // entries and a total of 251.
        ++total;
        if (kept.size() < cap)
            kept.push_back(rules::category_to_json(category));
    }
    return nlohmann::json{{"categories", std::move(kept)}, {"total", total}};
}

JsonResult WiredServices::category_list(std::optional<std::string> query,
                                        std::optional<std::uint32_t> limit) {
    rules::StoreStateStore state(*deps_.store);
    return category_page(rules::categories(state, deps_.data_dir), query, limit);
}

JsonResult WiredServices::system_region() {
    rules::StoreStateStore state(*deps_.store);
    const auto [region, from_setting] = rules::effective_region(state);
    const auto code = region.code_text();
    // A region without a code is answered as null, not as an empty string.
    return nlohmann::json{{"region", code ? nlohmann::json(*code) : nlohmann::json()},
                          {"source", from_setting ? "ai" : "system"}};
}

JsonResult WiredServices::set_user_region(std::string text) {
    const auto region = rules::Region::from_code(text);
    const auto code = region.code_text();
    if (!code)
        return base::err(svc_error_with_details("INVALID_ARGUMENT", "地区必须是两字母国家/地区代码",
                                                {{"reason", "invalid_region"}}));
    const nlohmann::json answer{{"region", *code}, {"source", "ai"}};
    {
        auto conn = deps_.store->conn();
        // Parsed regions are compared, not their text. A failed read or an absent setting falls
        // through to the write.
        auto stored = store::settings::get(*conn, store::settings::USER_REGION);
        if (stored && *stored && rules::Region::from_code(**stored) == region)
            return answer;
    }
    {
        auto conn = deps_.store->conn();
        // The normalised code is stored, not the caller's text: "  JP " is kept as "jp".
        if (auto written = store::settings::set(*conn, store::settings::USER_REGION, *code); !written)
            return base::err(svc_error("INTERNAL", written.error().display()));
    }
    // Without a UI the write still stands and only the event is left out.
    if (deps_.ui)
        deps_.ui->emit(base::UiEvents::kRegionChanged,
                       // This event's readers take the stamp to the millisecond.
                       base::ui_event_payload(nlohmann::json{{"region", *code}, {"source", "ai"}},
                                              base::SystemClock::instance().now_ms(),
                                              base::StampPrecision::Milliseconds));
    return answer;
}

}  // namespace tolm::services
