#include "src/control_plane/env.hpp"

#include <gtest/gtest.h>

#include "testing/temp_home.hpp"

namespace tolm::control_plane::env {
namespace {

using Opt = std::optional<std::string>;
const std::string kProd(production_origin());
const std::string kDev(development_origin());

TEST(ControlPlaneEnv, CurrentIsProductionWhateverTheVariablesSay) {
    const std::pair<const char*, const char*> cases[] = {
        {nullptr, nullptr},
        {"dev", nullptr},
        {"  PRODUCTION \t", nullptr},
        {"dev", "https://elsewhere.example"},
        {nullptr, "https://elsewhere.example"},
    };
    for (const auto& [env_value, url] : cases) {
        testing::ScopedEnv env("TOLM_CONTROL_PLANE_ENV", env_value);
        testing::ScopedEnv url_env("TOLM_CONTROL_PLANE_URL", url);
        const auto got = current();
        EXPECT_EQ(got.base_url, kProd);
        EXPECT_EQ(debug_text(got.env), "Prod");
    }
    EXPECT_TRUE(kProd.starts_with("https://"));
    EXPECT_FALSE(kProd.ends_with("/"));
    EXPECT_TRUE(kDev.ends_with("." + std::string(control_domain())));
}

TEST(ControlPlaneEnv, ResolveWithTheSwitches) {
    struct Case {
        bool allow_override;
        bool dev_default;
        Opt env_value;
        Opt url;
        std::string base_url;
        ControlPlaneEnv env;
    };
    const Case cases[] = {
        {true, false, {}, {}, kDev, ControlPlaneEnv::Dev},
        {true, false, " PRODUCTION ", {}, kProd, ControlPlaneEnv::Prod},
        {true, false, "dev", {}, kDev, ControlPlaneEnv::Dev},
        {true,
         false,
         {},
         "  https://cp.example.test \u3000",
         "https://cp.example.test",
         ControlPlaneEnv::Dev},
        {true, false, "production", "https://cp.example.test/", "https://cp.example.test/",
         ControlPlaneEnv::Prod},
        {true, false, {}, "https://", kDev, ControlPlaneEnv::Dev},
        {true, false, {}, "http://cp.example.test", kDev, ControlPlaneEnv::Dev},
        {true, false, {}, "HTTPS://cp.example.test", kDev, ControlPlaneEnv::Dev},
        {true, false, {}, "https:// cp.example.test", kDev, ControlPlaneEnv::Dev},
        {true, false, {}, "https://cp.example\u00a0test", kDev, ControlPlaneEnv::Dev},
        {false, true, "dev", {}, kDev, ControlPlaneEnv::Dev},
        {false, true, {}, {}, kDev, ControlPlaneEnv::Dev},
        {false, true, "production", {}, kProd, ControlPlaneEnv::Prod},
        {false, true, {}, "https://cp.example.test", kDev, ControlPlaneEnv::Dev},
        {false, false, "dev", "https://cp.example.test", kProd, ControlPlaneEnv::Prod},
    };
    for (const auto& c : cases) {
        const auto got = resolve(c.allow_override, c.dev_default, c.env_value, c.url);
        EXPECT_EQ(got.base_url, c.base_url) << c.env_value.value_or("-") << " " << c.url.value_or("-");
        EXPECT_EQ(got.env, c.env) << c.env_value.value_or("-") << " " << c.url.value_or("-");
    }
}

TEST(ControlPlaneEnv, DomainSuffixes) {
    const std::string domain(control_domain());
    std::string upper_sub = "https://EDGE." + domain;
    for (auto& c : upper_sub)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    upper_sub.replace(0, 8, "https://");
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {kProd, {domain}},
        {upper_sub, {domain}},
        {"https://Other.Example:8443/base", {"other.example", domain}},
        {"not a url at all", {domain}},
    };
    for (const auto& [url, want] : cases)
        EXPECT_EQ(domain_suffixes_of(url), want) << url;
    EXPECT_EQ(control_domain_suffixes(), std::vector<std::string>{domain});
}

}  // namespace
}  // namespace tolm::control_plane::env
