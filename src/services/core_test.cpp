// Proxy-core upgrade jobs through the service object: a loopback HTTPS update host publishes a signed
// manifest whose release is the stand-in core patched to report a newer version; the shipped core is the
// stand-in as built, signed with the same key made for the test.
#include <gtest/gtest.h>

#include <thread>

#include "base/base64.hpp"
#include "base/hash.hpp"
#include "base/time.hpp"
#include "src/runtime/updates_pipeline_test_support.hpp"
#include "src/services/services_test_support.hpp"
#include "testing/ed25519_key.hpp"
#include "testing/http_server.hpp"
#include "testing/test_ca.hpp"

namespace tolm::services {
namespace {

using test::World;
using test::WorldOptions;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace release = runtime::release_test;

// Sets up the whole chain for an upgrade: a signed core in a temporary resources directory, an
// update host on loopback and a World whose options point at both. Two separate keys are used,
// core_key for the binaries and manifest_key for the manifest. A test calls publish() before it
// asks for an upgrade, then final_state() to wait for the job.
class UpgradeJobs : public ::testing::Test {
  protected:
    UpgradeJobs() : server(ca) {
        shipped = release::standin_version();
        next = release::bumped(shipped);
        const fs::path core = resources.path() / "runtime" / "sing-box";
        fs::create_directories(core.parent_path());
        fs::copy_file(testing::standin_core(), core);
        // Signed after the copy is in place, with the key whose public half is set as the
        // installer's trusted key below.
        release::sign_file(core_key, core);

        WorldOptions o;
        o.installer.resources_dir = resources.path();
        o.installer.signature.trusted_keys = core_key.public_hex();
        // The port is known only from the running server, so the host has to be put together here.
        // The "test=" prefix of the trusted key matches the key_id that publish() writes.
        o.updates.updates_host = "127.0.0.1:" + std::to_string(server.port());
        o.updates.ca_file = ca.ca_file().string();
        o.updates.trusted_keys = "test=" + manifest_key.public_hex();
        w = std::make_unique<World>(o);
    }

    // A signed manifest naming one release of `next` served at `path`.
    void publish(const std::string& path, const std::string& archive) {
        // Serialised once and kept as a string, because the signature covers exactly these bytes.
        // Hash and size are taken from the archive argument, so they describe the full release
        // even when the path serves only part of it.
        const std::string payload = nlohmann::json{{"schema", 1},
                                                   {"generated_at", base::format_rfc3339(base::now_ms())},
                                                   {"releases",
                                                    {{{"version", next},
                                                      {"platform", "linux"},
                                                      {"arch", "x86_64"},
                                                      {"url", server.url(path)},
                                                      {"sha256", base::sha256_hex(archive)},
                                                      {"size", archive.size()}}}}}
                                        .dump();
        server.on("GET", "/runtime/manifest-v1.json",
                  testing::ScriptedResponse::json(
                      200, nlohmann::json{{"payload", base::base64::encode(payload)},
                                          {"sig", base::base64::encode(manifest_key.sign(payload))},
                                          {"key_id", "test"}}
                               .dump()));
    }

    // The job's state once it is no longer running.
    std::string final_state(const std::string& job_id) {
        // Holds the latest state seen, so a timeout prints and returns where the job got stuck. A
        // failed job_get gives an empty string and the polling goes on.
        std::string state;
        EXPECT_TRUE(World::eventually([&] {
            auto job = w->services->job_get(job_id);
            state = job ? (*job)["state"].get<std::string>() : "";
            return state == "succeeded" || state == "failed" || state == "cancelled";
        })) << state;
        return state;
    }

    // The order matters: ca precedes server, which is constructed from it. w comes last and is
    // therefore destroyed first, while the server and the directories it was pointed at still
    // exist.
    testing::TestCa ca;
    testing::ScriptedHttpServer server;
    testing::TempDir resources;
    testing::TempDir work;
    testing::Ed25519Key core_key;
    testing::Ed25519Key manifest_key;
    std::string shipped;
    std::string next;
    std::unique_ptr<World> w;
};

// One job history told in sequence: stalled and cancelled, then completed, then rolled back. Later
// steps rely on the earlier ones, as the second upgrade can start only after the first job has
// ended.
TEST_F(UpgradeJobs, ASecondRequestIsBusyCancelEndsTheJobAndRollbackReturnsToTheShippedCore) {
    const std::string archive = release::pack_release(work.path(), next, core_key);

    // A download that stalls: the job stays running until it is cancelled.
    testing::ScriptedResponse stalled;
    // Sends 1000 bytes but declares the full length, so the client keeps waiting for the rest
    // instead of seeing a finished download.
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
    // Makes sure the download is under way, so that the refusals and the cancel below meet a
    // running job.
    ASSERT_TRUE(server.wait_for_requests(2, 30s));  // the manifest, then the archive

    // The refusal names the running job, which lets a caller follow or cancel it. A rollback is
    // refused in the same way, since both would change the active core.
    auto e = test::service_error_of(w->services->core_upgrade(next, "ui", std::nullopt));
    EXPECT_EQ(e.code, "BUSY");
    EXPECT_EQ(e.details->at("job_id"), job);
    auto refused = test::service_error_of(w->services->core_rollback());
    EXPECT_EQ(refused.code, "BUSY");
    EXPECT_EQ(refused.details->at("job_id"), job);

    EXPECT_EQ(w->services->core_cancel_upgrade(job).value(), (nlohmann::json{{"cancelled", true}}));
    // Waiting for the end state comes before the second cancel, which must find a finished job and
    // therefore returns false rather than an error.
    EXPECT_EQ(final_state(job), "cancelled");
    EXPECT_EQ(w->services->core_cancel_upgrade(job).value(), (nlohmann::json{{"cancelled", false}}));
    EXPECT_EQ(test::service_error_of(w->services->job_get("core-0000000000000000")).code, "NOT_FOUND");

    // The whole archive this time: the new version becomes the active one.
    server.on("GET", "/dl/full.tar.gz", testing::ScriptedResponse::text(200, archive));
    // Published again because the manifest still names the stalled path; the archive and its hash
    // are the same.
    publish("/dl/full.tar.gz", archive);
    auto second = w->services->core_upgrade(next, "ui", std::nullopt);
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(final_state((*second)["job_id"]), "succeeded");
    auto info = w->services->core_info().value();
    // The installed release becomes active while bundled_version still names the shipped core,
    // which is what the rollback returns to.
    EXPECT_EQ(info["active_version"], next) << info;
    EXPECT_EQ(info["active_source"], "installed");
    EXPECT_EQ(info["bundled_version"], shipped);

    auto rolled = w->services->core_rollback();
    ASSERT_TRUE(rolled) << rolled.error().display();
    EXPECT_EQ(*rolled, (nlohmann::json{{"ok", true}}));
    // Read afresh, as the earlier JSON is a snapshot taken before the rollback.
    info = w->services->core_info().value();
    EXPECT_EQ(info["active_version"], shipped) << info;
    EXPECT_EQ(info["active_source"], "bundled");
    // The release is still newer than the version in use.
    auto check = w->services->core_check_updates().value();
    EXPECT_EQ(check["network"], "ok") << check;
    // ASSERT guards the access to the first element on the next line.
    ASSERT_EQ(check["candidates"].size(), 1u) << check;
    EXPECT_EQ(check["candidates"][0]["version"], next);
}

}  // namespace
}  // namespace tolm::services
