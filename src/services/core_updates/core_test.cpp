// Proxy-core upgrade jobs through the service object: a loopback HTTPS update host publishes a signed
// manifest whose release is the stand-in core patched to report a newer version; the shipped core is the
// stand-in as built, signed with the same key made for the test.
#include <gtest/gtest.h>

#include <thread>

#include "src/services/core_updates/update_host_test_support.hpp"

namespace tolm::services {
namespace {

using test::World;
using namespace std::chrono_literals;

class UpgradeJobs : public ::testing::Test, protected test::SignedUpdateHost {
  protected:
    // The job's state once it is no longer running.
    std::string final_state(const std::string& job_id) {
        std::string state;
        EXPECT_TRUE(World::eventually([&] {
            auto job = w->services->job_get(job_id);
            state = job ? (*job)["state"].get<std::string>() : "";
            return state == "succeeded" || state == "failed" || state == "cancelled";
        })) << state;
        return state;
    }
};

TEST_F(UpgradeJobs, ASecondRequestIsBusyCancelEndsTheJobAndRollbackReturnsToTheShippedCore) {
    const std::string archive = release_archive();

    // A download that stalls: the job stays running until it is cancelled.
    testing::ScriptedResponse stalled;
    stalled.pieces = {{archive.substr(0, 1000), {}}};
    stalled.chunked = false;
    stalled.declared_length = archive.size();
    stalled.stall_after = true;
    server.on("GET", "/dl/slow.tar.gz", stalled);
    publish("/dl/slow.tar.gz", archive);

    auto started = w->services->core_upgrade(next, "ui", std::nullopt);
    ASSERT_TRUE(started) << started.error().display();
    const std::string job = (*started)["job_id"];
    EXPECT_EQ((*started)["current_version"], shipped);
    EXPECT_EQ((*started)["target_version"], next);
    ASSERT_TRUE(server.wait_for_requests(2, 30s));  // the manifest, then the archive

    auto e = test::service_error_of(w->services->core_upgrade(next, "ui", std::nullopt));
    EXPECT_EQ(e.code, "BUSY");
    EXPECT_EQ(e.details->at("job_id"), job);
    auto refused = test::service_error_of(w->services->core_rollback());
    EXPECT_EQ(refused.code, "BUSY");
    EXPECT_EQ(refused.details->at("job_id"), job);

    EXPECT_EQ(w->services->core_cancel_upgrade(job).value(), (nlohmann::json{{"cancelled", true}}));
    EXPECT_EQ(final_state(job), "cancelled");
    EXPECT_EQ(w->services->core_cancel_upgrade(job).value(), (nlohmann::json{{"cancelled", false}}));
    EXPECT_EQ(test::service_error_of(w->services->job_get("core-0000000000000000")).code, "NOT_FOUND");

    // The whole archive this time: the new version becomes the active one.
    server.on("GET", "/dl/full.tar.gz", testing::ScriptedResponse::text(200, archive));
    publish("/dl/full.tar.gz", archive);
    auto second = w->services->core_upgrade(next, "ui", std::nullopt);
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(final_state((*second)["job_id"]), "succeeded");
    auto info = w->services->core_info().value();
    EXPECT_EQ(info["active_version"], next) << info;
    EXPECT_EQ(info["active_source"], "installed");
    EXPECT_EQ(info["bundled_version"], shipped);

    auto rolled = w->services->core_rollback();
    ASSERT_TRUE(rolled) << rolled.error().display();
    EXPECT_EQ(*rolled, (nlohmann::json{{"ok", true}}));
    info = w->services->core_info().value();
    EXPECT_EQ(info["active_version"], shipped) << info;
    EXPECT_EQ(info["active_source"], "bundled");
    // The release is still newer than the version in use.
    auto check = w->services->core_check_updates().value();
    EXPECT_EQ(check["network"], "ok") << check;
    ASSERT_EQ(check["candidates"].size(), 1u) << check;
    EXPECT_EQ(check["candidates"][0]["version"], next);
}

}  // namespace
}  // namespace tolm::services
