#include "src/update/manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <future>
#include <thread>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "platform/shell/recording_shell.hpp"
#include "platform/updater/updater_test_support.hpp"
#include "testing/build_tree.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_home.hpp"
#include "testing/test_ca.hpp"

namespace tolm::update {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using tolm::testing::Piece;
using tolm::testing::ScriptedHttpServer;
using tolm::testing::ScriptedResponse;
using tolm::testing::TempDir;
using tolm::testing::TestCa;
using updater::testing::MinisignKey;
using updater::testing::tar_gz;

base::ProcessOptions timed(std::chrono::milliseconds limit) {
    base::ProcessOptions options;
    options.timeout = limit;
    return options;
}

std::string text_package(const std::string& program_text) {
    return tar_gz({{"tolm", program_text}});
}

// The loopback HTTPS update server (test CA, test-made minisign key) and a manager of version 1.1.5 over a
// data directory and a program file of its own, whose restarts are counted instead of carried out.
struct World {
    TestCa ca;
    ScriptedHttpServer server{ca};
    MinisignKey key;
    TempDir home;
    std::shared_ptr<shell::RecordingShell> shell = std::make_shared<shell::RecordingShell>();
    std::vector<lifecycle::RestartHook> restarts;
    std::mutex restarts_mu;

    World() {
        fs::create_directories(home.path() / "bin");
        std::ofstream(program()) << "old program";
    }

    fs::path program() const { return home.path() / "bin" / "tolm"; }
    fs::path updates() const { return home.path() / "data" / "updates"; }

    // The feed offers `version` with `package` at /pkg, signed unless a signature is given.
    void offer(const std::string& version, const std::string& package,
               std::optional<std::string> signature = {}, ScriptedResponse package_answer = {}) {
        const json feed = {
            {"version", version},
            {"notes", "notes of " + version},
            {"pub_date", "2026-12-17T10:00:00Z"},
            {"platforms",
             {{"linux-x86_64",
               {{"url", server.url("/pkg")}, {"signature", signature.value_or(key.sign_base64(package))}}}}}};
        server.on("GET", "/v1/update/latest", ScriptedResponse::json(200, feed.dump()));
        if (package_answer.pieces.empty())
            package_answer = ScriptedResponse::text(200, package, "application/octet-stream");
        server.on("GET", "/pkg", package_answer);
    }

    std::shared_ptr<UpdateManager> manager(
        std::chrono::milliseconds startup_delay = std::chrono::seconds(10)) {
        ManagerOptions o;
        o.startup_delay = startup_delay;
        o.app = shell;
        o.data_dir = home.path() / "data";
        o.current_version = "1.1.5";
        o.feed_url = server.url("/v1/update/latest");
        o.pubkey = key.pubkey_base64();
        o.program = program();
        o.ca_file = ca.ca_file().string();
        o.restart = [this](lifecycle::RestartHook hook) {
            std::lock_guard lock(restarts_mu);
            restarts.push_back(std::move(hook));
        };
        return UpdateManager::create(std::move(o));
    }

    std::size_t requests_to(const std::string& path) const {
        std::size_t n = 0;
        for (const auto& r : server.requests())
            n += r.path == path;
        return n;
    }

    std::vector<json> events(const std::string& name) const {
        std::vector<json> out;
        for (const auto& e : shell->events())
            if (e.name == name)
                out.push_back(e.payload);
        return out;
    }

    // Waits for the n-th event of that name (a download runs on its own task).
    json wait_event(const std::string& name, std::size_t n = 1) {
        EXPECT_TRUE(shell->wait_for_event(name, n, std::chrono::seconds(60))) << name;
        auto all = events(name);
        return all.size() >= n ? all[n - 1] : json();
    }
};

TEST(SelfUpdate, DownloadsWithThrottledProgressThenInstallsOverTheProgramAndRestarts) {
    World w;
    const std::string package = text_package("new program");
    // Declared length, sent in 30 pieces over at least 1.5 s.
    std::vector<std::size_t> cuts;
    for (std::size_t i = 1; i < 30; ++i)
        cuts.push_back(package.size() * i / 30);
    auto slow =
        ScriptedResponse::chunks(tolm::testing::split_at(package, cuts, std::chrono::milliseconds(50)));
    slow.chunked = false;
    w.offer("1.1.6", package, std::nullopt, slow);
    auto manager = w.manager();

    const auto started = std::chrono::steady_clock::now();
    auto snapshot = manager->check(true);
    EXPECT_EQ(
        snapshot.dump(),
        R"({"status":"downloading","currentVersion":"1.1.5","version":"1.1.6","notes":"notes of 1.1.6",)"
        R"("size":null,"percent":null,"error":null,"errorReason":null})");
    EXPECT_EQ(manager->check(true)["status"], "downloading");  // a second check starts nothing
    const json ready = w.wait_event("app-update-ready");
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(w.requests_to("/pkg"), 1u);
    EXPECT_EQ(ready["version"], "1.1.6");
    EXPECT_EQ(ready["notes"], "notes of 1.1.6");
    EXPECT_EQ(ready["size"], package.size());
    EXPECT_EQ(ready["contract_version"], "2.32.0");

    // At most one progress event per 100 ms, percent never falling, the declared total in each.
    const auto progress = w.events("app-update-progress");
    ASSERT_GE(progress.size(), 2u);
    EXPECT_LE(progress.size(), static_cast<std::size_t>(elapsed / std::chrono::milliseconds(100)) + 1);
    double last = -1;
    for (const auto& p : progress) {
        EXPECT_EQ(p["total"], package.size());
        EXPECT_GE(p["percent"].get<double>(), last);
        last = p["percent"].get<double>();
        EXPECT_LE(p["downloaded"].get<std::uint64_t>(), package.size());
    }
    snapshot = manager->snapshot();
    EXPECT_EQ(snapshot["status"], "ready");
    EXPECT_EQ(snapshot["size"], package.size());
    EXPECT_EQ(snapshot["percent"], 100.0);
    auto pending = store::read_pending(w.updates());
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->attempts, 0u);
    EXPECT_EQ(*base::read_file(pending->file), package);

    // The install uses the release the check kept (no second feed request), replaces the program in place
    // and hands the restart over; a second install request meanwhile does nothing.
    manager->install();
    EXPECT_EQ(w.requests_to("/v1/update/latest"), 1u);
    EXPECT_EQ(*base::read_file(w.program()), "new program");
    ASSERT_EQ(w.restarts.size(), 1u);
    EXPECT_EQ(manager->snapshot()["status"], "installing");
    EXPECT_EQ(store::read_pending(w.updates())->attempts, 1u);
    manager->install();
    EXPECT_EQ(w.restarts.size(), 1u);
    EXPECT_TRUE(w.events("app-update-failed").empty());

    // A restart that does not take place (a quit already runs) puts the package back to ready.
    (*w.restarts[0])();
    EXPECT_EQ(manager->snapshot()["status"], "ready");
    EXPECT_EQ(w.events("app-update-ready").size(), 2u);
}

TEST(SelfUpdate, FailuresAreReportedWithTheirCodes) {
    World w;
    const std::string package = text_package("new program");

    // The feed fails: an automatic check goes back to idle, a manual one keeps the message.
    w.server.on("GET", "/v1/update/latest", ScriptedResponse::text(500, "down"));
    auto manager = w.manager();
    EXPECT_EQ(manager->check(false).dump(),
              R"({"status":"idle","currentVersion":"1.1.5","version":null,"notes":null,"size":null,)"
              R"("percent":null,"error":null,"errorReason":null})");
    auto failed = w.events("app-update-failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["code"], "CHECK_FAILED");
    EXPECT_EQ(failed[0]["manual"], false);
    EXPECT_EQ(failed[0]["reason"], "check_failed");
    auto snapshot = manager->check(true);
    EXPECT_EQ(snapshot["status"], "error");
    EXPECT_THAT(snapshot["error"].get<std::string>(), HasSubstr("Could not fetch a valid release JSON"));
    // The feed answered: not the unreachable source.
    EXPECT_EQ(snapshot["errorReason"], "check_failed");

    // Nothing ready: the install is refused.
    w.manager()->install();
    failed = w.events("app-update-failed");
    EXPECT_EQ(failed.back()["code"], "UPDATE_NOT_READY");
    EXPECT_EQ(failed.back()["message"], "更新还没有准备就绪");
    EXPECT_EQ(failed.back()["manual"], true);
    EXPECT_EQ(failed.back()["reason"], "update_not_ready");

    // A package altered on the way: SIGNATURE_INVALID, nothing stored.
    w.offer("1.1.6", package, w.key.sign_base64(package + "x"));
    manager = w.manager();
    manager->check(true);
    EXPECT_EQ(w.wait_event("app-update-failed", 4)["code"], "SIGNATURE_INVALID");
    EXPECT_FALSE(store::read_pending(w.updates()));

    // The package cannot be fetched: DOWNLOAD_FAILED, nothing stored.
    w.offer("1.1.6", package);
    w.server.on("GET", "/pkg", ScriptedResponse::text(404, "gone"));
    manager = w.manager();
    manager->check(true);
    EXPECT_EQ(w.wait_event("app-update-failed", 5)["code"], "DOWNLOAD_FAILED");
    // The event goes out first, then the state follows.
    for (int i = 0; i < 500 && manager->snapshot()["status"] == "downloading"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(manager->snapshot()["status"], "error");
    EXPECT_FALSE(store::read_pending(w.updates()));
    EXPECT_FALSE(store::failed_version(w.updates()));

    // A package altered on disk after the download: SIGNATURE_INVALID at the install, the package and its
    // record removed and the version recorded as failed, which automatic checks then skip.
    w.offer("1.1.6", package);
    manager = w.manager();
    manager->check(true);
    w.wait_event("app-update-ready");
    const auto pending = *store::read_pending(w.updates());
    std::string altered = package;
    altered[altered.size() / 2] ^= 1;
    std::ofstream(pending.file, std::ios::binary | std::ios::trunc) << altered;
    manager->install();
    EXPECT_EQ(w.events("app-update-failed").back()["code"], "SIGNATURE_INVALID");
    EXPECT_EQ(manager->snapshot()["error"], "安装包签名校验失败");
    EXPECT_EQ(store::failed_version(w.updates()), "1.1.6");
    EXPECT_FALSE(fs::exists(pending.file));
    EXPECT_FALSE(store::read_pending(w.updates()));
    EXPECT_EQ(*base::read_file(w.program()), "old program");
    const auto downloads = w.requests_to("/pkg");
    EXPECT_EQ(w.manager()->check(false)["status"], "idle");
    EXPECT_EQ(w.requests_to("/pkg"), downloads);

    // The manual check downloads it again; a package without the program fails the install.
    const std::string empty = tar_gz({{"README", "no program here"}});
    w.offer("1.1.6", empty);
    manager = w.manager();
    EXPECT_EQ(manager->check(true)["status"], "downloading");
    w.wait_event("app-update-ready", 2);
    EXPECT_FALSE(store::failed_version(w.updates()));
    manager->install();
    EXPECT_EQ(w.events("app-update-failed").back()["code"], "INSTALL_FAILED");
    EXPECT_EQ(w.events("app-update-failed").back()["message"],
              "binary for the current target not found in the archive");
    EXPECT_EQ(store::failed_version(w.updates()), "1.1.6");
    EXPECT_FALSE(store::read_pending(w.updates()));
    EXPECT_TRUE(w.restarts.empty());
}

TEST(SelfUpdate, AnInstallRefusedDuringTheDownloadStartsNoSecondOne) {
    World w;
    const std::string package = text_package("new program");
    w.offer("1.1.6", package);
    // The package answers only once the calls below are done.
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    w.server.on("GET", "/pkg", [&package, open](const tolm::testing::RecordedRequest&) {
        open.wait_for(std::chrono::seconds(60));
        return ScriptedResponse::text(200, package, "application/octet-stream");
    });
    auto manager = w.manager();
    EXPECT_EQ(manager->check(true)["status"], "downloading");
    manager->install();
    EXPECT_EQ(w.events("app-update-failed").back()["code"], "UPDATE_NOT_READY");
    EXPECT_EQ(manager->snapshot()["status"], "error");
    EXPECT_EQ(manager->check(true)["status"], "error");
    EXPECT_EQ(manager->check(false)["status"], "error");
    gate.set_value();
    w.wait_event("app-update-ready");
    EXPECT_EQ(w.requests_to("/pkg"), 1u);
    EXPECT_EQ(w.requests_to("/v1/update/latest"), 1u);
    EXPECT_EQ(manager->snapshot()["status"], "ready");
}

TEST(SelfUpdate, StartUpDealsWithWhatAnEarlierRunLeft) {
    const std::string package = text_package("new program");
    struct Case {
        const char* name;
        std::string version;  // of the pending package
        std::uint32_t attempts;
        bool bad_size;
        bool bad_signature;
        bool feed_down;
        bool kept;             // the package and its record stay
        bool recorded_failed;  // failed.json names the version
        bool installed;
    };
    const Case cases[] = {
        {"the running version", "1.1.5", 0, false, false, false, false, false, false},
        {"installed once without effect", "1.1.6", 1, false, false, false, false, true, false},
        {"wrong size", "1.1.6", 0, true, false, false, false, false, false},
        {"no longer verifies", "1.1.6", 0, false, true, false, false, true, false},
        {"feed unreachable", "1.1.6", 0, false, false, true, true, false, false},
        {"never installed", "1.1.6", 0, false, false, false, true, false, true},
    };
    for (const auto& c : cases) {
        World w;
        w.offer("1.1.6", package);
        if (c.feed_down)
            w.server.on("GET", "/v1/update/latest", ScriptedResponse::text(503, "down"));
        fs::create_directories(w.updates());
        const fs::path file = w.updates() / store::package_file_name(c.version, "linux-x86_64");
        std::ofstream(file, std::ios::binary) << package;
        std::ofstream(w.updates() / "update-0.9.0-linux-x86_64.bin.tmp") << "leftover";
        const auto signature = w.key.sign_base64(c.bad_signature ? package + "x" : package);
        ASSERT_TRUE(store::write_pending(
            w.updates(),
            {c.version, file.string(), package.size() + (c.bad_size ? 1 : 0), c.attempts, 1, signature}));
        auto manager = w.manager();
        manager->run_startup();
        const auto pending = store::read_pending(w.updates());
        EXPECT_EQ(pending.has_value(), c.kept) << c.name;
        EXPECT_EQ(fs::exists(file), c.kept) << c.name;
        EXPECT_EQ(store::failed_version(w.updates()).has_value(), c.recorded_failed) << c.name;
        EXPECT_EQ(*base::read_file(w.program()), c.installed ? "new program" : "old program") << c.name;
        EXPECT_EQ(w.restarts.size(), c.installed ? 1u : 0u) << c.name;
        EXPECT_EQ(manager->snapshot()["status"], c.installed ? "installing" : "idle") << c.name;
        if (c.installed) {
            EXPECT_EQ(pending->attempts, 1u);
        }
        EXPECT_TRUE(w.events("app-update-failed").empty()) << c.name;
        // With a record there are no orphans: the leftover stays.
        EXPECT_TRUE(fs::exists(w.updates() / "update-0.9.0-linux-x86_64.bin.tmp")) << c.name;
    }

    // Without a record, leftovers go; the start-up task then checks by itself (automatically).
    World w;
    w.offer("1.1.6", package);
    fs::create_directories(w.updates());
    std::ofstream(w.updates() / "update-0.9.0-linux-x86_64.bin.tmp") << "leftover";
    w.manager(std::chrono::milliseconds(0))->spawn_startup();
    w.wait_event("app-update-ready");
    EXPECT_FALSE(fs::exists(w.updates() / "update-0.9.0-linux-x86_64.bin.tmp"));
    EXPECT_EQ(w.requests_to("/v1/update/latest"), 1u);
}

TEST(SelfUpdate, TheProgramsManagerTakesFeedAndKeyFromTheGeneratedSettings) {
    World w;
    const std::string package = text_package("new program");
    const nlohmann::ordered_json settings = {{"endpoints", {w.server.url("/v1/update/latest")}},
                                             {"pubkey", w.key.pubkey_base64()}};
    const auto make = [&](const nlohmann::ordered_json& s) {
        return make_manager(w.shell, w.home.path() / "data", {}, s, "1.1.5", w.program());
    };
    // The settings' feed is reached (the system's authorities refuse the test certificate); the host named
    // by the environment wins over it (nothing listens on port 1).
    EXPECT_THAT(make(settings)->check(true)["error"].get<std::string>(), HasSubstr("TLS error"));
    {
        tolm::testing::ScopedEnv host(kFeedHostEnv, "127.0.0.1:1");
        const auto unreachable = make(settings)->check(true);
        EXPECT_THAT(unreachable["error"].get<std::string>(), HasSubstr("connection failed"));
        EXPECT_EQ(unreachable["errorReason"], "unreachable");
    }
    EXPECT_TRUE(make(settings)->verify_signature(package, w.key.sign_base64(package)));
    EXPECT_FALSE(make({{"pubkey", "  "}})->verify_signature(package, w.key.sign_base64(package)));
    EXPECT_THAT(make(nlohmann::ordered_json())->check(true)["error"].get<std::string>(),
                HasSubstr("端点解析失败"));
}

// The harness (built as 1.1.5 and as 1.1.6) copied to a directory of its own as "tolm", and a feed that
// offers the 1.1.6 build packed and signed.
struct HarnessWorld : World {
    fs::path report = home.path() / "report";
    std::string new_build;

    HarnessWorld() {
        const fs::path dir = tolm::testing::build_dir() / "src" / "update";
        fs::remove(program());
        fs::copy_file(dir / "tolm-update-harness-1.1.5", program());
        new_build = *base::read_file(dir / "tolm-update-harness-1.1.6");
        offer("1.1.6", tar_gz({{"tolm", new_build}}));
    }

    base::ExitStatus run(const std::string& mode) {
        auto out = base::run(program().string(),
                             {(home.path() / "data").string(), server.url("/v1/update/latest"),
                              key.pubkey_base64(), ca.ca_file().string(), mode, report.string()},
                             timed(std::chrono::minutes(3)));
        EXPECT_TRUE(out) << out.error().message();
        return out ? out->status : base::ExitStatus{};
    }

    std::string reported() const { return *base::read_file(report); }
};

TEST(SelfUpdateHarness, InstallsOverItsOwnFileAndRunsAgainAsTheNewVersion) {
    HarnessWorld w;
    EXPECT_TRUE(w.run("install").success());
    EXPECT_EQ(w.reported(), "started 1.1.5\nstarted 1.1.6\nup to date 1.1.6\n");
    EXPECT_EQ(*base::read_file(w.program()), w.new_build);
    EXPECT_FALSE(store::read_pending(w.updates()));  // the new version saw itself installed
}

TEST(SelfUpdateHarness, APackageDownloadedBeforeAKillIsInstalledAtTheNextStart) {
    HarnessWorld w;
    const auto killed = w.run("download");
    EXPECT_FALSE(killed.exited);
    EXPECT_EQ(killed.signal, SIGKILL);
    EXPECT_EQ(w.reported(), "started 1.1.5\nready\n");
    ASSERT_TRUE(store::read_pending(w.updates()));

    EXPECT_TRUE(w.run("startup").success());
    EXPECT_EQ(w.reported(), "started 1.1.5\nready\nstarted 1.1.5\nstarted 1.1.6\nidle 1.1.6\n");
    EXPECT_EQ(*base::read_file(w.program()), w.new_build);
    EXPECT_FALSE(store::read_pending(w.updates()));
}

}  // namespace
}  // namespace tolm::update
