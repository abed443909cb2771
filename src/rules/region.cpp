/*
 * Works out which country the user is in and gives it a code and display names. effective_region
 * tries an environment override, then the stored setting, then detection, and takes the first that
 * yields a known region. Detection prefers the time zone, matched against a fixed table, and falls
 * back to the country part of the locale variables. Text from these sources passes through
 * Region::from_code, so invalid input becomes the unknown region instead of an error. Environment
 * access and the local time link come from RegionSources, which lets a caller replace both.
 */
#include "src/rules/region.hpp"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <vector>

#include "base/utf8.hpp"

namespace tolm::rules {

namespace utf8 = base::utf8;
namespace {

// The code is lower case, as row_for compares it exactly. Zones mix names of the "Asia/Tokyo" form
// with Windows names such as "Tokyo Standard Time", and both are matched whole and with case.
struct RegionRow {
    const char* code;
    const char* label;
    const char* label_en;
    std::vector<const char*> zones;
};

// Matched in this order; "cn" first.
const std::vector<RegionRow>& table() {
    // Built once on first use and kept until the process ends, so the row pointers handed out by
    // row_for stay valid.
    static const std::vector<RegionRow> rows = {
        {"cn",
         "中国大陆",
         "Mainland China",
         {"Asia/Chongqing", "Asia/Harbin", "Asia/Kashgar", "Asia/Shanghai", "Asia/Urumqi", "PRC",
          "China Standard Time"}},
        {"hk", "中国香港", "Hong Kong", {"Asia/Hong_Kong", "Hong Kong Standard Time"}},
        {"tw", "中国台湾", "Taiwan", {"Asia/Taipei", "Taipei Standard Time"}},
        {"mo", "中国澳门", "Macao", {"Asia/Macau"}},
        {"jp", "日本", "Japan", {"Asia/Tokyo", "Tokyo Standard Time"}},
        {"kr", "韩国", "South Korea", {"Asia/Seoul", "Korea Standard Time"}},
        {"sg", "新加坡", "Singapore", {"Asia/Singapore", "Singapore Standard Time"}},
        {"my", "马来西亚", "Malaysia", {"Asia/Kuala_Lumpur"}},
        {"th", "泰国", "Thailand", {"Asia/Bangkok", "SE Asia Standard Time"}},
        {"vn", "越南", "Vietnam", {"Asia/Ho_Chi_Minh", "Asia/Saigon"}},
        {"ph", "菲律宾", "Philippines", {"Asia/Manila"}},
        {"id", "印度尼西亚", "Indonesia", {"Asia/Jakarta"}},
        {"in", "印度", "India", {"Asia/Calcutta", "Asia/Kolkata", "India Standard Time"}},
        {"ae", "阿联酋", "United Arab Emirates", {"Asia/Dubai", "Arabian Standard Time"}},
        {"sa", "沙特阿拉伯", "Saudi Arabia", {"Asia/Riyadh"}},
        {"il", "以色列", "Israel", {"Asia/Jerusalem", "Israel Standard Time"}},
        {"tr", "土耳其", "Türkiye", {"Asia/Istanbul", "Europe/Istanbul", "Turkey Standard Time"}},
        {"ru", "俄罗斯", "Russia", {"Europe/Moscow", "Russian Standard Time"}},
        {"ua", "乌克兰", "Ukraine", {"Europe/Kiev", "Europe/Kyiv"}},
        {"md", "摩尔多瓦", "Moldova", {"Europe/Chisinau", "Europe/Tiraspol", "E. Europe Standard Time"}},
        {"gb", "英国", "United Kingdom", {"Europe/London", "GMT Standard Time"}},
        {"ie", "爱尔兰", "Ireland", {"Europe/Dublin"}},
        {"pt", "葡萄牙", "Portugal", {"Europe/Lisbon"}},
        {"de", "德国", "Germany", {"Europe/Berlin", "W. Europe Standard Time"}},
        {"fr", "法国", "France", {"Europe/Paris", "Romance Standard Time"}},
        {"nl", "荷兰", "Netherlands", {"Europe/Amsterdam"}},
        {"es", "西班牙", "Spain", {"Europe/Madrid"}},
        {"it", "意大利", "Italy", {"Europe/Rome"}},
        {"ch", "瑞士", "Switzerland", {"Europe/Zurich"}},
        {"at", "奥地利", "Austria", {"Europe/Vienna"}},
        {"cz", "捷克", "Czechia", {"Europe/Prague", "Central Europe Standard Time"}},
        {"pl", "波兰", "Poland", {"Europe/Warsaw", "Central European Standard Time"}},
        {"se", "瑞典", "Sweden", {"Europe/Stockholm"}},
        {"no", "挪威", "Norway", {"Europe/Oslo"}},
        {"dk", "丹麦", "Denmark", {"Europe/Copenhagen"}},
        {"fi", "芬兰", "Finland", {"Europe/Helsinki", "FLE Standard Time"}},
        {"gr", "希腊", "Greece", {"Europe/Athens", "GTB Standard Time"}},
        {"ca",
         "加拿大",
         "Canada",
         {"America/Edmonton", "America/Halifax", "America/Regina", "America/St_Johns", "America/Toronto",
          "America/Vancouver", "America/Winnipeg", "Atlantic Standard Time", "Newfoundland Standard Time"}},
        {"us",
         "美国",
         "United States",
         {"Central Standard Time", "Eastern Standard Time", "Mountain Standard Time",
          "Pacific Standard Time"}},
        {"mx",
         "墨西哥",
         "Mexico",
         {"America/Mazatlan", "America/Mexico_City", "America/Monterrey", "America/Tijuana",
          "Central Standard Time (Mexico)", "Mountain Standard Time (Mexico)",
          "Pacific Standard Time (Mexico)"}},
        {"br",
         "巴西",
         "Brazil",
         {"America/Bahia", "America/Recife", "America/Sao_Paulo", "E. South America Standard Time"}},
        {"ar", "阿根廷", "Argentina", {"America/Argentina/Buenos_Aires", "America/Buenos_Aires"}},
        {"cl", "智利", "Chile", {"America/Santiago"}},
        {"co", "哥伦比亚", "Colombia", {"America/Bogota"}},
        {"pe", "秘鲁", "Peru", {"America/Lima"}},
        {"ve", "委内瑞拉", "Venezuela", {"America/Caracas"}},
        {"au",
         "澳大利亚",
         "Australia",
         {"Australia/Melbourne", "Australia/Sydney", "AUS Central Standard Time", "AUS Eastern Standard Time",
          "W. Australia Standard Time"}},
        {"nz", "新西兰", "New Zealand", {"Pacific/Auckland", "New Zealand Standard Time"}},
        {"za", "南非", "South Africa", {"South Africa Standard Time"}},
        {"eg", "埃及", "Egypt", {"Egypt Standard Time"}},
    };
    return rows;
}

// Null is a normal answer: from_code accepts any two letters, including codes without a row, and
// the label methods then show the code itself.
const RegionRow* row_for(std::string_view code) {
    for (const auto& row : table()) {
        if (code == row.code)
            return &row;
    }
    return nullptr;
}

// A value that is not valid UTF-8 is treated as unset, so later text handling does not meet broken
// bytes.
std::optional<std::string> process_env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !utf8::is_valid(v))
        return std::nullopt;
    return std::string(v);
}

// A supplied getenv replaces the process environment entirely; when it finds nothing, there is no
// second look at the real one.
std::optional<std::string> env(const RegionSources& s, const char* name) {
    return s.getenv ? s.getenv(name) : process_env(name);
}

// Cuts after the last "zoneinfo/", whose length is the 9: "/usr/share/zoneinfo/Asia/Tokyo" gives
// "Asia/Tokyo". Text without the marker comes back whole.
std::string after_zoneinfo(std::string_view s) {
    auto pos = s.rfind("zoneinfo/");
    return std::string(pos == std::string_view::npos ? s : s.substr(pos + 9));
}

// TZ goes before the system link, and a blank TZ counts as unset. Its value is returned as
// written, so detect_region still has to trim it and strip any path.
std::optional<std::string> zone_text(const RegionSources& s) {
    if (auto tz = env(s, "TZ"); tz && !utf8::trim(*tz).empty())
        return *tz;
    std::string target(4096, '\0');
    // readlink writes no terminating zero and returns the byte count, hence the resize below. A
    // result of zero or less covers a missing path and a file that is not a link.
    ssize_t n = ::readlink(s.localtime_link.c_str(), target.data(), target.size());
    if (n <= 0)
        return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    std::string zone = after_zoneinfo(utf8::lossy(target, base::BadUtf8::PerByte));
    // A remaining "zoneinfo" means the link names the directory itself, with no zone after it.
    if (zone.empty() || zone.find("zoneinfo") != std::string::npos)
        return std::nullopt;
    return zone;
}

bool ascii_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Looks for a two-letter country part after the language: "zh_Hans_CN.UTF-8" splits into zh, Hans
// and CN, and gives "cn".
std::optional<Region> region_from_locale(std::string_view locale) {
    std::string_view t = utf8::trim(locale);
    std::string lower = utf8::to_ascii_lower(t);
    // These name no country. "C.UTF-8" gets past this test but leaves the single piece "C", which
    // also yields nothing.
    if (t.empty() || lower == "c" || lower == "posix")
        return std::nullopt;
    t = t.substr(0, t.find_first_of(".@"));
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // Runs one step past the end so that the last piece is closed like the others; the size test
    // comes first and prevents reading t[i] there.
    for (std::size_t i = 0; i <= t.size(); ++i) {
        if (i == t.size() || t[i] == '_' || t[i] == '-') {
            pieces.push_back(t.substr(start, i - start));
            start = i + 1;
        }
    }
    // Starts at 1 because piece 0 is the language: plain "de" must not be read as Germany.
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        auto p = pieces[i];
        if (p.size() == 2 && ascii_alpha(p[0]) && ascii_alpha(p[1]))
            return Region::from_code(p);
    }
    return std::nullopt;
}

}  // namespace

Region Region::code(std::string two_letters) {
    return from_code(two_letters);
}

// The one place where text becomes a region: trimmed, lower-cased and limited to two ASCII
// letters. The code need not be in the table, so callers test for the unknown kind, not for a
// label.
Region Region::from_code(std::string_view input) {
    std::string_view t = utf8::trim(input);
    if (t.empty())
        return unknown();
    std::string lower = utf8::to_ascii_lower(t);
    // The size is in bytes, so one two-byte character gets through here and is refused by the
    // letter range test below.
    if (lower.size() != 2)
        return unknown();
    if (lower == "cn")
        return cn();
    if (lower[0] >= 'a' && lower[0] <= 'z' && lower[1] >= 'a' && lower[1] <= 'z') {
        return Region(Kind::Code, lower);
    }
    return unknown();
}

// Nothing for the unknown region, so a caller cannot mistake an empty code for a real one.
std::optional<std::string> Region::code_text() const {
    if (kind_ == Kind::Unknown)
        return std::nullopt;
    return code_;
}

std::string Region::label() const {
    if (kind_ == Kind::Unknown)
        return "未知";
    if (const RegionRow* row = row_for(code_))
        return row->label;
    // A valid code without a row is shown in capitals, for example "be" as "BE".
    return utf8::to_ascii_upper(code_);
}

std::string Region::label_en() const {
    if (kind_ == Kind::Unknown)
        return "unknown";
    if (const RegionRow* row = row_for(code_))
        return row->label_en;
    return utf8::to_ascii_upper(code_);
}

Region detect_region(const RegionSources& sources) {
    // The locale texts are collected before matching, as the macOS build does with its own sources.
    std::vector<std::string> locales;
    // In order of precedence; the first locale that names a country wins, and those without one
    // are passed over.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (auto v = env(sources, name))
            locales.push_back(*v);
    }

    if (auto zone = zone_text(sources)) {
        // A link target is already cut by zone_text, but a TZ value such as
        // ":/usr/share/zoneinfo/Asia/Tokyo" is cut only here.
        std::string name = after_zoneinfo(utf8::trim(*zone));
        for (const auto& row : table()) {
            for (const char* z : row.zones) {
                if (name == z)
                    return Region::from_code(row.code);
            }
        }
        // Must follow the table search, or "America/Toronto" would count as the United States.
        // "America/New_York" has no row and is settled here.
        if (name.rfind("America/", 0) == 0)
            return Region::from_code("us");
    }
    // Also reached when a zone was found but says nothing about a country, as with "UTC".
    for (const auto& locale : locales) {
        if (auto r = region_from_locale(locale))
            return *r;
    }
    return Region::unknown();
}

// The flag is true only when the region comes from the stored user setting, and false for both the
// override and detection.
std::pair<Region, bool> effective_region(StateStore& store, const RegionSources& sources) {
    if (auto v = env(sources, "TOLM_REGION")) {
        Region r = Region::from_code(*v);
        // An unusable override is ignored without an error, and the search goes on with the
        // setting.
        if (r.kind() != Region::Kind::Unknown)
            return {r, false};
    }
    // A failed read and a setting that was not stored are treated alike: both lead to detection.
    auto setting = store.get_setting("user_region");
    if (setting && setting->has_value()) {
        Region r = Region::from_code(**setting);
        if (r.kind() != Region::Kind::Unknown)
            return {r, true};
    }
    return {detect_region(sources), false};
}

}  // namespace tolm::rules
