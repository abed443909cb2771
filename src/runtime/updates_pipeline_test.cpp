#include "src/runtime/updates_pipeline.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <regex>
#include <thread>

#include "base/base64.hpp"
#include "base/hash.hpp"
#include "base/process.hpp"
#include "testing/build_tree.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_home.hpp"
#include "testing/test_ca.hpp"

namespace tolm::runtime::updates {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void spit(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// An Ed25519 key pair made for one test run; nothing of it outlives the process.
class TestKey {
  public:
    TestKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {}

    std::string public_hex() const {
        unsigned char raw[32];
        std::size_t len = sizeof raw;
        EVP_PKEY_get_raw_public_key(key_.get(), raw, &len);
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (std::size_t i = 0; i < len; ++i) {
            out += digits[raw[i] >> 4];
            out += digits[raw[i] & 15];
        }
        return out;
    }

    std::string sign(std::string_view message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
        unsigned char sig[64];
        std::size_t len = sizeof sig;
        EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size());
        return std::string(reinterpret_cast<const char*>(sig), len);
    }

    // "<file>.sig" beside the file: the base64 of the signature over its exact bytes.
    void sign_file(const fs::path& file) const {
        spit(fs::path(file.string() + ".sig"), base::base64::encode(sign(slurp(file))));
    }

  private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// The version the stand-in reports, read by running it.
std::string standin_version() {
    auto out = base::run(testing::standin_core().string(), {"version"});
    EXPECT_TRUE(out) << out.error().message();
    std::smatch m;
    static const std::regex line("sing-box version ([^\\n]+)");
    EXPECT_TRUE(std::regex_search(out->stdout_bytes, m, line));
    return m[1];
}

// A version of the same length that orders above `v` (the last digit raised), so that the stand-in's bytes
// can be patched in place.
std::string bumped(std::string v) {
    EXPECT_FALSE(v.empty());
    EXPECT_LT(v.back(), '9');
    ++v.back();
    return v;
}

// A copy of the stand-in that reports `version` (same length as its own) instead of its own version.
void write_standin_as(const fs::path& target, const std::string& version) {
    std::string bytes = slurp(testing::standin_core());
    const std::string own = standin_version();
    ASSERT_EQ(own.size(), version.size());
    const std::string needle = own + std::string(1, '\0');
    std::size_t at = bytes.find(needle);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(bytes.find(needle, at + 1), std::string::npos) << "the version text appears twice";
    bytes.replace(at, own.size(), version);
    spit(target, bytes);
    fs::permissions(target, fs::perms(0755));
}

// A release archive as the maker publishes it: one top folder "sing-box-<version>-linux-amd64" holding the
// executable, its detached signature and the licence. `layout` moves or breaks parts for the failure cases.
struct ReleaseLayout {
    std::string format = "tar.gz";  // or "zip"
    std::string folder;             // empty: the executable at the archive's top
    bool signature = true;
    std::string extra_entry;  // an additional path written into the archive as given (tar only)
};

base::ProcessOptions in_dir(const fs::path& dir) {
    base::ProcessOptions o;
    o.cwd = dir.string();
    return o;
}

std::string pack_release(const fs::path& work, const std::string& version, const TestKey& signer,
                         const ReleaseLayout& layout = {}) {
    const fs::path root = work / ("pack-" + version + "-" + layout.format);
    fs::remove_all(root);
    const fs::path dir = layout.folder.empty() ? root : root / layout.folder;
    fs::create_directories(dir);
    write_standin_as(dir / "sing-box", version);
    if (layout.signature)
        signer.sign_file(dir / "sing-box");
    spit(dir / "LICENSE", "stand-in licence\n");
    const fs::path archive = work / ("release-" + version + "." + layout.format);
    fs::remove(archive);
    std::vector<std::string> args;
    if (layout.format == "zip") {
        args = {"-q", "-r", archive.string(), "."};
        auto r = base::run("/usr/bin/zip", args, in_dir(root));
        EXPECT_TRUE(r && r->status.success()) << (r ? r->stderr_bytes : r.error().message());
    } else {
        args = {"-czf", archive.string(), "."};
        if (!layout.extra_entry.empty())
            args = {"-czf", archive.string(), "-P", ".", layout.extra_entry};
        auto r = base::run("/usr/bin/tar", args, in_dir(root));
        EXPECT_TRUE(r && r->status.success()) << (r ? r->stderr_bytes : r.error().message());
    }
    return slurp(archive);
}

TEST(UpdatesPipeline, JobIdsAreCoreAndSixteenHexDigits) {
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
        for (const auto& [link, target] : c.links)
            fs::create_symlink(target, dir / link);
        auto found = locate_binary(dir);
        if (c.expected)
            EXPECT_EQ(found, dir / *c.expected) << c.name;
        else
            EXPECT_EQ(found, std::nullopt) << c.name;
    }
    EXPECT_EQ(locate_binary(tmp.path() / "missing"), std::nullopt);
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
class Download : public ::testing::Test {
  protected:
    Download() : server_(ca_) {
        base::HttpClientOptions options;
        options.ca_file = ca_.ca_file().string();
        ctx_.http = base::HttpClient(options);
        ctx_.jobs = std::make_shared<UpgradeJobs>(events_);
        archive_ = tmp_.path() / "download.tar.gz";
    }

    UpdateResult<std::string> fetch(const std::string& path) {
        return download(ctx_, "core-0000000000000001", base::parse_url(server_.url(path)).value(), archive_,
                        cancel_);
    }

    std::vector<nlohmann::json> progress() const { return events_->named("core-upgrade-progress"); }

    testing::TestCa ca_;
    testing::ScriptedHttpServer server_;
    testing::TempDir tmp_;
    std::shared_ptr<RecordingUiEmitter> events_ = std::make_shared<RecordingUiEmitter>();
    DownloadContext ctx_;
    fs::path archive_;
    std::atomic<bool> cancel_{false};
};

TEST_F(Download, StreamsToDiskAndReturnsTheDigest) {
    const std::string body = std::string(300'000, 'a') + "tail";
    testing::ScriptedResponse r;
    r.pieces = testing::split_at(body, {1000, 100'000, 200'000}, std::chrono::milliseconds(0));
    r.chunked = false;
    server_.on("GET", "/a.tar.gz", r);
    auto digest = fetch("/a.tar.gz");
    ASSERT_TRUE(digest) << digest.error().message;
    EXPECT_EQ(*digest, base::sha256_hex(body));
    EXPECT_EQ(slurp(archive_), body);
    ASSERT_FALSE(progress().empty());
    EXPECT_EQ(progress().back()["phase"], "downloading");
    EXPECT_EQ(progress().back()["received"], body.size());
    EXPECT_EQ(progress().back()["total"], body.size());
    // The request carries no headers of the pipeline's own.
    ASSERT_EQ(server_.requests().size(), 1u);
    EXPECT_FALSE(server_.requests()[0].header("cache-control"));
}

TEST_F(Download, WithoutADeclaredLengthEveryEventHasNoTotal) {
    server_.on("GET", "/a.tar.gz",
               testing::ScriptedResponse::chunks(
                   testing::split_at(std::string(5000, 'b'), {10, 2000}, std::chrono::milliseconds(250))));
    ctx_.progress_interval = std::chrono::milliseconds(100);
    ASSERT_TRUE(fetch("/a.tar.gz"));
    ASSERT_GE(progress().size(), 2u);  // at least one intermediate event and the final one
    for (const auto& e : progress())
        EXPECT_TRUE(e["total"].is_null()) << e;
    EXPECT_EQ(progress().back()["received"], 5000);
}

TEST_F(Download, FailuresDeleteTheArchive) {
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
    ctx_.http = base::HttpClient([&] {
        auto o = ctx_.http.options();
        o.total_timeout = std::chrono::milliseconds(1500);
        return o;
    }());
    auto timed_out = fetch("/stall");
    ASSERT_FALSE(timed_out);
    EXPECT_STREQ(timed_out.error().code, update_code::SOURCE_UNAVAILABLE);
    EXPECT_EQ(timed_out.error().message.rfind("下载中断：", 0), 0u) << timed_out.error().message;
    EXPECT_FALSE(fs::exists(archive_));
}

TEST_F(Download, UnreachableHostIsANetworkFailure) {
    const std::string url = server_.url("/a");
    server_.stop();
    auto r = download(ctx_, "job", base::parse_url(url).value(), archive_, cancel_);
    ASSERT_FALSE(r);
    EXPECT_STREQ(r.error().code, update_code::NETWORK_UNREACHABLE);
    EXPECT_EQ(r.error().message.rfind("无法连接更新服务：", 0), 0u) << r.error().message;
}

TEST_F(Download, CancelStopsASilentDownloadAndDeletesTheFile) {
    testing::ScriptedResponse stalled;
    stalled.pieces = {{"abc", {}}};
    stalled.stall_after = true;
    server_.on("GET", "/stall", stalled);
    std::thread canceller([&] {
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
    EXPECT_STREQ(write_error({28, std::system_category()}).code, update_code::DISK_FULL);
    EXPECT_EQ(write_error({28, std::system_category()}).message.rfind("磁盘空间不足：", 0), 0u);
    EXPECT_STREQ(write_error({13, std::system_category()}).code, update_code::INTERNAL);
    EXPECT_EQ(write_error({13, std::system_category()}).message.rfind("写入临时文件失败：", 0), 0u);
    auto e = internal(RuntimeError::io_error("/x", {2, std::system_category()}));
    EXPECT_STREQ(e.code, update_code::INTERNAL);
    EXPECT_EQ(e.message, RuntimeError::io_error("/x", {2, std::system_category()}).display());
    EXPECT_FALSE(e.details);
}

}  // namespace
}  // namespace tolm::runtime::updates
