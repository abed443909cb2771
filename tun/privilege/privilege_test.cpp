// Unregistering the helper against a recording `systemctl` stand-in that plays the service manager's states.
#include "tun/privilege/privilege.hpp"

#include <gtest/gtest.h>

#include "tun/identity/identity.hpp"
#include "tun/privilege/privilege_test_support.hpp"

namespace tolm::tun::privilege {
namespace {

TEST(HelperRegistration, UnregisterFollowsTheServiceManager) {
    identity::Identity id;
    id.helper_binary_name = "tolm-helper";
    (void)tun::install(id);
    test::RecordingSystemctl systemctl;
    const std::string status = "is-enabled tolm-helper.service\n";
    const std::string disable = "disable --now tolm-helper.service\n";
    struct Case {
        const char* state;
        const char* disable;
        bool ok;
        std::string calls;
    };
    for (const Case& c : std::vector<Case>{
             {"enabled", "ok", true, status + disable},
             {"disabled", "ok", true, status},
             {"unknown", "ok", true, status},
             {"nosystemd", "ok", true, status},
             {"enabled", "denied-then-disabled", true, status + disable + status},
             {"enabled", "denied", false, status + disable + status},
         }) {
        SCOPED_TRACE(std::string(c.state) + " / " + c.disable);
        systemctl.play(c.state, c.disable);
        auto r = unregister_helper();
        EXPECT_EQ(r.has_value(), c.ok);
        EXPECT_EQ(systemctl.calls(), c.calls);
        if (!r) {
            EXPECT_EQ(r.error().code, "helper_install_failed");
            EXPECT_EQ(r.error().message, "安装后台助手失败");
            EXPECT_EQ(r.error().detail, "systemctl:1: Failed to disable unit: Access denied");
        }
    }
    systemctl.play("enabled", "ok");
    EXPECT_EQ(helper_registration(), Registration::Registered);
    systemctl.play("unknown", "ok");
    EXPECT_EQ(helper_registration(), Registration::NotFound);
}

}  // namespace
}  // namespace tolm::tun::privilege
