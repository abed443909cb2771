#include "src/runtime/updates_jobs.hpp"

#include <gtest/gtest.h>

namespace tolm::runtime {
namespace {

constexpr std::int64_t kT0 = 1'765'000'000'000;  // 2025-12-06T05:46:40Z

std::vector<std::string> keys_of(const nlohmann::json& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it)
        out.push_back(it.key());
    return out;
}

class UpgradeJobsTest : public ::testing::Test {
  protected:
    base::ManualClock clock{kT0};
    std::shared_ptr<RecordingUiEmitter> ui = std::make_shared<RecordingUiEmitter>();
    UpgradeJobs jobs{ui, clock};
};

TEST_F(UpgradeJobsTest, RecordStartQueuesTheJobAndAnnouncesIt) {
    jobs.record_start("core-00000000000000aa", "agent", "1.12.0", "1.12.1");

    const auto events = ui->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "job-progress");
    EXPECT_EQ(events[0].second, (nlohmann::json{{"contract_version", "2.32.0"},
                                                {"emitted_at", "2025-12-06T05:46:40Z"},
                                                {"error", nullptr},
                                                {"job_id", "core-00000000000000aa"},
                                                {"kind", "core_upgrade"},
                                                {"message", nullptr},
                                                {"origin", "agent"},
                                                {"progress", 0.0},
                                                {"stage", "queued"},
                                                {"state", "queued"}}));

    auto job = jobs.job("core-00000000000000aa");
    ASSERT_TRUE(job);
    const auto keys = keys_of(*job);
    EXPECT_EQ(keys.front(), "created_at");
    EXPECT_EQ(keys.back(), "updated_at");
    EXPECT_EQ((*job)["created_at"], "2025-12-06T05:46:40Z");
    EXPECT_EQ((*job)["state"], "queued");
    EXPECT_TRUE((*job)["result"].is_null());
    EXPECT_EQ(jobs.job_origin("core-00000000000000aa"), "agent");

    EXPECT_FALSE(jobs.job("core-unknown"));
    EXPECT_EQ(jobs.job_origin("core-unknown"), "ui");
    EXPECT_EQ(jobs.job_progress("core-unknown"), 0.0);
}

TEST_F(UpgradeJobsTest, RecordStartPrunesRecordsOlderThanADayWhateverTheirState) {
    jobs.record_start("old", "ui", "1.0.0", "1.0.1");
    jobs.emit_progress("old", "downloading", 1, 2);  // still running
    clock.advance_ms(1);
    jobs.record_start("exactly-a-day", "ui", "1.0.0", "1.0.1");
    clock.advance_ms(86'400'000);
    jobs.record_start("new", "ui", "1.0.0", "1.0.1");

    EXPECT_FALSE(jobs.job("old"));  // 86,400,001 ms old
    EXPECT_TRUE(jobs.job("exactly-a-day"));
    EXPECT_TRUE(jobs.job("new"));
}

TEST_F(UpgradeJobsTest, EmitProgressMovesTheFractionOnlyWithAKnownTotal) {
    jobs.record_start("j", "ui", "1.0.0", "1.0.1");
    struct Step {
        std::uint64_t received;
        std::optional<std::uint64_t> total;
        double progress;
        nlohmann::json total_json;
    };
    const Step steps[] = {
        {512, 1024, 0.5, 1024}, {100, std::nullopt, 0.5, nullptr}, {100, 0, 0.5, 0}, {2048, 1024, 1.0, 1024}};
    for (const Step& s : steps) {
        ui->clear();
        jobs.emit_progress("j", "downloading", s.received, s.total);
        EXPECT_EQ(jobs.job_progress("j"), s.progress) << s.received;
        auto progress = ui->named("core-upgrade-progress");
        ASSERT_EQ(progress.size(), 1u);
        EXPECT_EQ(progress[0]["total"], s.total_json);
        EXPECT_EQ(progress[0]["received"], s.received);
        EXPECT_EQ(progress[0]["phase"], "downloading");
        auto job_events = ui->named("job-progress");
        ASSERT_EQ(job_events.size(), 1u);
        EXPECT_EQ(job_events[0]["state"], "running");
        EXPECT_EQ(job_events[0]["progress"], s.progress);
    }
    EXPECT_EQ((*jobs.job("j"))["stage"], "downloading");

    // Unknown jobs still get their events, with the defaults.
    ui->clear();
    jobs.emit_progress("ghost", "verifying", 0, std::nullopt);
    ASSERT_EQ(ui->events().size(), 2u);
    EXPECT_EQ(ui->named("job-progress")[0]["origin"], "ui");
    EXPECT_EQ(ui->named("job-progress")[0]["progress"], 0.0);
}

TEST_F(UpgradeJobsTest, FinishClosesTheJobByOutcome) {
    UpdateError with_details = UpdateError::not_newer("1.2.0", "1.1.0");
    struct Case {
        const char* name;
        UpdateResult<void> outcome;
        const char* state;
        const char* stage;
        double progress;
        nlohmann::json message;
        nlohmann::json error;
        nlohmann::json finished;
    };
    const nlohmann::json base_finished{{"contract_version", "2.32.0"},
                                       {"emitted_at", "2025-12-06T05:46:40Z"},
                                       {"job_id", "j"},
                                       {"origin", "agent"}};
    auto finished = [&](nlohmann::json extra) {
        nlohmann::json out = base_finished;
        out.update(extra);
        return out;
    };
    Case cases[] = {
        {"success", UpdateResult<void>{}, "succeeded", "done", 1.0, nullptr, nullptr,
         finished({{"ok", true}, {"version", "1.13.0"}})},
        {"cancelled", base::err(UpdateError::make(update_code::CANCELLED, "已取消")), "cancelled",
         "cancelled", 0.25, "已取消", nullptr, finished({{"ok", false}, {"code", "CANCELLED"}})},
        {"failed", base::err(UpdateError::make(update_code::HASH_MISMATCH, "坏了")), "failed", "failed", 0.25,
         "坏了",
         nlohmann::json{
             {"code", "HASH_MISMATCH"}, {"details", nullptr}, {"message", "坏了"}, {"retryable", false}},
         finished({{"ok", false}, {"code", "HASH_MISMATCH"}, {"message", "坏了"}})},
        {"failed with details", base::err(with_details), "failed", "failed", 0.25, with_details.message,
         nlohmann::json{{"code", "PRECONDITION_FAILED"},
                        {"details", *with_details.details},
                        {"message", with_details.message},
                        {"retryable", false}},
         finished({{"ok", false}, {"code", "PRECONDITION_FAILED"}, {"message", with_details.message}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        jobs.record_start("j", "agent", "1.12.0", "1.13.0");
        jobs.emit_progress("j", "downloading", 1, 4);
        ui->clear();
        jobs.finish(c.outcome, "j", "1.13.0");

        const auto events = ui->events();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].first, "core-upgrade-finished");
        EXPECT_EQ(events[0].second, c.finished);
        EXPECT_EQ(events[1].first, "job-progress");
        EXPECT_EQ(events[1].second["state"], c.state);
        EXPECT_EQ(events[1].second["stage"], c.stage);
        EXPECT_EQ(events[1].second["progress"], c.progress);
        EXPECT_EQ(events[1].second["message"], c.message);
        EXPECT_EQ(events[1].second["error"], c.error);

        auto job = *jobs.job("j");
        EXPECT_EQ(job["state"], c.state);
        EXPECT_EQ(job["progress"], c.progress);
        EXPECT_EQ(job["message"], c.message);
        EXPECT_EQ(job["error"], c.error);
        const nlohmann::json expected_result =
            c.outcome.ok() ? nlohmann::json{{"version", "1.13.0"}} : nlohmann::json();
        EXPECT_EQ(job["result"], expected_result);
    }
    // The written form of a failed job's finished event lists its keys in byte order.
    EXPECT_EQ(keys_of(cases[2].finished), (std::vector<std::string>{"code", "contract_version", "emitted_at",
                                                                    "job_id", "message", "ok", "origin"}));
}

TEST_F(UpgradeJobsTest, CancelOnlyReachesTheActiveJob) {
    ActiveJob active{"core-1"};
    auto flag = active.cancel_flag;
    EXPECT_FALSE(jobs.busy());
    EXPECT_TRUE(jobs.try_claim_active(active));
    EXPECT_FALSE(jobs.try_claim_active(ActiveJob{"core-2"}));
    EXPECT_TRUE(jobs.busy());
    EXPECT_EQ(jobs.active_job_id(), "core-1");

    EXPECT_FALSE(jobs.cancel("core-2"));
    EXPECT_FALSE(flag->load());
    EXPECT_TRUE(jobs.cancel("core-1"));
    EXPECT_TRUE(jobs.cancel("core-1"));
    EXPECT_TRUE(flag->load());
    EXPECT_TRUE(ui->events().empty());

    jobs.clear_active();
    EXPECT_FALSE(jobs.busy());
    // A slot claimed without a flag of its own still takes a cancel.
    EXPECT_TRUE(jobs.try_claim_active(ActiveJob{"core-3", nullptr}));
    EXPECT_TRUE(jobs.cancel("core-3"));
    jobs.clear_active();
    EXPECT_FALSE(jobs.active_job_id());
    EXPECT_FALSE(jobs.cancel("core-1"));
}

TEST(UpdateErrorTest, NotNewerNamesBothVersions) {
    auto e = UpdateError::not_newer("1.12.0", "1.11.0");
    EXPECT_STREQ(e.code, "PRECONDITION_FAILED");
    EXPECT_EQ(e.message, "目标版本 1.11.0 不高于当前 1.12.0，无需升级");
    EXPECT_EQ(*e.details,
              (nlohmann::json{
                  {"current_version", "1.12.0"}, {"reason", "not_newer"}, {"target_version", "1.11.0"}}));
    EXPECT_STREQ(UpdateError::busy().code, "BUSY");
    EXPECT_FALSE(UpdateError::source("x").details);
}

}  // namespace
}  // namespace tolm::runtime
