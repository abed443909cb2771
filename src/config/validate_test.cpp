#include "src/config/validate.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "base/log.hpp"
#include "src/config/builder.hpp"
#include "src/nodes/methods.hpp"
#include "testing/build_tree.hpp"
#include "testing/temp_home.hpp"

namespace tolm::config::validate {
namespace {

using nlohmann::json;

fs::path standin() {
    return tolm::testing::standin_core();
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

fs::path script(const fs::path& dir, const std::string& name, const std::string& body) {
    fs::path p = dir / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
}

json good_config() {
    using namespace builder;
    NodeDescriptor node{"n1", "node", "127.0.0.1", 8388, Shadowsocks{"pw", "chacha20-ietf-poly1305"}};
    BuildInput in = BuildInput::create(node, 17890, 19090, "secret");
    rules::InstalledRules empty;
    rules::Region region = rules::Region::unknown();
    std::vector<std::string> none;
    auto plan = rules::plan::build({"direct", region, none, empty, none});
    auto doc = build_routed_multi(in, {node}, "n1", *plan);
    return *doc;
}

// The real stand-in is a sibling module; a tree without it still runs the fake-core cases.
#define REQUIRE_STANDIN()       \
    if (!fs::exists(standin())) \
    GTEST_SKIP() << "proxy-core stand-in not built at " << standin()

class ProfileConfig : public ::testing::Test {
  protected:
    tolm::testing::TempDir tmp;
    fs::path dir = tmp.path() / "config";
};

TEST_F(ProfileConfig, GoodConfigurationPassesTheRealCheck) {
    REQUIRE_STANDIN();
    base::log::ScopedCapture capture;
    auto path = install_profile(standin(), dir, "p1", good_config(), std::string("etag-1"));
    ASSERT_TRUE(path) << path.error().display();
    EXPECT_EQ(*path, dir / "profile-p1.json");
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(*path), 0600u);
    EXPECT_EQ(mode_of(dir / "profile-p1.meta.json"), 0600u);
    std::ifstream in(*path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, good_config().dump(2));
    std::ifstream meta_in(dir / "profile-p1.meta.json");
    json meta = json::parse(meta_in);
    EXPECT_EQ(meta["etag"], "etag-1");
    EXPECT_EQ(meta["profile_id"], "p1");
    EXPECT_EQ(meta["schema"], 1);
    EXPECT_EQ(meta["written_at"].get<std::string>().size(), 20u);
    EXPECT_TRUE(capture.contains("active_config path=" + path->string() + " mode=0600"));

    auto again = install_profile(standin(), dir, "p2", good_config(), std::nullopt);
    ASSERT_TRUE(again);
    std::ifstream meta2(dir / "profile-p2.meta.json");
    EXPECT_TRUE(json::parse(meta2)["etag"].is_null());
}

TEST_F(ProfileConfig, RefusedConfigurationIsExplainedAndRemoved) {
    REQUIRE_STANDIN();
    json bad = good_config();
    bad["bogus"] = true;
    base::log::ScopedCapture capture;
    auto r = install_profile(standin(), dir, "p1", bad, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_STREQ(r.error().code(), "RUNTIME_CONFIG_INVALID");
    const std::string display = r.error().display();
    EXPECT_EQ(display.rfind("config validation failed: 配置里有这个版本的运行时无法识别的字段\n\n", 0), 0u)
        << display;
    EXPECT_NE(display.find("bogus"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "profile-p1.json"));
    EXPECT_FALSE(fs::exists(dir / "profile-p1.meta.json"));
    EXPECT_TRUE(capture.contains("reason=check_failed"));
}

// The application's list of the methods the bundled core dials is what that core's check accepts: a method
// the list holds but the core refused would fail whole profiles at Connect, one the list lacks would be left
// out of every configuration for nothing.
TEST_F(ProfileConfig, TheBundledCoreChecksExactlyTheMethodsTheBuilderKeeps) {
    REQUIRE_STANDIN();
    for (std::string_view method : nodes::kShadowsocksMethods) {
        SCOPED_TRACE(method);
        // A 2022 method takes its key, in base64, as the password.
        const std::size_t key = nodes::shadowsocks_2022_key_size(method);
        const std::string password = key == 16   ? std::string(22, 'A') + "=="
                                     : key == 32 ? std::string(43, 'A') + "="
                                                 : "pw";
        json doc = good_config();
        doc["outbounds"][0]["method"] = method;
        doc["outbounds"][0]["password"] = password;
        auto checked = install_profile(standin(), dir, "m", doc, std::nullopt);
        EXPECT_EQ(static_cast<bool>(checked), nodes::bundled_core_dials(method))
            << (checked ? std::string("accepted") : checked.error().display());

        using namespace builder;
        const NodeDescriptor node{"n1", "node", "127.0.0.1", 8388,
                                  Shadowsocks{password, std::string(method)}};
        const NodeDescriptor classic{"n0", "node", "127.0.0.1", 8388, Shadowsocks{"pw", "aes-256-gcm"}};
        auto plan = rules::plan::build({"direct", rules::Region::unknown(), {}, rules::InstalledRules{}, {}});
        auto built = build_routed_multi(BuildInput::create(node, 17890, 19090, "secret"), {classic, node},
                                        "n0", *plan);
        ASSERT_TRUE(built) << built.error().display();
        EXPECT_EQ((*built)["outbounds"][1]["tag"] == "node-n1", nodes::bundled_core_dials(method));
        EXPECT_TRUE(install_profile(standin(), dir, "m", *built, std::nullopt));
    }
}

TEST_F(ProfileConfig, HangingCoreIsKilledWithItsChildren) {
    const fs::path pidfile = tmp.path() / "grandchild.pid";
    const fs::path core =
        script(tmp.path(), "hang", "sleep 300 &\necho $! > '" + pidfile.string() + "'\nwait");
    auto r = install_profile(core, dir, "p1", good_config(), std::nullopt, std::chrono::milliseconds(500));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "process error: " + core.string() + " check 超时（10 秒）");
    EXPECT_STREQ(r.error().code(), "RUNTIME_EXITED");
    EXPECT_FALSE(fs::exists(dir / "profile-p1.json"));

    std::ifstream in(pidfile);
    pid_t pid = 0;
    in >> pid;
    ASSERT_GT(pid, 0);
    // The orphaned grandchild is reaped by init after the group kill; allow it a moment.
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        gone = !stat.good() || line.find(") Z ") != std::string::npos;
        if (!gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone) << "sleep " << pid << " survived the time-out";
}

TEST_F(ProfileConfig, FakeCoresAndMissingCore) {
    struct Case {
        std::string body;
        std::string message;  // after "config validation failed: "
    };
    const std::string long_err(2500, 'x');
    const std::vector<Case> cases = {
        {"echo 'FATAL rule-set: bad, BAD TUN NAME' >&2; exit 1",
         "分流规则的数据文件缺失或损坏\n\nFATAL rule-set: bad, BAD TUN NAME"},
        {"echo '  only stdout  '; exit 2", "only stdout"},
        {"exit 1", ""},
        {"printf '" + long_err + " Address already in use' >&2; exit 1",
         "需要的端口已经被别的程序占用\n\n" + std::string(2000, 'x') + "…"},
    };
    for (const auto& c : cases) {
        auto core = script(tmp.path(), "fake", c.body);
        auto r = install_profile(core, dir, "p1", good_config(), std::nullopt);
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().display(), "config validation failed: " + c.message);
        EXPECT_FALSE(fs::exists(dir / "profile-p1.json"));
    }

    auto missing = install_profile(tmp.path() / "no-such-core", dir, "p1", good_config(), std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display().rfind(
                  "process error: failed to run " + (tmp.path() / "no-such-core").string() + " check: ", 0),
              0u)
        << missing.error().display();
    EXPECT_FALSE(fs::exists(dir / "profile-p1.json"));

    // A bare name is never run from the working directory, even where a core of that name would pass.
    script(tmp.path(), "passing-core", "exit 0");
    const fs::path cwd = fs::current_path();
    fs::current_path(tmp.path());
    auto bare = install_profile("passing-core", dir, "p1", good_config(), std::nullopt);
    fs::current_path(cwd);
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().display(),
              "process error: failed to run passing-core check: the executable must be named by its path");
    EXPECT_FALSE(fs::exists(dir / "profile-p1.json"));

    for (const char* id : {"", "../x", "a/b", "a..b"}) {
        auto refused = install_profile(tmp.path() / "unused-core", dir, id, good_config(), std::nullopt);
        ASSERT_FALSE(refused) << id;
        EXPECT_STREQ(refused.error().code(), "INVALID_ARGUMENT");
    }
}

TEST(ProfileConfigText, HumanizeAndTruncate) {
    EXPECT_EQ(humanize("json: Unknown Field \"x\""), "配置里有这个版本的运行时无法识别的字段");
    EXPECT_EQ(humanize("legacy DNS server formats"),
              "DNS 服务器配置用的是旧格式，这个版本的运行时已经不支持");
    EXPECT_FALSE(humanize("all fine"));
    EXPECT_EQ(truncate("abc", 3), "abc");
    EXPECT_EQ(truncate("abcd", 3), "abc…");
    EXPECT_EQ(truncate("中文字符", 3), "中文字…");
}

TEST(ProfileConfigFiles, RemoveOneAndSweep) {
    tolm::testing::TempDir tmp;
    const fs::path dir = tmp.path();
    {
        base::log::ScopedCapture capture;
        EXPECT_EQ(remove_all_profile_configs(dir / "missing"), 0u);
        remove_profile_config(dir, "never");
        EXPECT_TRUE(capture.records().empty());
    }
    for (const char* f : {"profile-a.json", "profile-a.meta.json", "profile-b.json", "profile-a.json.bak",
                          "Profile-c.json", "other.json"}) {
        std::ofstream(dir / f) << "{}";
    }
    fs::create_directories(dir / "profile-d.json");

    base::log::ScopedCapture capture;
    remove_profile_config(dir, "a");
    EXPECT_FALSE(fs::exists(dir / "profile-a.json"));
    EXPECT_FALSE(fs::exists(dir / "profile-a.meta.json"));
    EXPECT_TRUE(capture.contains("active_config removed path=" + (dir / "profile-a.meta.json").string()));

    std::ofstream(dir / "profile-a.meta.json") << "{}";
    EXPECT_EQ(remove_all_profile_configs(dir), 2u);
    EXPECT_TRUE(capture.contains("active_config removed count=2"));
    for (const char* kept : {"profile-a.json.bak", "Profile-c.json", "other.json", "profile-d.json"}) {
        EXPECT_TRUE(fs::exists(dir / kept)) << kept;
    }
}

}  // namespace
}  // namespace tolm::config::validate
