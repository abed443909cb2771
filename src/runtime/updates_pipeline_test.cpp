#include "src/runtime/updates_pipeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "base/base64.hpp"
#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/process.hpp"
#include "base/time.hpp"
#include "src/runtime/fsutil.hpp"
#include "src/runtime/updates_pipeline_test_support.hpp"
#include "testing/build_tree.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_home.hpp"
#include "testing/test_ca.hpp"

namespace tolm::runtime::updates {
namespace {

namespace fs = std::filesystem;

using TestKey = testing::Ed25519Key;
using namespace release_test;

TEST(UpdatesPipeline, JobIdsAreCoreAndSixteenHexDigits) {
    // regex_match has to cover the whole string, so an id with a longer or shorter tail fails as
    // well as one with upper-case digits.
    const std::regex shape("core-[0-9a-f]{16}");
    const std::string a = new_job_id(), b = new_job_id();
    EXPECT_TRUE(std::regex_match(a, shape)) << a;
    EXPECT_NE(a, b);
}

TEST(UpdatesPipeline, LocateBinaryLooksOneLevelDeepAndNotThroughLinks) {
    testing::TempDir tmp;
    struct Case {
        const char* name;
        std::vector<std::string> files;                          // relative paths of regular files
        std::vector<std::pair<std::string, std::string>> links;  // link -> target
        std::optional<std::string> expected;
    };
    // "top" shows that the executable in the directory itself wins over one in a sub-directory. In
    // "dir-named-sing-box" the name fits but belongs to a directory, which does not count as the
    // executable. "linked-folder" must give the real folder whichever of the two entries is listed
    // first, while "linked-executable" shows that a link to a regular file is accepted; links are
    // refused for directories alone.
    const std::vector<Case> cases = {
        {"top", {"sing-box", "sub/sing-box"}, {}, "sing-box"},
        {"folder", {"LICENSE", "sing-box-1.2.3/sing-box"}, {}, "sing-box-1.2.3/sing-box"},
        {"two-deep", {"a/b/sing-box"}, {}, std::nullopt},
        {"dir-named-sing-box", {"sing-box/readme"}, {}, std::nullopt},
        {"linked-folder", {"elsewhere/sing-box"}, {{"pkg", "elsewhere"}}, "elsewhere/sing-box"},
        {"only-linked-folder", {}, {{"pkg", "/usr/bin"}}, std::nullopt},
        {"linked-executable", {"real"}, {{"sing-box", "real"}}, "sing-box"},
    };
    for (const auto& c : cases) {
        const fs::path dir = tmp.path() / c.name;
        fs::create_directories(dir);
        for (const auto& f : c.files)
            spit(dir / f, "x");
        // A relative target is resolved from the directory that holds the link, so "pkg" ->
        // "elsewhere" points at the sibling folder within the same case directory.
        for (const auto& [link, target] : c.links)
            fs::create_symlink(target, dir / link);
        auto found = locate_binary(dir);
        if (c.expected)
            EXPECT_EQ(found, dir / *c.expected) << c.name;
        else
            EXPECT_EQ(found, std::nullopt) << c.name;
    }
    // A directory that does not exist gives an empty result and no exception.
    EXPECT_EQ(locate_binary(tmp.path() / "missing"), std::nullopt);

    // Entries whose type cannot be read (here: their full path is longer than the system allows) are
    // skipped, wherever the listing puts them, and the folder after them is still searched.
    const fs::path shallow = tmp.path() / "unreadable";
    // The tree is filled at a short path and moved afterwards, because the long-named files could
    // not be created through a full path beyond the system's limit. Thirty such names make it very
    // likely that some are listed before "b", so a search that stopped at the first unreadable
    // entry would miss the executable.
    spit(shallow / "b/sing-box", "x");
    for (int i = 0; i < 30; ++i)
        spit(shallow / (std::string(200, 'e') + std::to_string(i)), "x");
    fs::path deep = tmp.path();
    // Adds components of 200 characters while there is room, then one that fills up to exactly
    // 3950 characters. The last component has at most 200, so it stays within the usual limit of
    // 255 for a single name.
    while (deep.native().size() + 1 + 200 < 3950)
        deep /= std::string(200, 'd');
    deep /= std::string(3950 - deep.native().size() - 1, 'd');
    fs::create_directories(deep);
    const fs::path dir = deep / "unreadable";
    fs::rename(shallow, dir);
    // The directory's path has 3950 + 1 + 10 = 3961 characters. An entry of 200 or more letters
    // goes past 4096 with it, while "b/sing-box" ends at 3972 and can still be opened. Both halves
    // are needed: the long names must be out of reach and the executable within it.
    ASSERT_GT(dir.native().size() + 1 + 200, 4096u);
    EXPECT_EQ(locate_binary(dir), dir / "b/sing-box");
    fs::rename(dir, shallow);  // back within reach of the clean-up
}

TEST(UpdatesPipeline, PatchedStandinReportsTheNewVersion) {
    testing::TempDir tmp;
    const std::string next = bumped(standin_version());
    write_standin_as(tmp.path() / "sing-box", next);
    auto out = base::run((tmp.path() / "sing-box").string(), {"version"});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_bytes.substr(0, out->stdout_bytes.find('\n')), "sing-box version " + next);
}

// The download step against a loopback HTTPS server of the test CA.
class UpgradeDownload : public ::testing::Test {
  protected:
    // Members are built in the order of their declaration, so ca_ must stay ahead of server_,
    // which takes it as an argument. The archive path is set in the body, when tmp_ exists.
    UpgradeDownload() : server_(ca_) { archive_ = tmp_.path() / "download.tar.gz"; }

    // Builds a new manager at each call, with the same data directory and the same event recorder.
    // The port comes from the running server, so the host cannot be a constant.
    UpdateManager manager() const {
        UpdateManagerOptions o;
        o.updates_host = "127.0.0.1:" + std::to_string(server_.port());
        o.ca_file = ca_.ca_file().string();
        o.emitter = events_;
        return UpdateManager(tmp_.path() / "data", o);
    }

    // The pipeline is made anew for each download, so a test can change options_ between two calls
    // and the next one sees it. No job is registered under the id used here: the step is run
    // without start(), on the calling thread, and its result comes straight back.
    UpdateResult<std::string> fetch(const std::string& path) {
        UpgradePipeline pipeline(manager(), options_);
        return pipeline.download("core-0000000000000001", base::parse_url(server_.url(path)).value(),
                                 archive_, cancel_);
    }

    std::vector<nlohmann::json> progress() const { return events_->named("core-upgrade-progress"); }

    testing::TestCa ca_;
    testing::ScriptedHttpServer server_;
    testing::TempDir tmp_;
    std::shared_ptr<RecordingUiEmitter> events_ = std::make_shared<RecordingUiEmitter>();
    UpgradeOptions options_;
    fs::path archive_;
    // Atomic because a second thread sets it while the download polls it.
    std::atomic<bool> cancel_{false};
};

TEST_F(UpgradeDownload, StreamsToDiskAndReturnsTheDigest) {
    const std::string body = std::string(300'000, 'a') + "tail";
    testing::ScriptedResponse r;
    r.pieces = testing::split_at(body, {1000, 100'000, 200'000}, std::chrono::milliseconds(0));
    // With chunking off the server declares the length, here 300'000 + 4 = 300'004 bytes. That is
    // what lets the last event carry a total equal to the bytes received.
    r.chunked = false;
    server_.on("GET", "/a.tar.gz", r);
    auto digest = fetch("/a.tar.gz");
    ASSERT_TRUE(digest) << digest.error().message;
    EXPECT_EQ(*digest, base::sha256_hex(body));
    EXPECT_EQ(base::read_file(archive_).value_or(""), body);
    ASSERT_FALSE(progress().empty());
    EXPECT_EQ(progress().back()["phase"], "downloading");
    EXPECT_EQ(progress().back()["received"], body.size());
    EXPECT_EQ(progress().back()["total"], body.size());
    // The request carries no headers of the pipeline's own.
    ASSERT_EQ(server_.requests().size(), 1u);
    EXPECT_FALSE(server_.requests()[0].header("cache-control"));
}

TEST_F(UpgradeDownload, WithoutADeclaredLengthEveryEventHasNoTotal) {
    server_.on("GET", "/a.tar.gz",
               testing::ScriptedResponse::chunks(
                   testing::split_at(std::string(5000, 'b'), {10, 2000}, std::chrono::milliseconds(250))));
    // The pauses of 250 ms between the pieces are longer than this interval of 100 ms, so progress
    // falls due while the body is still arriving. Together with the event at completion that makes
    // at least two.
    options_.progress_interval = std::chrono::milliseconds(100);
    ASSERT_TRUE(fetch("/a.tar.gz"));
    ASSERT_GE(progress().size(), 2u);  // at least one intermediate event and the final one
    for (const auto& e : progress())
        EXPECT_TRUE(e["total"].is_null()) << e;
    EXPECT_EQ(progress().back()["received"], 5000);
}

TEST_F(UpgradeDownload, FailuresDeleteTheArchive) {
    // Declares 1000 bytes and sends 999, the smallest possible shortfall, to show that the
    // declared length must be met exactly.
    testing::ScriptedResponse short_body;
    short_body.pieces = {{std::string(999, 'c'), {}}};
    short_body.chunked = false;
    short_body.declared_length = 1000;
    server_.on("GET", "/short", short_body);
    server_.on("GET", "/missing", testing::ScriptedResponse::text(404, "no"));
    testing::ScriptedResponse stalled;
    stalled.pieces = {{"abc", {}}};
    stalled.stall_after = true;
    server_.on("GET", "/stall", stalled);

    struct Case {
        std::string path;
        const char* code;
        std::string message;  // a prefix of the message
    };
    const std::vector<Case> cases = {
        {"/short", update_code::SOURCE_UNAVAILABLE, "下载不完整（期望 1000 字节，实际 999）"},
        {"/missing", update_code::SOURCE_UNAVAILABLE, "下载地址返回 HTTP 404 Not Found"},
    };
    for (const auto& c : cases) {
        // A leftover file lies at the target before each case. For "/short" it is first
        // overwritten by the new body and must then be gone. For the 404 nothing is asserted about
        // it, since the promise to delete holds only once the download has created its file.
        spit(archive_, "stale");
        auto r = fetch(c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_STREQ(r.error().code, c.code) << c.path;
        EXPECT_EQ(r.error().message.substr(0, c.message.size()), c.message) << r.error().message;
        if (c.path == "/short") {
            EXPECT_FALSE(fs::exists(archive_)) << c.path;
        }
    }

    // A body still arriving when the client's whole-request limit runs out is an interrupted download.
    options_.download_timeout = std::chrono::milliseconds(1500);
    auto timed_out = fetch("/stall");
    ASSERT_FALSE(timed_out);
    EXPECT_STREQ(timed_out.error().code, update_code::SOURCE_UNAVAILABLE);
    // rfind with position 0 looks at the start of the string alone, so a result of 0 means "begins
    // with". The rest of the message is the underlying error's text and is left open.
    EXPECT_EQ(timed_out.error().message.rfind("下载中断：", 0), 0u) << timed_out.error().message;
    EXPECT_FALSE(fs::exists(archive_));
}

TEST_F(UpgradeDownload, UnreachableHostIsANetworkFailure) {
    // The address is taken while the server is running; after stop() nothing accepts connections
    // on that port, so the request fails before there is a response.
    const std::string url = server_.url("/a");
    server_.stop();
    auto r =
        UpgradePipeline(manager(), options_).download("job", base::parse_url(url).value(), archive_, cancel_);
    ASSERT_FALSE(r);
    EXPECT_STREQ(r.error().code, update_code::NETWORK_UNREACHABLE);
    EXPECT_EQ(r.error().message.rfind("无法连接更新服务：", 0), 0u) << r.error().message;
}

TEST_F(UpgradeDownload, CancelStopsASilentDownloadAndDeletesTheFile) {
    testing::ScriptedResponse stalled;
    stalled.pieces = {{"abc", {}}};
    stalled.stall_after = true;
    server_.on("GET", "/stall", stalled);
    // Waits until the request has arrived and then a little longer, so that the body has most
    // likely begun and the download sits waiting on a silent server. Cancelling earlier would test
    // a request that had not yet created the file.
    std::jthread canceller([&] {
        server_.wait_for_requests(1, std::chrono::seconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cancel_ = true;
    });
    auto r = fetch("/stall");
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_STREQ(r.error().code, update_code::CANCELLED);
    EXPECT_EQ(r.error().message, "已取消");
    EXPECT_FALSE(fs::exists(archive_));
}

TEST(UpdatesPipeline, WriteErrorSeparatesAFullDisk) {
    // On Linux 28 is ENOSPC, the one number here that must read as a full disk; 13, a permission
    // error, falls through to INTERNAL. The two also differ in the message's prefix.
    EXPECT_STREQ(write_error({28, std::system_category()}).code, update_code::DISK_FULL);
    EXPECT_EQ(write_error({28, std::system_category()}).message.rfind("磁盘空间不足：", 0), 0u);
    EXPECT_STREQ(write_error({13, std::system_category()}).code, update_code::INTERNAL);
    EXPECT_EQ(write_error({13, std::system_category()}).message.rfind("写入临时文件失败：", 0), 0u);
    auto e = internal(RuntimeError::io_error("/x", {2, std::system_category()}));
    EXPECT_STREQ(e.code, update_code::INTERNAL);
    EXPECT_EQ(e.message, RuntimeError::io_error("/x", {2, std::system_category()}).display());
    EXPECT_FALSE(e.details);
}

// Keeps every event and lets a test wait for one by name.
class WaitingEmitter final : public UiEmitter {
  public:
    // Runs on the upgrade's task as well as on the test's thread, hence the mutex. The inner block
    // releases it before notify_all, so a woken waiter can take it at once.
    void emit(base::UiEvent name, nlohmann::json payload) override {
        {
            std::lock_guard lock(mu_);
            events_.emplace_back(name, std::move(payload));
        }
        cv_.notify_all();
    }
    // Returns copies: a reference into events_ would be read without the lock while the task is
    // still appending.
    std::vector<nlohmann::json> named(std::string_view name) const {
        std::lock_guard lock(mu_);
        std::vector<nlohmann::json> out;
        for (const auto& [n, p] : events_)
            if (n == name)
                out.push_back(p);
        return out;
    }
    std::vector<std::pair<std::string, nlohmann::json>> all() const {
        std::lock_guard lock(mu_);
        return events_;
    }
    // The last event of that name (of that job, when given) once there is one.
    std::optional<nlohmann::json> wait_for(std::string_view name,
                                           std::optional<std::string> job_id = std::nullopt,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        std::unique_lock lock(mu_);
        std::optional<nlohmann::json> found;
        // The predicate is tested before the first wait, so an event that arrived before the call
        // is found too. It scans the whole list without stopping at a match, which leaves the last
        // one in found. When the time runs out found is still empty, and the caller gets nullopt.
        cv_.wait_for(lock, timeout, [&] {
            for (const auto& [n, p] : events_)
                if (n == name && (!job_id || p.value("job_id", "") == *job_id))
                    found = p;
            return found.has_value();
        });
        return found;
    }

  private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, nlohmann::json>> events_;
};

// The whole pipeline against a loopback HTTPS update host: releases of the real stand-in (patched to report a
// newer version), a manifest signed with a key made for the test, and a data directory whose active version
// is the stand-in as built.
class UpgradePipelineRun : public ::testing::Test {
  protected:
    UpgradePipelineRun() : server_(ca_) {
        current_ = standin_version();
        next_ = bumped(current_);
        // The version in use: the stand-in as built, activated from a staging directory.
        const fs::path seed = tmp_.path() / "seed";
        fs::create_directories(seed);
        fs::copy_file(testing::standin_core(), seed / "sing-box");
        install::Installer(data_dir(), installer_settings())
            .activate(seed, seed / "sing-box", current_, "00", "bundled")
            .value();

        UpdateManagerOptions o;
        o.updates_host = "127.0.0.1:" + std::to_string(server_.port());
        o.ca_file = ca_.ca_file().string();
        // The id "test" is the one publish() writes as the envelope's "key_id", next to a
        // signature made with this same key. Renaming one of them means renaming the other.
        o.trusted_keys = "test=" + manifest_signer_.public_hex();
        o.emitter = events_;
        manager_ = std::make_unique<UpdateManager>(data_dir(), o);
        UpgradeOptions options;
        options.installer = installer_settings();
        options.runtime = &runtime_;
        pipeline_ = std::make_unique<UpgradePipeline>(*manager_, options);
    }

    // A destructor's body runs before the members are destroyed, so the runtime is shut down while
    // the manager, the emitter and the temporary directory still exist. Without this call that
    // would wait for runtime_'s own destructor, and pipeline_ and manager_, declared after it,
    // would be gone by then. It matters when a failed ASSERT leaves a test with its job still
    // running.
    ~UpgradePipelineRun() override { runtime_.shutdown(); }

    fs::path data_dir() const { return tmp_.path() / "data"; }

    // The fixture never creates the resources directory, so there is no shipped executable to fall
    // back on and the current version can come only from the active install. Of the two keys made
    // by the fixture, only core_signer_ is accepted for executables.
    install::InstallerSettings installer_settings() const {
        install::InstallerSettings s;
        s.resources_dir = tmp_.path() / "no-resources";
        s.signature.trusted_keys = core_signer_.public_hex();
        return s;
    }

    // Serves `archive` at `path` with its length declared, and returns the release entry for it.
    nlohmann::json serve(const std::string& path, const std::string& archive, const std::string& version) {
        testing::ScriptedResponse r;
        r.pieces = testing::split_at(archive, {archive.size() / 2}, std::chrono::milliseconds(0));
        r.chunked = false;
        r.content_type = "application/octet-stream";
        server_.on("GET", path, r);
        // The digest and size are computed from the bytes served, so they agree until a test
        // changes the returned entry before publishing it. The version is the caller's word and is
        // not read from the archive, which lets a test announce one version and pack another.
        return {{"version", version},
                {"platform", "linux"},
                {"arch", "x86_64"},
                {"url", server_.url(path)},
                {"sha256", base::sha256_hex(archive)},
                {"size", archive.size()}};
    }

    // A signed manifest of one release (or an array of them) on the update host.
    void publish(const nlohmann::json& release) {
        nlohmann::json manifest;
        manifest["schema"] = 1;
        manifest["generated_at"] = base::format_rfc3339(base::now_ms());
        manifest["releases"] = nlohmann::json::array();
        if (release.is_array())
            manifest["releases"] = release;
        else
            manifest["releases"].push_back(release);
        // Dumped once, so that the signature and the base64 text cover the very same bytes. The
        // signature is made over the JSON itself and not over its base64 form.
        const std::string payload = manifest.dump();
        const std::string envelope = nlohmann::json{
            {"payload", base::base64::encode(payload)},
            {"sig", base::base64::encode(manifest_signer_.sign(payload))},
            {"key_id", "test"}}.dump();
        server_.on("GET", "/runtime/manifest-v1.json", testing::ScriptedResponse::json(200, envelope));
    }

    // Starts an upgrade and waits until its task has closed the job and emptied the slot.
    nlohmann::json run(const std::string& version, std::optional<std::string> expected = std::nullopt) {
        auto id = pipeline_->start(version, "ui", expected);
        // ASSERT_TRUE cannot be used here, because it returns without a value and this method
        // returns JSON. The failure is recorded by EXPECT_TRUE and the method then leaves by hand
        // with an empty object.
        EXPECT_TRUE(id) << id.error().message;
        if (!id)
            return {};
        // Waiting by job id matters in tests that run several upgrades: the finished events of
        // earlier runs are still in the list and would satisfy a wait by name alone.
        auto finished = events_->wait_for("core-upgrade-finished", *id);
        EXPECT_TRUE(finished);
        // A start is refused as BUSY while the slot is held, so the event alone is not enough for
        // a test that goes on to its next upgrade.
        wait_idle();
        return finished.value_or(nlohmann::json());
    }

    void wait_idle() {
        // Polls up to 6000 times with 10 ms between, which allows about a minute before the
        // expectation below fails.
        for (int i = 0; i < 6000 && manager_->busy(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(manager_->busy());
    }

    std::optional<std::string> active_version() const {
        // A new Installer reads the state from the data directory, so the answer is what the
        // pipeline left on disk. An unreadable state records a failure and gives nullopt, the same
        // value as no active version.
        auto state = install::Installer(data_dir(), installer_settings()).read_state();
        EXPECT_TRUE(state);
        return state ? state->active_version : std::nullopt;
    }

    std::string reported_version(const fs::path& executable) const {
        // Goes by the executable and not by the recorded state, so that a state naming one version
        // over a file of another is noticed.
        auto v = install::read_binary_version(executable);
        EXPECT_TRUE(v);
        return v ? *v : "";
    }

    testing::TestCa ca_;
    testing::ScriptedHttpServer server_;
    testing::TempDir tmp_;
    TestKey core_signer_;
    TestKey manifest_signer_;
    std::string current_;
    std::string next_;
    std::shared_ptr<WaitingEmitter> events_ = std::make_shared<WaitingEmitter>();
    base::Runtime runtime_;
    std::unique_ptr<UpdateManager> manager_;
    std::unique_ptr<UpgradePipeline> pipeline_;
};

TEST_F(UpgradePipelineRun, InstallsVerifiesAndActivatesTheNewVersion) {
    const std::string stem = "sing-box-" + next_ + "-linux-amd64";
    ReleaseLayout layout;
    // Puts the executable one folder down in the archive. That folder survives activation, which
    // is why the active binary is expected at runtime/<version>/<stem>/sing-box.
    layout.folder = stem;
    publish(serve("/dl/" + stem + ".tar.gz", pack_release(tmp_.path(), next_, core_signer_, layout), next_));

    const nlohmann::json finished = run(next_);
    EXPECT_EQ(finished["ok"], true) << finished;
    EXPECT_EQ(finished["version"], next_);
    EXPECT_EQ(finished["origin"], "ui");
    // The manifest was fetched past intermediate caches.
    EXPECT_EQ(server_.requests().front().path, "/runtime/manifest-v1.json");
    EXPECT_EQ(server_.requests().front().header("cache-control"), "no-cache");

    // The new version is active and is the executable that reports it; the old one is still on disk.
    EXPECT_EQ(active_version(), next_);
    auto active = install::Installer(data_dir(), installer_settings()).active().value();
    ASSERT_TRUE(active);
    EXPECT_EQ(active->source, "installed");
    EXPECT_EQ(active->dir, data_dir() / "runtime" / next_);
    EXPECT_EQ(active->binary, data_dir() / "runtime" / next_ / stem / "sing-box");
    // The recorded digest is that of the executable. It differs from the manifest's "sha256",
    // which covers the whole archive.
    EXPECT_EQ(active->sha256, fsutil::sha256_file(active->binary).value());
    EXPECT_EQ(reported_version(active->binary), next_);
    EXPECT_EQ(reported_version(data_dir() / "runtime" / current_ / "sing-box"), current_);
    EXPECT_FALSE(fs::exists(active->dir / "download.tar.gz"));
    EXPECT_FALSE(fs::exists(data_dir() / "runtime" / ".staging" / next_));

    // The phases in order, each "core-upgrade-progress" followed by a "job-progress".
    std::vector<std::string> phases;
    const auto all = events_->all();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].first != "core-upgrade-progress")
            continue;
        const std::string phase = all[i].second["phase"];
        // Neighbouring events of one phase count once: downloading, downloading, verifying becomes
        // downloading, verifying. A phase that came back later would add another entry and break
        // the comparison below.
        if (phases.empty() || phases.back() != phase)
            phases.push_back(phase);
        // Stops before reading past the end if the last event recorded is a progress event without
        // its partner.
        ASSERT_LT(i + 1, all.size());
        EXPECT_EQ(all[i + 1].first, "job-progress");
        EXPECT_EQ(all[i + 1].second["stage"], phase);
    }
    EXPECT_EQ(phases, (std::vector<std::string>{"downloading", "verifying", "unpacking", "installing"}));
    const auto job = manager_->job(finished["job_id"]).value();
    EXPECT_EQ(job["state"], "succeeded");
    EXPECT_EQ(job["progress"], 1.0);
    EXPECT_EQ(manager_->active_job_id(), std::nullopt);
}

TEST_F(UpgradePipelineRun, FailuresKeepThePreviousVersionActive) {
    struct Case {
        std::string name;
        // A function and not a ready entry, so each archive is packed and served when its case's
        // turn comes.
        std::function<nlohmann::json()> release;  // packs, serves and describes the release
        const char* code;
        std::string message;  // a prefix of the message
    };
    // A working key that the installer settings do not list: the signature made with it is well
    // formed, but its signer is not accepted.
    TestKey stranger;
    // The entry names next_ whatever is packed. The two versions differ only in "other version
    // inside", where the executable reports a higher one than the manifest promises.
    auto plain = [&](const std::string& name, const ReleaseLayout& layout, const TestKey& signer,
                     const std::string& packed_version) {
        return serve("/dl/" + name, pack_release(tmp_.path(), packed_version, signer, layout), next_);
    };
    const std::vector<Case> cases = {
        {"wrong digest",
         [&] {
             auto r = plain("digest.tar.gz", {}, core_signer_, next_);
             // The archive itself is untouched and properly signed; only the manifest's digest is
             // replaced. The expected message stops just before the actual digest.
             r["sha256"] = std::string(64, 'a');
             return r;
         },
         update_code::HASH_MISMATCH,
         "下载文件的 sha256 与清单不符（期望 " + std::string(64, 'a') + "，实际 "},
        {"short download",
         [&] {
             const std::string archive = pack_release(tmp_.path(), next_, core_signer_);
             testing::ScriptedResponse r;
             r.pieces = {{archive.substr(0, archive.size() - 1), {}}};
             r.chunked = false;
             // Declares the full size but sends one byte less. The body's digest could not match
             // either, so the expected code also fixes the order: the length is judged before the
             // hash.
             r.declared_length = archive.size();
             server_.on("GET", "/dl/short.tar.gz", r);
             return nlohmann::json{{"version", next_},
                                   {"platform", "linux"},
                                   {"arch", "x86_64"},
                                   {"url", server_.url("/dl/short.tar.gz")},
                                   {"sha256", base::sha256_hex(archive)}};
         },
         update_code::SOURCE_UNAVAILABLE, "下载不完整（期望 "},
        {"unsafe entry",
         [&] {
             spit(tmp_.path() / "evil", "x");
             ReleaseLayout layout;
             // An entry that climbs out of the directory it is unpacked into. The digest matches
             // the manifest and the executable is signed with the accepted key, so the refusal has
             // to come from the extractor.
             layout.extra_entry = "../evil";
             return plain("unsafe.tar.gz", layout, core_signer_, next_);
         },
         update_code::SOURCE_UNAVAILABLE, "解压更新包失败：unsafe archive entry"},
        {"foreign signer", [&] { return plain("foreign.tar.gz", {}, stranger, next_); },
         update_code::SIGNATURE_INVALID, "更新包未通过签名校验：签名不满足我们的要求"},
        {"no signature",
         [&] {
             ReleaseLayout layout;
             layout.signature = false;
             return plain("unsigned.tar.gz", layout, core_signer_, next_);
         },
         update_code::SIGNATURE_INVALID, "更新包未通过签名校验："},
        {"two levels deep",
         [&] {
             ReleaseLayout layout;
             // The executable ends up at a/b/sing-box, one level deeper than locate_binary looks,
             // so the archive counts as having none.
             layout.folder = "a/b";
             return plain("deep.tar.gz", layout, core_signer_, next_);
         },
         update_code::SOURCE_UNAVAILABLE, "更新包里没有 sing-box"},
        {"other version inside", [&] { return plain("other.tar.gz", {}, core_signer_, bumped(next_)); },
         update_code::SOURCE_UNAVAILABLE,
         "更新包报告版本 " + bumped(next_) + "，与清单的 " + next_ + " 不一致"},
        {"not found",
         [&] {
             auto r = plain("any.tar.gz", {}, core_signer_, next_);
             r["url"] = server_.url("/dl/nothing.tar.gz");
             return r;
         },
         update_code::SOURCE_UNAVAILABLE, "下载地址返回 HTTP 404 Not Found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        publish(c.release());
        // Each case asks for the same version again, so the loop also shows that a failed upgrade
        // leaves nothing behind that blocks the next attempt.
        const nlohmann::json finished = run(next_);
        EXPECT_EQ(finished["ok"], false);
        EXPECT_EQ(finished["code"], std::string(c.code));
        const std::string message = finished.value("message", "");
        EXPECT_EQ(message.substr(0, c.message.size()), c.message) << message;
        EXPECT_EQ(active_version(), current_);
        EXPECT_EQ(reported_version(data_dir() / "runtime" / current_ / "sing-box"), current_);
        EXPECT_FALSE(fs::exists(data_dir() / "runtime" / next_));
        EXPECT_FALSE(fs::exists(data_dir() / "runtime" / ".staging" / next_));
        const auto job = manager_->job(finished["job_id"]).value();
        EXPECT_EQ(job["state"], "failed");
        EXPECT_EQ(job["error"]["code"], std::string(c.code));
    }
}

TEST_F(UpgradePipelineRun, RefusedRequestsLeaveNoJobAndAnEmptySlot) {
    // The current version's release is listed too, so that "not newer" is reached.
    auto same = serve("/dl/same.tar.gz", pack_release(tmp_.path(), current_, core_signer_), current_);
    auto newer = serve("/dl/a.tar.gz", pack_release(tmp_.path(), next_, core_signer_), next_);
    publish(nlohmann::json::array({same, newer}));
    struct Case {
        std::string version;
        std::optional<std::string> expected;
        const char* code;
        std::string message;
        nlohmann::json details;
    };
    // The digest the manifest really lists. The last case confirms a different one, 64 times "f",
    // and must get both back in its details, so that a caller can show what changed.
    const std::string digest = newer["sha256"];
    const std::vector<Case> cases = {
        {"v" + next_, std::nullopt, update_code::NOT_FOUND, "版本号格式不对", nullptr},
        {"9.9.9", std::nullopt, update_code::NOT_FOUND, "清单里没有可用版本 9.9.9", nullptr},
        {current_,
         std::nullopt,
         update_code::PRECONDITION_FAILED,
         "目标版本 " + current_ + " 不高于当前 " + current_ + "，无需升级",
         {{"current_version", current_}, {"reason", "not_newer"}, {"target_version", current_}}},
        {next_,
         std::string(64, 'f'),
         update_code::PRECONDITION_FAILED,
         "目标版本 " + next_ + " 的更新内容已变化，需要重新确认",
         {{"actual_sha256", digest},
          {"current_version", current_},
          {"expected_sha256", std::string(64, 'f')},
          {"reason", "artifact_changed"},
          {"target_version", next_}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        auto r = pipeline_->start(c.version, "agent", c.expected);
        ASSERT_FALSE(r);
        EXPECT_STREQ(r.error().code, c.code);
        EXPECT_EQ(r.error().message, c.message);
        // Missing details become JSON null here, the same value the first two cases hold, so one
        // comparison serves refusals with and without details.
        EXPECT_EQ(r.error().details.value_or(nullptr), c.details);
        EXPECT_FALSE(manager_->busy());
    }
    EXPECT_TRUE(events_->all().empty()) << "a refused request registers no job";
    EXPECT_EQ(active_version(), current_);

    // A malformed version is refused before the slot is looked at, even while another job holds it.
    ASSERT_TRUE(manager_->jobs().try_claim_active(ActiveJob{"core-other", {}}));
    EXPECT_STREQ(pipeline_->start("latest", "ui", std::nullopt).error().code, update_code::NOT_FOUND);
    // A well-formed version gets as far as the slot and is refused there. The refusal must not
    // release a claim it did not make, so the other job's id is checked afterwards.
    EXPECT_STREQ(pipeline_->start(next_, "ui", std::nullopt).error().code, update_code::BUSY);
    EXPECT_EQ(manager_->active_job_id(), "core-other");
}

TEST_F(UpgradePipelineRun, ADigestThatDiffersOnlyInLetterCaseIsTheSameRelease) {
    const std::string archive = pack_release(tmp_.path(), next_, core_signer_);
    publish(serve("/dl/a.tar.gz", archive, next_));
    std::string upper = base::sha256_hex(archive);
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can hold.
    for (auto& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(run(next_, upper)["ok"], true);
    EXPECT_EQ(active_version(), next_);
}

TEST_F(UpgradePipelineRun, ArchiveFormatComesFromTheEntryThenFromTheAddress) {
    // "ZIP" as the format: unpacked as zip.
    ReleaseLayout zip;
    zip.format = "zip";
    auto release = serve("/dl/a.bin", pack_release(tmp_.path(), next_, core_signer_, zip), next_);
    // The address ends in ".bin" and gives no hint, so only the entry's format can lead to the zip
    // reader.
    release["format"] = "ZIP";
    publish(release);
    EXPECT_EQ(run(next_)["ok"], true);
    EXPECT_EQ(active_version(), next_);

    // No format and an address ending in ".ZIP": the letter case does not make it zip.
    const std::string third = bumped(next_);
    publish(serve("/dl/b.ZIP", pack_release(tmp_.path(), third, core_signer_), third));
    EXPECT_EQ(run(third)["ok"], true);
    EXPECT_EQ(active_version(), third);
    UpdateRelease by_address;
    by_address.url = "https://h/x.zip";
    EXPECT_EQ(archive_format_of(by_address), ArchiveFormat::Zip);
    // The entry's own format outranks the address: the same ".zip" URL now reads as tar.gz.
    by_address.format = "tar.gz";
    EXPECT_EQ(archive_format_of(by_address), ArchiveFormat::TarGz);
}

TEST_F(UpgradePipelineRun, ASecondStartIsBusyAndCancelEndsTheDownload) {
    const std::string archive = pack_release(tmp_.path(), next_, core_signer_);
    testing::ScriptedResponse stalled;
    stalled.pieces = {{archive.substr(0, 1000), {}}};
    stalled.chunked = false;
    stalled.declared_length = archive.size();
    // After 1000 bytes the server falls silent with the connection open, so the job stays in its
    // download and holds the slot until it is cancelled.
    stalled.stall_after = true;
    server_.on("GET", "/dl/slow.tar.gz", stalled);
    publish({{"version", next_},
             {"platform", "linux"},
             {"arch", "x86_64"},
             {"url", server_.url("/dl/slow.tar.gz")},
             {"sha256", base::sha256_hex(archive)}});

    auto id = pipeline_->start(next_, "ui", std::nullopt);
    ASSERT_TRUE(id) << id.error().message;
    ASSERT_TRUE(server_.wait_for_requests(2, std::chrono::seconds(30)));  // the manifest, then the archive
    auto second = pipeline_->start(next_, "ui", std::nullopt);
    ASSERT_FALSE(second);
    EXPECT_STREQ(second.error().code, update_code::BUSY);
    EXPECT_EQ(second.error().message, "已有运行库升级在进行中");
    EXPECT_EQ(manager_->active_job_id(), *id);

    EXPECT_TRUE(manager_->cancel(*id));
    auto finished = events_->wait_for("core-upgrade-finished", *id);
    ASSERT_TRUE(finished);
    EXPECT_EQ((*finished)["ok"], false);
    EXPECT_EQ((*finished)["code"], "CANCELLED");
    // The event does not show that the task is through, so the job's state and the staging
    // directory are looked at only after the slot is empty.
    wait_idle();
    EXPECT_EQ(manager_->job(*id).value()["state"], "cancelled");
    EXPECT_FALSE(fs::exists(data_dir() / "runtime" / ".staging" / next_));
    EXPECT_EQ(active_version(), current_);
}

TEST_F(UpgradePipelineRun, ManifestFetchIsRetriedOnceWithinTheCheckWindow) {
    server_.on("GET", "/runtime/manifest-v1.json", testing::ScriptedResponse::stall());
    // Keeps the fixture's host, certificate and keys, and shortens a single fetch to 300 ms. Two
    // attempts take about 600 ms, well within the first window of 30 seconds, while a single one
    // already exceeds the second window of 100 ms.
    UpdateManagerOptions o = manager_->options();
    o.fetch_timeout = std::chrono::milliseconds(300);
    UpgradeOptions options;
    options.installer = installer_settings();
    options.runtime = &runtime_;

    // Both attempts fit the window: the second attempt's error comes back as it is.
    options.check_window = std::chrono::seconds(30);
    auto r = UpgradePipeline(UpdateManager(data_dir(), o), options).prepare(next_, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_STREQ(r.error().code, update_code::NETWORK_UNREACHABLE);
    EXPECT_EQ(r.error().message.rfind("无法连接更新服务：", 0), 0u) << r.error().message;
    EXPECT_EQ(server_.request_count(), 2u);

    // The first attempt outlasts the window: no second attempt, and the failure reads as a time-out.
    options.check_window = std::chrono::milliseconds(100);
    r = UpgradePipeline(UpdateManager(data_dir(), o), options).prepare(next_, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_STREQ(r.error().code, update_code::NETWORK_UNREACHABLE);
    EXPECT_EQ(r.error().message, "检查更新超时");
    // Two requests from the first prepare and one from the second. The error code is the same both
    // times, so the message and this count are what tell the two outcomes apart.
    EXPECT_EQ(server_.request_count(), 3u);
}

TEST_F(UpgradePipelineRun, WithoutAnyCurrentVersionThereIsNothingToUpgrade) {
    publish(serve("/dl/a.tar.gz", pack_release(tmp_.path(), next_, core_signer_), next_));
    // Takes away the executable of the active install without touching the recorded state. A valid
    // newer release is published, so the refusal is due to the missing current version and not to
    // the manifest.
    fs::remove(data_dir() / "runtime" / current_ / "sing-box");
    auto r = pipeline_->start(next_, "ui", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_STREQ(r.error().code, update_code::NOT_FOUND);
    EXPECT_EQ(r.error().message, "没有可用的当前版本");
    EXPECT_FALSE(manager_->busy());
}

TEST_F(UpgradePipelineRun, TheBuildsUnsignedReleaseArchiveIsRefused) {
    // Make an older version active, so that the stand-in's own version is an upgrade.
    std::string older = current_;
    // Lowering the last character works only for a digit above 0: "1.2.3" becomes "1.2.2", but
    // "1.2.0" would end in "/".
    ASSERT_GT(older.back(), '0');
    --older.back();
    const fs::path seed = tmp_.path() / "seed-older";
    write_standin_as(seed / "sing-box", older);
    // The installer is called directly to go back to a lower version, which the pipeline would
    // refuse as not newer.
    install::Installer(data_dir(), installer_settings())
        .activate(seed, seed / "sing-box", older, "00", "bundled")
        .value();

    const fs::path built =
        testing::build_dir() / "platform/proxy-core" / ("sing-box-" + current_ + "-linux-amd64.tar.gz");
    ASSERT_TRUE(fs::exists(built)) << built;
    publish(serve("/dl/" + built.filename().string(), base::read_file(built).value_or(""), current_));
    const nlohmann::json finished = run(current_);
    EXPECT_EQ(finished["code"], "SIGNATURE_INVALID");
    EXPECT_EQ(finished["message"], "更新包未通过签名校验：签名不满足我们的要求（OSStatus -67062）");
    EXPECT_EQ(active_version(), older);
}

TEST_F(UpgradePipelineRun, WithoutADeclaredLengthProgressWaitsForSuccess) {
    const std::string archive = pack_release(tmp_.path(), next_, core_signer_);
    server_.on("GET", "/dl/chunked.tar.gz",
               testing::ScriptedResponse::chunks(testing::split_at(
                   archive, {archive.size() / 3, 2 * archive.size() / 3}, std::chrono::milliseconds(300))));
    // The entry has no "size" and the server declares no length, so no total is known from either
    // side.
    publish({{"version", next_},
             {"platform", "linux"},
             {"arch", "x86_64"},
             {"url", server_.url("/dl/chunked.tar.gz")},
             {"sha256", base::sha256_hex(archive)}});
    const nlohmann::json finished = run(next_);
    EXPECT_EQ(finished["ok"], true) << finished;

    std::size_t downloading = 0;
    for (const auto& e : events_->named("core-upgrade-progress")) {
        if (e["phase"] == "downloading") {
            ++downloading;
            EXPECT_TRUE(e["total"].is_null()) << e;
        }
    }
    EXPECT_GE(downloading, 2u);  // at least one while the body arrives, and the final one
    for (const auto& e : events_->named("job-progress")) {
        // Without a total there is no fraction to report, so the job stays at 0 through its later
        // phases too and jumps to 1 on success.
        if (e["state"] != "succeeded")
            EXPECT_EQ(e["progress"], 0.0) << e;
        else
            EXPECT_EQ(e["progress"], 1.0) << e;
    }
}

}  // namespace
}  // namespace tolm::runtime::updates
