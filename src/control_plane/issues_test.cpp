// The issue wall's client description and list paths.
#include "src/control_plane/issues.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tolm::control_plane::issues {
namespace {

using nlohmann::json;

TEST(IssueWall, ClientInfoRoundTripsAndRefusesPartialRecords) {
    int reads = 0;
    install_os_version_reader([&] { return "12." + std::to_string(++reads); });
    const ClientInfo info = ClientInfo::current("en");
    EXPECT_EQ(info, (ClientInfo{"1.1.5", "1.1.5", "linux", "12.1", "x64", "en"}));
    EXPECT_EQ(ClientInfo::current("zh").os_version, "12.2");  // read afresh on every call
    install_os_version_reader({});
    EXPECT_EQ(ClientInfo::current("zh").os_version, "unknown");

    EXPECT_EQ(ClientInfo::from_json(info.to_json()), info);
    json no_arch = info.to_json();
    no_arch.erase("arch");
    json numeric = info.to_json();
    numeric["build"] = 115;
    for (const json& bad : {no_arch, numeric, json::array(), json("x")})
        EXPECT_FALSE(ClientInfo::from_json(bad)) << bad;
}

TEST(IssueWall, ListPaths) {
    EXPECT_EQ(list_path({std::nullopt, std::nullopt, std::nullopt, 20, "iss_1"}), "/v1/issues?limit=20");
    EXPECT_EQ(list_path({" vpn 断开 ", "", std::nullopt, 20, std::nullopt}),
              "/v1/issues?limit=20&q=vpn+%E6%96%AD%E5%BC%80&platform=");
    EXPECT_EQ(list_path({"   ", " mac ", " dns ", 0, std::nullopt}),
              "/v1/issues?limit=0&platform=+mac+&stage=+dns+");
}

}  // namespace
}  // namespace tolm::control_plane::issues
