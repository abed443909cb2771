/*
 * Builds the JSON report on the rules from the stored row and the installed set that the row
 * names. status supplies the current time and status_at does the work: it loads the row, reads the
 * set's manifest below data_dir, turns the two source dates into ages with age_days and derives
 * the stale flag. A failed load and an absent row give the same default report; an unreadable set
 * leaves both ages null.
 */
#include "src/rules/status.hpp"

#include "base/time.hpp"
#include "src/rules/install.hpp"

namespace tolm::rules {

std::optional<std::int64_t> age_days(const std::optional<std::string>& date, std::int64_t now_ms) {
    if (!date)
        return std::nullopt;
    auto ms = base::parse_rfc3339(*date);
    if (!ms)
        return std::nullopt;
    // Whole seconds, truncated towards zero, then whole days.
    std::int64_t seconds = (now_ms - *ms) / 1000;
    std::int64_t days = seconds / 86400;
    return days < 0 ? 0 : days;
}

nlohmann::json status_at(StateStore& store, const std::filesystem::path& data_dir, std::int64_t now_ms) {
    using nlohmann::json;
    auto loaded = store.load_rules_state();
    std::optional<RulesState> row;
    if (loaded)
        row = *loaded;
    if (!row) {
        return json{{"active_version", ""},      {"bundled_version", ""}, {"checked_at", nullptr},
                    {"geoip_age_days", nullptr}, {"geoip_tag", nullptr},  {"geosite_age_days", nullptr},
                    {"geosite_tag", nullptr},    {"item_count", 0},       {"manifest_sha256", ""},
                    {"pending_update", false},   {"stale", true},         {"total_bytes", 0}};
    }

    std::optional<std::int64_t> geosite_age;
    std::optional<std::int64_t> geoip_age;
    bool readable = false;
    // The stored version becomes a directory name below rules, so it is checked before it is
    // joined to the path.
    if (is_plain_component(row->active_version)) {
        if (auto set = read_installed(data_dir / "rules" / row->active_version)) {
            readable = true;
            geosite_age = age_days(set->manifest.source.geosite_commit_date, now_ms);
            geoip_age = age_days(set->manifest.source.geoip_commit_date, now_ms);
        }
    }
    // Ages are whole days: geosite data of 3 days 23 hours counts as 3 and is still fresh, and
    // turns stale at 4; geoip data turns stale at 36. A missing date counts as stale too.
    const bool stale = !readable || !geosite_age || !geoip_age || *geosite_age > 3 || *geoip_age > 35;

    // Missing values become null rather than dropping out, so both reports have the same keys.
    auto opt = [](const auto& v) -> json { return v ? json(*v) : json(nullptr); };
    return json{{"active_version", row->active_version},
                {"bundled_version", row->bundled_version},
                {"checked_at", opt(row->checked_at)},
                {"geoip_age_days", opt(geoip_age)},
                {"geoip_tag", opt(row->geoip_tag)},
                {"geosite_age_days", opt(geosite_age)},
                {"geosite_tag", opt(row->geosite_tag)},
                {"item_count", row->item_count},
                {"manifest_sha256", row->manifest_sha256},
                {"pending_update", false},
                {"stale", stale},
                {"total_bytes", row->total_bytes}};
}

nlohmann::json status(StateStore& store, const std::filesystem::path& data_dir) {
    return status_at(store, data_dir, base::now_ms());
}

}  // namespace tolm::rules
