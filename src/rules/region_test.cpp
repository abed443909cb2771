/*
 * Checks how region codes are parsed and labelled, and in what order detection and the effective
 * region consult their sources. Env holds a private set of variables and a link path, and
 * sources() hands them over in place of the process environment and /etc/localtime, so results do
 * not depend on the machine. Tests change the Env or the MemoryStateStore between calls and
 * compare the region that comes back.
 */
#include "src/rules/region.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "src/rules/memory_state_store.hpp"
#include "testing/temp_home.hpp"

namespace tolm::rules {
namespace {

struct Env {
    std::map<std::string, std::string> vars;
    std::string link = "/nonexistent/localtime";

    RegionSources sources() const {
        RegionSources s;
        // The lambda keeps a pointer to this Env, which must therefore outlive the returned
        // sources.
        s.getenv = [this](const char* name) -> std::optional<std::string> {
            auto it = vars.find(name);
            if (it == vars.end())
                return std::nullopt;
            return it->second;
        };
        s.localtime_link = link;
        return s;
    }
};

TEST(Region, FromCodeAndLabels) {
    for (const char* cn : {"CN", " cn ", "Cn", "\u3000cn"})
        EXPECT_EQ(Region::from_code(cn), Region::cn()) << cn;
    EXPECT_EQ(Region::from_code("HK").code_text(), "hk");
    EXPECT_EQ(Region::from_code("zz").code_text(), "zz");
    // "é" is two bytes in UTF-8, so a check of the length alone would take it for a code.
    for (const char* bad : {"", "   ", "chn", "c1", "unknown", "é"}) {
        EXPECT_EQ(Region::from_code(bad).kind(), Region::Kind::Unknown) << bad;
    }
    EXPECT_EQ(Region::from_code("zz").label(), "ZZ");
    EXPECT_EQ(Region::from_code("zz").label_en(), "ZZ");
    EXPECT_EQ(Region::from_code("gb").label_en(), "United Kingdom");
    EXPECT_EQ(Region::from_code("tr").label_en(), "Türkiye");
    EXPECT_EQ(Region::cn().label(), "中国大陆");
    EXPECT_EQ(Region::unknown().label(), "未知");
    EXPECT_EQ(Region::unknown().label_en(), "unknown");
}

TEST(Region, DetectionFromZoneThenLocale) {
    struct Case {
        std::map<std::string, std::string> vars;
        std::optional<std::string> expected;  // nothing = Unknown
    };
    // UTC names no region, so LANG decides: en_GB gives gb, and without LANG the result is
    // Unknown. POSIX and c in LC_ALL pass the question to the next variable, and what follows @ is
    // ignored, so en_US@rg=gbzzzz stays us.
    const std::vector<Case> cases = {
        {{{"TZ", "Asia/Tokyo"}, {"LANG", "de_DE.UTF-8"}}, "jp"},
        {{{"TZ", "/usr/share/zoneinfo/Asia/Tokyo"}}, "jp"},
        {{{"TZ", "Asia/Shanghai"}}, "cn"},
        {{{"TZ", "UTC"}, {"LANG", "en_GB.UTF-8"}}, "gb"},
        {{{"TZ", "UTC"}}, std::nullopt},
        {{{"TZ", "America/New_York"}}, "us"},
        {{{"TZ", "America/Argentina/Cordoba"}}, "us"},
        {{{"TZ", "America/Sao_Paulo"}}, "br"},
        {{{"TZ", "Africa/Cairo"}, {"LANG", "ar_EG.UTF-8"}}, "eg"},
        {{{"TZ", "Egypt Standard Time"}}, "eg"},
        {{{"LC_ALL", "POSIX"}, {"LANG", "en_us"}}, "us"},
        {{{"LC_ALL", "c"}, {"LC_MESSAGES", "zh-Hans-CN"}}, "cn"},
        {{{"LANG", "en_US@rg=gbzzzz"}}, "us"},
        {{{"LANG", "de_DE@euro"}}, "de"},
        {{{"LANG", "es_419"}}, std::nullopt},
        {{{"LANG", "en"}}, std::nullopt},
        {{{"TZ", "   "}, {"LANG", "fr_FR"}}, "fr"},
    };
    for (const auto& c : cases) {
        Env env{c.vars};
        Region r = detect_region(env.sources());
        if (c.expected) {
            EXPECT_EQ(r.code_text(), c.expected) << ::testing::PrintToString(c.vars);
        } else {
            EXPECT_EQ(r.kind(), Region::Kind::Unknown) << ::testing::PrintToString(c.vars);
        }
    }
}

TEST(Region, LocaltimeLink) {
    tolm::testing::TempDir tmp;
    Env env;
    env.link = (tmp.path() / "localtime").string();
    // A link can be created without its target, so the test needs no zone files on the machine.
    std::filesystem::create_symlink("/usr/share/zoneinfo/Europe/Paris", env.link);
    EXPECT_EQ(detect_region(env.sources()).code_text(), "fr");

    // A plain file is not a link: no zone, so the locale decides.
    std::filesystem::remove(env.link);
    { std::ofstream(env.link) << "TZif"; }
    env.vars["LANG"] = "ja_JP.UTF-8";
    EXPECT_EQ(detect_region(env.sources()).code_text(), "jp");
}

TEST(Region, EffectiveRegionPriority) {
    MemoryStateStore store;
    Env env;
    env.vars["TZ"] = "Asia/Singapore";

    env.vars["TOLM_REGION"] = "de";
    store.settings["user_region"] = "cn";
    EXPECT_EQ(effective_region(store, env.sources()), std::make_pair(Region::from_code("de"), false));

    // Three letters are no code, so the setting is next. The zone would give sg as well; only the
    // flag true shows that the setting decided.
    env.vars["TOLM_REGION"] = "xyz";
    store.settings["user_region"] = "sg";
    EXPECT_EQ(effective_region(store, env.sources()), std::make_pair(Region::from_code("sg"), true));

    // A setting of "unknown" counts as absent: the zone gives the same sg, now with false.
    store.settings["user_region"] = "unknown";
    EXPECT_EQ(effective_region(store, env.sources()), std::make_pair(Region::from_code("sg"), false));

    // A failed read counts as a missing setting, not as an error.
    store.fail_reads = true;
    env.vars["TZ"] = "Europe/Berlin";
    EXPECT_EQ(effective_region(store, env.sources()), std::make_pair(Region::from_code("de"), false));
}

}  // namespace
}  // namespace tolm::rules
