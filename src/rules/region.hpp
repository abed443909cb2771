// The user's region as a two-letter code: where it comes from (an override, the stored setting, a guess from
// the time zone and locale) and its display names. Nothing here fails; every missing source falls through to
// the next one and finally to Unknown.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "src/rules/state.hpp"

namespace tolm::rules {

class Region {
  public:
    enum class Kind { Cn, Code, Unknown };

    static Region cn() { return Region(Kind::Cn, "cn"); }
    static Region unknown() { return Region(Kind::Unknown, {}); }
    // Two lower-case ASCII letters other than "cn"; anything else goes through from_code.
    static Region code(std::string two_letters);

    // A code typed by a person, a setting or an environment variable: trimmed, ASCII lower-cased, exactly two
    // letters. Anything else is Unknown.
    static Region from_code(std::string_view text);

    Kind kind() const { return kind_; }
    // "cn", the held code, or nothing for Unknown.
    std::optional<std::string> code_text() const;
    std::string label() const;
    std::string label_en() const;

    friend bool operator==(const Region&, const Region&) = default;

  private:
    Region(Kind k, std::string c) : kind_(k), code_(std::move(c)) {}
    Kind kind_;
    std::string code_;
};

// What detection reads; the defaults read the process environment and the file system.
struct RegionSources {
    // An environment variable, nothing when unset or not valid UTF-8. Empty: the process environment.
    std::function<std::optional<std::string>(const char* name)> getenv;
    // The target of the symbolic link that names the local time zone.
    std::string localtime_link = "/etc/localtime";
};

// The guess from the time zone (TZ, then the /etc/localtime link) and the locale (LC_ALL, LC_MESSAGES, LANG).
Region detect_region(const RegionSources& sources = {});

// The region in force and whether it came from the stored `user_region` setting: TOLM_REGION, then the
// setting, then detect_region().
std::pair<Region, bool> effective_region(StateStore& store, const RegionSources& sources = {});

}  // namespace tolm::rules
