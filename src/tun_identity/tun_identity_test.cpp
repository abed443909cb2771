#include "src/tun_identity/tun_identity.hpp"

#include <gtest/gtest.h>

#include "src/runtime/signature.hpp"

namespace tolm::tun_identity {
namespace {

// Runs in a fresh process of its own: another entry point got there first.
TEST(ProductIdentity, AnIdentityInstalledElsewhereFirstEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            tun::identity::Identity other;
            other.trust_root = "/elsewhere";
            (void)tun::install(other);
            install();
        },
        "身份只能注入一次");
}

TEST(ProductIdentity, InstallingTwiceKeepsTheRecordAndItsValues) {
    install();
    install();
    const auto& r = tun::identity::installed();
    EXPECT_EQ(tun::identity::trust_root(), "/var/lib/tolm");
    EXPECT_EQ(tun::identity::mach_service(), "com.tolm.helper");
    EXPECT_EQ(r.data_dir_name, ".tolm");
    EXPECT_EQ(r.helper_version, "1.1.5");
    EXPECT_EQ(tun::identity::helper_binary_name(), "tolm-helper");
    EXPECT_EQ(tun::identity::team_id().size(), 10u);
    EXPECT_EQ(r.windows_pipe_name, "\\\\.\\pipe\\tolm-helper");
    EXPECT_EQ(r.tun_address_macos, "172.19.0.1/30");
    EXPECT_FALSE(r.reserved_1 || r.reserved_2 || r.reserved_3);
    // The helper trusts the signers the application's own checks trust.
    EXPECT_EQ(tun::identity::signing_keys(), runtime::signature::SignaturePolicy::built_in().trusted_keys);
    EXPECT_FALSE(r.signing_keys.empty());
}

}  // namespace
}  // namespace tolm::tun_identity
