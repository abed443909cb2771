/*
 * Runs UpdateManager against a scripted local HTTPS server, with manifests signed by a key made
 * for the test and a temporary data directory. The fixture's options function ties these together:
 * it trusts the signer's key and the test CA, and lets the manager read the fixture's clock and
 * active version. A test scripts the server with serve, builds a manager and checks results,
 * requests or files. Managers from one test share the data directory, so what one caches another
 * can read.
 */
#include "src/runtime/updates_check.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/fs.hpp"
#include "src/runtime/fsutil.hpp"
#include "src/runtime/install.hpp"
#include "src/runtime/updates_manifest_test_support.hpp"
#include "testing/http_server.hpp"
#include "testing/ports.hpp"
#include "testing/temp_home.hpp"
#include "testing/test_ca.hpp"

namespace tolm::runtime {
namespace {

namespace fs = std::filesystem;
using manifest_test::ManifestSigner;
using manifest_test::release;
using testing::ScriptedResponse;

// Members are built in the order declared, and server takes ca, so ca has to come first. Managers
// keep a pointer to clock and a function that captures this, so they must not outlive the fixture.
class UpdateCheckTest : public ::testing::Test {
  protected:
    testing::TestCa ca;
    testing::ScriptedHttpServer server{ca};
    testing::TempDir data;
    ManifestSigner signer;
    // Starts at the real time and is moved by advance_ms, which lets a test age a manifest without
    // waiting.
    base::ManualClock clock{base::now_ms()};
    std::optional<std::string> active;  // what the runtime store reports as active

    UpdateManagerOptions options(std::string host) {
        UpdateManagerOptions o;
        o.updates_host = std::move(host);
        o.trusted_keys = signer.key_entry("main");
        o.ca_file = ca.ca_file().string();
        o.clock = &clock;
        // Reads the member when called, not when the manager is built, so a test can change active
        // between two calls on the same manager.
        o.active_version = [this](const fs::path&) { return active; };
        // Long enough for a local answer, and the time each silent-server case has to wait before
        // it fails.
        o.fetch_timeout = std::chrono::milliseconds(3'000);
        return o;
    }
    UpdateManager manager() {
        return UpdateManager(data.path(), options("127.0.0.1:" + std::to_string(server.port())));
    }
    // A manager whose updates host refuses connections.
    UpdateManager offline_manager() {
        // Takes a free port with no server of this fixture on it. The data directory is the same
        // as for manager(), so this one finds any cache that manager() left.
        return UpdateManager(data.path(), options("127.0.0.1:" + std::to_string(testing::free_port())));
    }

    // Stamped with the fixture's clock, so a new envelope is within the age window until a test
    // advances the clock.
    std::string envelope(nlohmann::json releases = nlohmann::json::array({release("1.12.1")})) {
        return signer.envelope(manifest_test::manifest(releases, clock.now_ms()));
    }
    // A later call replaces the response for the manifest path, and the tests rely on this to
    // change the server's answer midway.
    void serve(ScriptedResponse response) { server.on("GET", UPDATE_MANIFEST_PATH, std::move(response)); }
};

TEST_F(UpdateCheckTest, FetchesAndVerifiesTheManifest) {
    const std::string body = envelope();
    serve(ScriptedResponse::json(200, body));
    UpdateManager m = manager();
    // Compares the address built from host and port with the server's own, which also pins the
    // https scheme and the path.
    EXPECT_EQ(m.manifest_url(), server.url(UPDATE_MANIFEST_PATH));

    auto fetched = m.fetch_manifest_once(false);
    ASSERT_TRUE(fetched) << fetched.error().message;
    // bytes must be the untouched body, since this is what write_cache puts on disk.
    EXPECT_EQ(fetched->bytes, body);
    EXPECT_EQ(fetched->manifest.releases.at(0).version, "1.12.1");
    ASSERT_TRUE(m.fetch_manifest_once(true));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The fixture leaves app_version at its default, so this literal has to change together with
    // the application version.
    EXPECT_EQ(requests[0].header("user-agent"), "tolm/1.1.5");
    EXPECT_FALSE(requests[0].header("cache-control"));
    EXPECT_EQ(requests[1].header("cache-control"), "no-cache");
}

TEST_F(UpdateCheckTest, FollowsAtMostTwoRedirectsAndOnlyWithinTheUpdatesHost) {
    const std::string body = envelope();
    server.on("GET", "/final", ScriptedResponse::json(200, body));
    server.on("GET", "/hop2", ScriptedResponse::redirect(302, "/final"));
    // Absolute, while /hop2 answers with a relative Location, so both forms of redirect are
    // covered.
    server.on("GET", "/hop1", ScriptedResponse::redirect(307, server.url("/hop2")));
    server.on(
        "GET", "/elsewhere",
        ScriptedResponse::redirect(302, "https://localhost:" + std::to_string(server.port()) + "/final"));
    UpdateManager m = manager();

    // Three addresses are visited: the manifest path, /hop2 and /final.
    serve(ScriptedResponse::redirect(301, "/hop2"));  // two hops: followed
    auto two = m.fetch_manifest_once(false);
    ASSERT_TRUE(two) << two.error().message;

    serve(ScriptedResponse::redirect(301, "/hop1"));  // a third hop is not followed
    auto three = m.fetch_manifest_once(false);
    ASSERT_FALSE(three);
    EXPECT_STREQ(three.error().code, "SOURCE_UNAVAILABLE");
    // The 302 comes from /hop2, the third address; the manifest path answered 301. The status
    // therefore shows that two redirects were followed before the manager stopped.
    EXPECT_EQ(three.error().message, "更新服务返回 HTTP 302 Found");

    serve(ScriptedResponse::redirect(302, "http://127.0.0.1:" + std::to_string(server.port()) + "/final"));
    auto plain = m.fetch_manifest_once(false);  // same host, but down to plain HTTP
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().message, "更新服务返回 HTTP 302 Found");

    serve(ScriptedResponse::redirect(302, "/elsewhere"));  // same server, other host name
    auto other = m.fetch_manifest_once(false);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message, "更新服务返回 HTTP 302 Found");
    // /elsewhere is on the updates host and is requested, but its redirect to localhost is not: no
    // request for /final comes after it.
    EXPECT_EQ(server.requests().back().path, "/elsewhere");
}

TEST_F(UpdateCheckTest, BodyIsCappedAt64KiBDeclaredOrStreamed) {
    std::string exact = envelope();
    // Brings the body to exactly 65,536 bytes, the largest size that must still pass.
    exact.resize(UPDATE_MANIFEST_MAX_BYTES, ' ');  // blanks may follow the document
    UpdateManager m = manager();

    serve(ScriptedResponse::json(200, exact));
    auto ok = m.fetch_manifest_once(false);
    EXPECT_TRUE(ok) << ok.error().message;

    // The same text plus one blank, sent with its length declared, so the header check can refuse
    // it.
    ScriptedResponse declared = ScriptedResponse::chunks({{exact}, {" "}});
    declared.chunked = false;  // Content-Length: 65537
    serve(declared);
    auto r1 = m.fetch_manifest_once(false);
    ASSERT_FALSE(r1);
    EXPECT_EQ(r1.error().message, "更新信息超出大小上限");

    // The length is not declared here. The first piece fills the cap exactly, and the blank sent
    // 20 ms later is what the running count has to catch.
    serve(ScriptedResponse::chunks({{exact}, {" ", std::chrono::milliseconds(20)}}));
    auto r2 = m.fetch_manifest_once(false);
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().message, "更新信息超出大小上限");
}

TEST_F(UpdateCheckTest, ClassifiesFetchFailures) {
    UpdateManager m = manager();
    struct Case {
        const char* name;
        ScriptedResponse response;
        const char* code;
        std::string message;  // prefix when it ends with "："
    };
    // Sends a head and the start of a body, then goes quiet. Unlike the silent server, this one
    // has answered, so the same time-out must be reported as a source error.
    ScriptedResponse silent_body = ScriptedResponse::chunks({{"{\"payload\":"}});
    silent_body.stall_after = true;
    Case cases[] = {
        {"status", ScriptedResponse::text(404, "no"), "SOURCE_UNAVAILABLE",
         "更新服务返回 HTTP 404 Not Found"},
        {"silent server", ScriptedResponse::stall(), "NETWORK_UNREACHABLE", "无法连接更新服务："},
        {"silent body", silent_body, "SOURCE_UNAVAILABLE", "读取更新信息失败："},
        {"not an envelope", ScriptedResponse::json(200, "[]"), "SOURCE_UNAVAILABLE", "更新信息格式不对："},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.response);
        auto r = m.fetch_manifest_once(false);
        ASSERT_FALSE(r);
        EXPECT_STREQ(r.error().code, c.code);
        // A message ending in the full-width colon goes on with detail from a lower layer, so just
        // the prefix is compared.
        if (c.message.ends_with("：")) {
            EXPECT_TRUE(r.error().message.starts_with(c.message)) << r.error().message;
        } else {
            EXPECT_EQ(r.error().message, c.message);
        }
    }

    auto refused = offline_manager().fetch_manifest_once(false);
    ASSERT_FALSE(refused);
    EXPECT_STREQ(refused.error().code, "NETWORK_UNREACHABLE");
    EXPECT_TRUE(refused.error().message.starts_with("无法连接更新服务：")) << refused.error().message;

    // The shipped default trusts no key, so nothing verifies.
    serve(ScriptedResponse::json(200, envelope()));
    UpdateManagerOptions untrusting = options("127.0.0.1:" + std::to_string(server.port()));
    untrusting.trusted_keys = "";
    auto r = UpdateManager(data.path(), untrusting).fetch_manifest_once(false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "更新信息无法验证，已停止");
}

// The steps depend on their order: each one uses the cache that earlier steps left in the shared
// data directory, from none, to fresh, to expired.
TEST_F(UpdateCheckTest, CheckFallsBackToTheVerifiedCache) {
    UpdateManager m = manager();
    // Nothing fetched and nothing cached: the fetch error stands.
    auto none = offline_manager().check_updates();
    ASSERT_FALSE(none);
    EXPECT_STREQ(none.error().code, "NETWORK_UNREACHABLE");
    auto no_cache = m.read_cache();
    ASSERT_FALSE(no_cache);
    EXPECT_EQ(no_cache.error().message, "本地没有可用的更新信息");

    const std::string body = envelope({release("1.12.1"), release("1.13.0")});
    serve(ScriptedResponse::json(200, body));
    // With 1.12.1 active, 1.13.0 is the one candidate, while known_versions lists both releases.
    active = "1.12.1";
    auto fresh = m.check_updates();
    ASSERT_TRUE(fresh) << fresh.error().message;
    EXPECT_EQ(to_json(*fresh),
              (nlohmann::json{
                  {"cached", false},
                  {"candidates", {{{"sha256", std::string(64, 'a')}, {"size", 1024}, {"version", "1.13.0"}}}},
                  {"known_versions", {"1.13.0", "1.12.1"}},
                  {"network", "ok"}}));
    EXPECT_FALSE(to_json(*fresh).contains("message"));

    const fs::path cache = data.path() / "runtime" / "manifest-v1.json";
    EXPECT_EQ(*base::read_file(cache), body);
    EXPECT_EQ(*base::read_file(data.path() / "runtime" / "manifest-v1.sig"),
              nlohmann::json::parse(body)["sig"].get<std::string>());
    // The cache file must be readable and writable by its owner and closed to group and others.
    EXPECT_EQ(fs::status(cache).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // A different manager instance answers from the file that m wrote, so the cache is shown to
    // work through the disk and not through memory.
    auto unreachable = offline_manager().check_updates();
    ASSERT_TRUE(unreachable) << unreachable.error().message;
    EXPECT_STREQ(unreachable->network, "unreachable");
    EXPECT_TRUE(unreachable->cached);
    ASSERT_TRUE(unreachable->message);
    EXPECT_TRUE(unreachable->message->starts_with("无法连接更新服务：")) << *unreachable->message;
    EXPECT_EQ(unreachable->known_versions, (std::vector<std::string>{"1.13.0", "1.12.1"}));

    serve(ScriptedResponse::text(500, "down"));
    auto source_error = m.check_updates();
    ASSERT_TRUE(source_error);
    EXPECT_STREQ(source_error->network, "source_error");
    EXPECT_EQ(source_error->message, "更新服务返回 HTTP 500 Internal Server Error");
    EXPECT_EQ(*base::read_file(cache), body);  // a failed fetch never replaces the cache

    // Once the cached manifest is 31 days old, it is no answer either.
    clock.advance_ms(31LL * 86'400'000);
    // The caller gets the fetch error here; that the cache has expired shows only when read_cache
    // is called directly, as below.
    auto expired = offline_manager().check_updates();
    ASSERT_FALSE(expired);
    EXPECT_STREQ(expired.error().code, "NETWORK_UNREACHABLE");
    auto stale = m.read_cache();
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message, "更新信息已过期，已停止");
}

// Of the eight releases four are usable. The others drop out for a "v" before the version, for
// being yanked, or for a foreign platform or architecture. The options leave the host pair empty,
// so the default pair of release() has to match the machine running the tests.
TEST_F(UpdateCheckTest, CandidatesAreNewerUsableReleasesInSemanticOrder) {
    nlohmann::json yanked = release("1.20.0");
    yanked["yanked"] = true;
    nlohmann::json unsized = release("1.10.0");
    // A second 1.10.0 with another hash and no size. The hash tells the two apart, and the
    // expected lists show them in manifest order, with the missing size as 0.
    unsized["sha256"] = std::string(64, 'b');
    unsized.erase("size");
    const nlohmann::json releases = {release("1.2.0"),
                                     release("1.10.0"),
                                     release("1.9.3"),
                                     release("v1.11.0"),
                                     yanked,
                                     release("1.30.0", "", "darwin", "x86_64"),
                                     release("1.31.0", "", "linux", "aarch64"),
                                     unsized};
    auto m = parse_update_manifest(manifest_test::manifest(releases));
    ASSERT_TRUE(m);
    UpdateManager mgr = manager();

    // Flattens a candidate to version, first hash character and size, for example "1.10.0/b/0", so
    // that a mismatch prints readably.
    auto versions = [](const std::vector<Candidate>& cs) {
        std::vector<std::string> out;
        for (const auto& c : cs)
            out.push_back(c.version + "/" + c.sha256.substr(0, 1) + "/" + std::to_string(c.size));
        return out;
    };
    EXPECT_EQ(mgr.known_versions(*m), (std::vector<std::string>{"1.10.0", "1.10.0", "1.9.3", "1.2.0"}));

    struct Case {
        std::optional<std::string> active;
        std::vector<std::string> expected;
    };
    // An unreadable active version behaves like none at all. A pre-release counts as older than
    // its release, so with 1.10.0-rc.1 active both 1.10.0 entries are offered and 1.9.3 is not.
    const Case cases[] = {
        {std::nullopt, {"1.10.0/a/1024", "1.10.0/b/0", "1.9.3/a/1024", "1.2.0/a/1024"}},
        {"not-a-version", {"1.10.0/a/1024", "1.10.0/b/0", "1.9.3/a/1024", "1.2.0/a/1024"}},
        {"1.9.3", {"1.10.0/a/1024", "1.10.0/b/0"}},
        {"1.10.0-rc.1", {"1.10.0/a/1024", "1.10.0/b/0"}},
        {"1.10.0", {}},
    };
    for (const Case& c : cases) {
        active = c.active;
        EXPECT_EQ(versions(mgr.candidates(*m)), c.expected) << c.active.value_or("(none)");
    }
}

TEST_F(UpdateCheckTest, ActiveVersionComesFromTheRuntimeStore) {
    auto m = parse_update_manifest(manifest_test::manifest({release("1.12.0"), release("1.12.1")}));
    ASSERT_TRUE(m);
    UpdateManagerOptions o = options("127.0.0.1:1");
    // A null function makes the manager look in the runtime store, in place of the fixture's
    // active member. The host on port 1 is just a placeholder, as this test fetches nothing.
    o.active_version = nullptr;
    UpdateManager mgr(data.path(), o);
    EXPECT_EQ(mgr.candidates(*m).size(), 2u);  // empty store

    install::InstalledRuntime record;
    record.version = "1.12.0";
    record.dir = data.path() / "runtime" / "1.12.0";
    record.binary = record.dir / "sing-box";
    record.sha256 = std::string(64, 'c');
    record.installed_at = 1;
    fs::create_directories(record.dir);
    std::ofstream(record.binary) << "#!/bin/sh\n";
    install::RuntimeStateFile state;
    state.active_version = "1.12.0";
    state.installs.emplace("1.12.0", record);
    // Writes the state with the store's own path and JSON form, so Installer reads it as it would
    // a real install.
    ASSERT_TRUE(fsutil::write_atomic_json(Installer(data.path()).state_path(), install::to_json(state)));

    // The same manager now gives one candidate, so the store is read on each call and not once at
    // construction.
    auto candidates = mgr.candidates(*m);
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0].version, "1.12.1");
}

TEST_F(UpdateCheckTest, CopiesShareTheJobTable) {
    auto ui = std::make_shared<RecordingUiEmitter>();
    UpdateManagerOptions o = options("127.0.0.1:1");
    o.emitter = ui;
    UpdateManager a(data.path(), o);
    // Copies the pointer to the shared state, so a job recorded through a must be visible through
    // b, and the one emitter receives a single event.
    UpdateManager b = a;
    a.record_start("core-1", "ui", "1.0.0", "1.1.0");
    EXPECT_TRUE(b.job("core-1"));
    EXPECT_EQ(ui->named("job-progress").size(), 1u);
}

}  // namespace
}  // namespace tolm::runtime
