// The helper's pure parts: the start-configuration allow-list, the crash-loop guard and start record, the
// trust checks on files and directory chains, the per-user log files, the DNS store's parsing and reading,
// the forwarder's SERVFAIL, and the conflicting-tunnel selection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/system_command.hpp"
#include "testing/temp_home.hpp"
#include "tun/helper/allow_list.hpp"
#include "tun/helper/child.hpp"
#include "tun/helper/conflict.hpp"
#include "tun/helper/dns.hpp"
#include "tun/helper/dns_forwarder.hpp"
#include "tun/helper/logs.hpp"
#include "tun/helper/run.hpp"
#include "tun/helper/trust.hpp"
#include "tun/identity/identity_test_support.hpp"

namespace tolm::tun::helper {
namespace {

using nlohmann::json;

// The base configuration of the allow-list tests. It is accepted as it stands, yet carries values
// that must not survive: a log output path, a remote rule set with a path of its own, and a
// control address and secret chosen by the sender. A test that wants a refusal changes one thing
// in a fresh copy.
json tun_config() {
    return json::parse(R"({
      "log": {"level": "warn", "timestamp": true, "output": "/etc/shadow"},
      "inbounds": [{"type": "tun", "tag": "tun-in", "address": ["172.19.0.1/30"], "auto_route": true}],
      "outbounds": [{"type": "shadowsocks", "tag": "node-1", "server": "198.51.100.7", "server_port": 8388,
                     "method": "aes-256-gcm", "password": "p"},
                    {"type": "selector", "tag": "proxy", "outbounds": ["node-1"], "default": "node-1"},
                    {"type": "direct", "tag": "direct"}],
      "dns": {"servers": [{"type": "udp", "tag": "dns-local-1", "server": "198.51.100.53"}], "final": "dns-local-1"},
      "route": {"rules": [{"action": "sniff", "sniffer": ["http", "tls"], "timeout": "300ms"}],
                "rule_set": [{"tag": "geoip-cn", "type": "remote", "format": "source", "path": "/tmp/evil.srs"}],
                "final": "proxy"},
      "experimental": {"clash_api": {"external_controller": "0.0.0.0:9090", "secret": "theirs", "x": 1}}
    })");
}

// The refusal as "code message", or the empty string when the configuration is accepted, so a case
// that wrongly passes shows up as a mismatch against its expected text.
std::string refused(const json& config,
                    const std::map<std::string, fs::path>& index = {{"geoip-cn", "/r/geoip-cn.srs"}}) {
    auto r = prepare_config(config.dump(), index, 9090, "s");
    return r ? "" : r.error().code + " " + r.error().message;
}

TEST(AllowList, RewritesWhatRootMustControl) {
    auto r = prepare_config(tun_config().dump(), {{"geoip-cn", "/r/geoip-cn.srs"}}, 45678, "secret");
    ASSERT_TRUE(r) << r.error().message;
    // The output path is dropped without refusing the configuration, and the level beside it is
    // kept.
    EXPECT_FALSE((*r)["log"].contains("output"));
    EXPECT_EQ((*r)["log"]["level"], "warn");
    // The entry is rebuilt, not patched: only the tag survives, and the path comes from the index
    // passed in, so /tmp/evil.srs is gone.
    EXPECT_EQ(
        (*r)["route"]["rule_set"][0],
        (json{{"tag", "geoip-cn"}, {"type", "local"}, {"format", "binary"}, {"path", "/r/geoip-cn.srs"}}));
    EXPECT_EQ((*r)["experimental"]["clash_api"],
              (json{{"external_controller", "127.0.0.1:45678"}, {"secret", "secret"}}));
    // A configuration that brings no experimental section still leaves with one, holding a single
    // member.
    json bare = tun_config();
    bare.erase("experimental");
    EXPECT_EQ(prepare_config(bare.dump(), {{"geoip-cn", "/x"}}, 1, "s")->at("experimental").size(), 1u);
}

TEST(AllowList, RefusesEverythingOutsideTheList) {
    // Builds every case from a new tun_config(), so that one case's change cannot leak into the
    // next.
    const auto with = [](const std::function<void(json&)>& change) {
        json c = tun_config();
        change(c);
        return c;
    };
    struct Case {
        json config;
        std::string expected;
    } cases[] = {
        {with([](json& c) { c["ntp"] = json::object(); }), "config_forbidden 顶层 不允许字段 ntp"},
        {with([](json& c) { c["inbounds"][0]["platform_path"] = "/x"; }),
         "config_forbidden inbounds 不允许字段 platform_path（这类字段会把 root 的文件读写指到别处）"},
        {with([](json& c) {
             // A key one level down is checked too, and the message names its place as
             // outbounds.tls.
             c["outbounds"][0]["tls"] = {{"certificate_path", "/x"}};
         }),
         "config_forbidden outbounds.tls 不允许字段 certificate_path（这类字段会把 root "
         "的文件读写指到别处）"},
        {with([](json& c) {
             // With two unknown keys the refusal names one. The json object keeps its keys sorted,
             // so alpha is reported although zeta was inserted first.
             c["dns"]["zeta"] = 1;
             c["dns"]["alpha"] = 1;
         }),
         "config_forbidden dns 不允许字段 alpha"},
        {with([](json& c) { c["outbounds"][0]["type"] = "trojan"; }),
         "config_forbidden outbounds 不支持的类型：trojan"},
        {with([](json& c) { c["outbounds"][0].erase("type"); }), "config_forbidden outbounds 不支持的类型："},
        {with([](json& c) { c["dns"]["servers"][0]["type"] = "fakeip"; }),
         "config_forbidden dns.servers 不支持的类型：fakeip"},
        {with([](json& c) { c["inbounds"][0]["type"] = "mixed"; }),
         "config_forbidden 接管模式下只接受 tun 入站，收到 mixed"},
        {with([](json& c) { c.erase("inbounds"); }), "config_invalid 配置缺少 inbounds"},
        {with([](json& c) { c["inbounds"] = json::array(); }), "config_invalid 配置没有入站"},
        {with([](json& c) { c["route"]["rule_set"][0]["tag"] = "a/b"; }),
         "config_forbidden rule_set tag 含路径成分：a/b"},
        {with([](json& c) { c["route"]["rule_set"][0]["tag"] = "x..y"; }),
         "config_forbidden rule_set tag 含路径成分：x..y"},
        {with([](json& c) { c["route"]["rule_set"][0]["tag"] = "geosite-x"; }),
         "rule_set_missing 缺少规则数据：geosite-x"},
        {with([](json& c) { c["experimental"] = "x"; }), "config_invalid experimental 必须是对象"},
        {with([](json& c) { c["outbounds"][1] = "x"; }), "config_invalid outbounds 的每一项都必须是对象"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refused(c.config), c.expected) << c.config.dump();
    EXPECT_EQ(prepare_config("not json", {}, 1, "s").error().code, kConfigInvalid);
    // Valid JSON whose top level is an array gets its own message, apart from text that does not
    // parse.
    EXPECT_EQ(prepare_config("[1]", {}, 1, "s").error().message, "配置必须是一个 JSON 对象");
    EXPECT_EQ(prepare_config(tun_config().dump(), {{"geoip-cn", "/x"}}, 0, "s").error().message,
              "clash 端口不能为 0");
    // White space after the object is still valid JSON, so padding reaches an exact byte count
    // without changing the meaning. A text of exactly kMaxConfigBytes is accepted, and one more
    // byte is refused.
    std::string padded = tun_config().dump();
    padded += std::string(kMaxConfigBytes - padded.size(), ' ');
    EXPECT_TRUE(prepare_config(padded, {{"geoip-cn", "/x"}}, 1, "s"));
    padded += " ";
    // The index is empty here, yet the size is what gets reported: the length check comes before
    // the rule set lookup, which would have answered rule_set_missing.
    EXPECT_EQ(prepare_config(padded, {}, 1, "s").error().message, "配置 524289 字节，超过上限 524288");
}

// A value nested past the bound, or of another type than its field takes, is refused whole, and before a
// running tunnel would be stopped for it (check_config_shape); unknown keys are the full pass's alone.
TEST(AllowList, RefusesDeepNestingAndValuesOfTheWrongType) {
    // Arrays inside arrays, depth levels deep. Placed as the log level they sit below the top
    // object and the log object, so nested(14) reaches 2 + 14 = 16 levels, which the bound still
    // admits, and the refusal is about the type instead.
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const auto with_level = [](const std::string& value) {
        // Edits the dumped text, so the deep value never has to be built as a json object here.
        // The search relies on dump() writing no space after the colon; were the text not found,
        // replace would throw.
        std::string text = tun_config().dump();
        const std::string level = "\"level\":\"warn\"";
        return text.replace(text.find(level), level.size(), "\"level\":" + value);
    };
    const auto with = [](const std::function<void(json&)>& change) {
        json c = tun_config();
        change(c);
        return c.dump();
    };
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {with_level(nested(60000)), "config_invalid 配置嵌套超过 16 层"},
        {with_level(nested(14)), "config_invalid log 字段 level 的值类型不对"},
        {with([](json& c) { c["dns"] = json::array({1}); }), "config_invalid 顶层 字段 dns 的值类型不对"},
        {with([](json& c) { c["outbounds"][0]["server_port"] = "8388"; }),
         "config_invalid outbounds 字段 server_port 的值类型不对"},
        {with([](json& c) {
             // The selector's list takes tags, so an object inside it is a wrong type even though
             // the field itself may hold several values.
             c["outbounds"][1]["outbounds"] = {{{"tag", "x"}}};
         }),
         "config_invalid outbounds 字段 outbounds 的值类型不对"},
        {with([](json& c) { c["route"]["rules"][0]["sniffer"] = {1}; }),
         "config_invalid route.rules 字段 sniffer 的值类型不对"},
    };
    // Both passes must give the same code and text for these cases, so a caller that runs only the
    // shape check first reports what the full pass would have said.
    for (const auto& c : cases) {
        auto full = prepare_config(c.text, {{"geoip-cn", "/r/geoip-cn.srs"}}, 9090, "s");
        EXPECT_EQ(full ? "" : full.error().code + " " + full.error().message, c.expected);
        auto shape = check_config_shape(c.text);
        EXPECT_EQ(shape ? "" : shape.error().code + " " + shape.error().message, c.expected);
    }
    // Nulls count as absent; a text, several texts or an object where the application writes either pass.
    EXPECT_TRUE(prepare_config(with([](json& c) {
                                   // A null stands where an object is expected, a single text
                                   // where the base configuration has a list, and an object in a
                                   // field the base configuration lacks.
                                   c["dns"] = nullptr;
                                   c["route"]["rules"][0]["sniffer"] = "http";
                                   c["route"]["default_domain_resolver"] = {{"server", "dns-local-1"}};
                               }),
                               {{"geoip-cn", "/x"}}, 1, "s"));
    // The shape check leaves the allow-list's refusals, and texts that are no JSON object, to it.
    EXPECT_TRUE(check_config_shape(with([](json& c) { c["ntp"] = json::object(); })));
    EXPECT_TRUE(check_config_shape("not json"));
}

TEST(HelperLifetime, CrashLoopGuardAndStartRecord) {
    // Starts 700 and 650 before now have aged out, so only the current start is kept, which the
    // guard adds itself. In the second call 700 is dropped while 100 before and 50 after count;
    // the present start would be the third, so the guard trips and the kept list leaves it out.
    const std::uint64_t now = 1'000'000;
    auto fresh = crash_loop_guard({now - 700, now - 650}, now);
    EXPECT_FALSE(fresh.tripped);
    EXPECT_EQ(fresh.kept, std::vector<std::uint64_t>{now});
    auto third = crash_loop_guard({now - 700, now - 100, now + 50}, now);
    EXPECT_TRUE(third.tripped);
    EXPECT_EQ(third.kept, (std::vector<std::uint64_t>{now - 100, now + 50}))
        << "a later time counts as inside";

    testing::TempDir dir;
    // Blank lines and words are skipped on reading, while leading spaces and a plus sign are
    // accepted.
    std::ofstream(dir.path() / "helper-starts") << "1\n\n  2\nword\n+3\n\n";
    EXPECT_EQ(read_start_record(dir.path()), (std::vector<std::uint64_t>{1, 2, 3}));
    identity::install_for_tests();
    // Despite its name this takes off only the last entry, here +3. Blank lines go as well, but
    // the line that is no number and the spaces before 2 are written back unchanged.
    clear_start_record(dir.path());
    EXPECT_EQ(base::read_file(dir.path() / "helper-starts").value(), "1\n  2\nword");

    // The limit is inclusive: 25 seconds exactly may still start and one millisecond more may not.
    // A stop request refuses the start even when no time has passed.
    EXPECT_TRUE(check_start_allowed(false, std::chrono::seconds(25)));
    EXPECT_EQ(check_start_allowed(false, std::chrono::milliseconds(25001)).error().code, kTunStartFailed);
    EXPECT_EQ(check_start_allowed(true, {}).error().message, "启动被停止请求取消");
    // The first member selects what is described: false reads the signal, true reads the exit
    // code.
    EXPECT_EQ(describe_exit(base::ExitStatus{false, 0, 9}), "被信号 9 终止");
    EXPECT_EQ(describe_exit(base::ExitStatus{true, 1, 0}), "退出码=1");
    EXPECT_EQ(random_secret().size(), 32u);
    EXPECT_NE(random_secret(), random_secret());
}

TEST(HelperTrust, FilesAndChainsByTheirOwnerAndMode) {
    // The checks below expect uid 0 as the owner, and giving a file to uid 501 needs root, so any
    // other user skips the test.
    if (::geteuid() != 0)
        GTEST_SKIP() << "ownership checks need root's files";
    testing::TempDir dir;
    const fs::path root = dir.path();
    ::chmod(root.c_str(), 0755);
    const fs::path file = root / "sing-box";
    // The content matters: the digest used further down is the SHA-256 of these three bytes.
    std::ofstream(file) << "abc";
    ::chmod(file.c_str(), 0775);
    // The mode has to match, not merely suffice: 775 grants more than 755 and is refused.
    EXPECT_EQ(verify_file(file, 0, 0755, std::nullopt).error().display(),
              "权限位不对（775，应为 755）：" + file.string());
    ::chmod(file.c_str(), 04755);
    // The set-user-ID bit takes no part in the comparison, so 04755 passes where 0755 is expected.
    EXPECT_TRUE(verify_file(file, 0, 0755, std::nullopt));
    ::chown(file.c_str(), 501, 501);
    EXPECT_EQ(verify_file(file, 0, 0755, std::nullopt).error().display(),
              "属主不对（uid 501，应为 0）：" + file.string());
    ::chown(file.c_str(), 0, 0);
    ::chmod(file.c_str(), 0755);
    const std::string digest = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
    EXPECT_TRUE(verify_file(file, 0, 0755, digest)) << "upper-case hex matches";
    // One digit fewer is a mismatch, so a shortened digest cannot match as a suffix or a prefix
    // would.
    EXPECT_FALSE(hash_matches("abc", digest.substr(1)));
    // The target passes the same check on its own, so the refusal shows that the link itself is
    // examined and not followed.
    fs::create_symlink(file, root / "link");
    EXPECT_EQ(verify_file(root / "link", 0, 0755, std::nullopt).error().kind, TrustError::Kind::Symlink);

    fs::create_directories(root / "a/b/c");
    // The modes are set explicitly because directories are created through the umask, which could
    // leave them different from 0755.
    for (const char* d : {"a", "a/b", "a/b/c"})
        ::chmod((root / d).c_str(), 0755);
    EXPECT_TRUE(verify_chain_from(root, root / "a/b/c", 0));
    ::chmod((root / "a/b").c_str(), 0775);
    // The last directory is still 0755. Its group-writable parent alone breaks the chain, since
    // whoever can write there could replace what lies below.
    EXPECT_EQ(verify_chain_from(root, root / "a/b/c", 0).error().kind, TrustError::Kind::GroupOtherWritable);
    EXPECT_EQ(verify_chain_from("/var/lib", "relative", 0).error().display(),
              "必须是绝对路径：/var/lib / relative");
    // An absolute target outside the starting directory is refused with both paths named.
    EXPECT_EQ(verify_chain_from("/var/lib", "/tmp/x", 0).error().display(), "/tmp/x 不在 /var/lib 之下");
    EXPECT_TRUE(is_full_sha256(digest));
    // The length is right at 64 characters, but g is no hexadecimal digit.
    EXPECT_FALSE(is_full_sha256(digest.substr(0, 63) + "g"));
}

TEST(HelperLogs, UserDirectoriesAndFilesAreCheckedAndCapped) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "ownership checks need root's files";
    testing::TempDir dir;
    // The directory functions work relative to an open descriptor, so the temporary directory
    // stands in for the home.
    base::UniqueFd home(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto data = open_or_create_dir(home.get(), ".tolm", 0700, 0, 0, true);
    ASSERT_TRUE(data) << data.error();
    auto logs = open_or_create_dir(data->get(), "helper-logs", 0755, 0, 0, false);
    ASSERT_TRUE(logs) << logs.error();
    ::chmod((dir.path() / ".tolm").c_str(), 0750);
    // An existing directory is checked and not repaired: 0750 is refused in strict mode although
    // the call asks for 0700.
    EXPECT_EQ(open_or_create_dir(home.get(), ".tolm", 0700, 0, 0, true).error(), "私有目录权限不是 0700");
    ::chmod((dir.path() / ".tolm/helper-logs").c_str(), 0775);
    // Without strict, 0755 passes and only write access for group or other is refused.
    EXPECT_EQ(open_or_create_dir(data->get(), "helper-logs", 0755, 0, 0, false).error(),
              "目录允许 group/other 写入");
    ::chmod((dir.path() / ".tolm/helper-logs").c_str(), 0755);
    const fs::path log = dir.path() / ".tolm/helper-logs/helper.log";
    // The file holds exactly kHelperLogCap bytes. The first call passes a cap one byte above that
    // size and leaves it alone; the second passes the size itself, and reaching the cap is enough
    // to rotate.
    std::ofstream(log) << std::string(kHelperLogCap, 'x');
    rotate_in_dir(logs->get(), "helper.log", kHelperLogCap + 1);
    EXPECT_TRUE(fs::exists(log)) << "at the cap it stays";
    rotate_in_dir(logs->get(), "helper.log", kHelperLogCap);
    EXPECT_FALSE(fs::exists(log));
    EXPECT_TRUE(fs::exists(log.string() + ".1"));
    // The rotation freed the name, so a link can take its place. Opening must fail instead of
    // appending to the link's target.
    fs::create_symlink("/etc/passwd", log);
    EXPECT_FALSE(open_log_at(logs->get(), "helper.log", 0));
    fs::remove(log);
    std::ofstream(log) << "";
    ::chown(log.c_str(), 501, 501);
    // With uid 0 as the expected owner, a file that belongs to 501 is neither the user's nor
    // root's.
    EXPECT_EQ(open_log_at(logs->get(), "helper.log", 0).error(), "日志属主不合法");
}

TEST(HelperDns, ScutilOutputTokensAndServfail) {
    // Covers the three shapes of a value: a plain scalar, one that starts with an angle bracket
    // and is left out of the scalars, and an array whose index numbers are dropped.
    auto d = dns::parse_show(
        "<dictionary> {\n  PrimaryService : ABC-1\n  Router : <data> 0x00\n  ServerAddresses : <array> {\n"
        "    0 : 192.168.1.1\n    1 : 8.8.8.8\n  }\n}\n");
    ASSERT_EQ(d.scalars.size(), 1u);
    EXPECT_EQ(d.scalars[0], (std::pair<std::string, std::string>{"PrimaryService", "ABC-1"}));
    ASSERT_EQ(d.arrays.size(), 1u);
    EXPECT_EQ(d.arrays[0].second, (std::vector<std::string>{"192.168.1.1", "8.8.8.8"}));
    EXPECT_EQ(dns::join_tokens({"1.1.1.1", "8.8.8.8"}).value(), "1.1.1.1 8.8.8.8");
    // The space would turn one token into two once the values are joined by spaces, so the whole
    // list is refused.
    EXPECT_EQ(dns::join_tokens({"1.1.1.1", "a b"}).error(), "DNS 值不合法，拒绝写入：\"a b\"");
    EXPECT_FALSE(dns::join_tokens({""}));
    // A refusal quotes bytes that are not UTF-8 as escapes rather than failing to write its text.
    const auto scalar = dns::parse_show("\xff : \xff\n").scalars;
    ASSERT_EQ(scalar.size(), 1u);
    EXPECT_EQ(dns::join_tokens({"8.8.8.8", scalar[0].second}).error(), "DNS 值不合法，拒绝写入：\"\\xff\"");
    // Inside the quotes the quote, backslash, tab and control byte are escaped, the complete
    // three-byte character stays readable, and the lone lead byte at the end becomes \xe4.
    EXPECT_EQ(dns::join_tokens({"\"a\\\t\x01\xe4\xbd\xa0\xe4"}).error(),
              "DNS 值不合法，拒绝写入：\"\\\"a\\\\\\t\\u0001你\\xe4\"");

    // The identifier is kept. In the flags 0x01 becomes 0x81, which adds the response bit, and
    // 0x20 becomes 0x22, which puts response code 2, SERVFAIL, into the low four bits and leaves
    // the rest alone.
    const std::vector<std::uint8_t> header = {0x12, 0x34, 0x01, 0x20, 0, 0, 0, 0, 0, 0, 0, 0};
    auto a = dns_forwarder::servfail(header);
    EXPECT_EQ(a, (std::vector<std::uint8_t>{0x12, 0x34, 0x81, 0x22, 0, 0, 0, 0, 0, 0, 0, 0}));
    // The question's name is a compression pointer to offset 12, which is the pointer itself. The
    // answer leaves the question out: twelve header bytes, with the question count set to 0 so
    // that count and content agree.
    std::vector<std::uint8_t> pointer = {0xab, 0xcd, 0x01, 0x00, 0,    1, 0, 0, 0,
                                         0,    0,    1,    0xc0, 0x0c, 0, 1, 0, 1};
    EXPECT_EQ(dns_forwarder::servfail(pointer).size(), 12u);
    EXPECT_EQ(dns_forwarder::servfail(pointer)[5], 0);
    // Thirty bytes: a header of 12, a question of 7 (the one-letter name, type and class) and an
    // EDNS record of 11. The answer keeps 12 + 7 = 19 and clears the additional count in byte 11,
    // because the record it counted is gone.
    std::vector<std::uint8_t> with_edns = {0xab, 0xcd, 0x01, 0x00, 0, 1, 0,  0,    0, 0, 0, 1, 1, 'a', 0,
                                           0,    1,    0,    1,    0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0,   0};
    auto answer = dns_forwarder::servfail(with_edns);
    EXPECT_EQ(answer.size(), 19u) << "the EDNS record is dropped";
    EXPECT_EQ(answer[11], 0);
    // Eleven bytes cannot hold a DNS header, so there is nothing to answer and the result is
    // empty.
    EXPECT_EQ(dns_forwarder::servfail(std::vector<std::uint8_t>(11, 0)).size(), 0u);

    dns::RestoreReport none;
    none.action = "no_snapshot";
    EXPECT_EQ(none.lines().size(), 2u);
    dns::RestoreReport written;
    written.service = "S";
    // The servers found before equal the ones set by the helper, which is what the first expected
    // line reports as containing ours; its count of 2 is the length of this list.
    written.before = std::vector<std::string>{"127.0.0.1", "203.0.113.53"};
    written.ours = std::vector<std::string>{"127.0.0.1", "203.0.113.53"};
    written.action = "write";
    written.written = std::vector<std::string>{"192.168.1.1"};
    written.readback = std::vector<std::string>{"192.168.1.1"};
    written.confirmed = true;
    written.verify = "可用";
    written.online = dns::Online::Yes;
    EXPECT_EQ(
        written.lines(),
        (std::vector<std::string>{
            "DNS 停止前 服务=S resolver#1=读不到 当前=[\"127.0.0.1\", \"203.0.113.53\"] 条数=2 含我们的=true",
            "DNS 处理分支=write（还原原始值）", "DNS 还原写入 地址=[\"192.168.1.1\"]",
            "DNS 回读校验=一致 实际=[\"192.168.1.1\"]", "DNS 还原后验证=可用"}));
}

// What the system's DNS settings read through a scutil that answers each "show" as the system would: the
// global servers, the primary service and that service's servers and search domains.
TEST(HelperDns, TheSystemsSettingsAreReadThroughScutil) {
    testing::TempDir tools;
    const fs::path scutil = tools.path() / "scutil";
    std::ofstream(scutil) << "#!/bin/sh\n"
                             "script=$(cat)\n"
                             "case \"$script\" in\n"
                             "*Global/DNS*) printf '<dictionary> {\\n  ServerAddresses : <array> {\\n"
                             "    0 : 192.0.2.1\\n    1 : 192.0.2.2\\n  }\\n}\\n' ;;\n"
                             "*Global/IPv4*) printf '<dictionary> {\\n  PrimaryService : S-1\\n}\\n' ;;\n"
                             "*Service/S-1/DNS*) printf '<dictionary> {\\n  SearchDomains : <array> {\\n"
                             "    0 : example.com\\n  }\\n  ServerAddresses : <array> {\\n"
                             "    0 : 198.51.100.1\\n  }\\n}\\n' ;;\n"
                             "esac\n";
    fs::permissions(scutil, fs::perms::owner_all);
    base::set_system_command_path({tools.path().string()});
    // The command path outlives the test, so it is reset by a destructor, which also runs when a
    // value() below throws. Being declared after the directory, it runs before the directory is
    // removed.
    struct Restore {
        ~Restore() { base::reset_system_command_path(); }
    } restore;

    EXPECT_EQ(dns::global_dns_servers_within(std::nullopt).value(),
              (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
    EXPECT_EQ(dns::primary_service_within(std::nullopt).value(), "S-1");
    const auto service = dns::read_service_dns_within("S-1", std::nullopt).value();
    EXPECT_TRUE(service.present);
    EXPECT_EQ(service.servers, std::vector<std::string>{"198.51.100.1"});
    EXPECT_EQ(service.search_domains, std::vector<std::string>{"example.com"});
    // The script has no branch for S-2 and prints nothing, which must read as an absent entry and
    // not as an error.
    EXPECT_FALSE(dns::read_service_dns_within("S-2", std::nullopt).value().present);
}

TEST(HelperConflict, OnlyTheOtherEditionsKernelsUnderTheirHelper) {
    // The first two columns are taken and the rest of a line is ignored. Lines with a word, a
    // negative number, a value beyond 32 bits or a single column are skipped without ending the
    // parse.
    EXPECT_EQ(conflict::parse_ps_pairs("  12   1\n+13 12 extra\nx 1\n-1 2\n99999999999 1\n7\n"),
              (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{12, 1}, {13, 12}}));
    // Has the length and alphabet of a SHA-256 digest in hex, the form the directory name under
    // runtime must have.
    const std::string digest(64, 'a');
    const fs::path cli_kernel = "/var/lib/tolm-cli/runtime/" + digest + "/sing-box";
    EXPECT_TRUE(conflict::is_kernel_path(cli_kernel, "/var/lib/tolm-cli"));
    EXPECT_FALSE(conflict::is_kernel_path("/var/lib/tolm-cli/runtime/abc/sing-box", "/var/lib/tolm-cli"));
    // The kernel must lie directly in the digest's directory; one level deeper does not count.
    EXPECT_FALSE(
        conflict::is_kernel_path("/var/lib/tolm-cli/runtime/" + digest + "/x/sing-box", "/var/lib/tolm-cli"));
    // Only process 10 meets both conditions. Process 11 runs the same kernel but its parent is
    // init, and process 12 has a helper as parent but runs from another edition's directory.
    std::vector<conflict::ProcInfo> ps = {
        {cli_kernel, fs::path("/opt/cli/tolm-cli-helper"), 10, 9},
        {cli_kernel, fs::path("/sbin/init"), 11, 1},
        {"/var/lib/tolm/runtime/" + digest + "/sing-box",
         fs::path("/opt/Tolm.app/Contents/MacOS/tolm-helper"), 12, 8},
    };
    auto selected = conflict::select_kernels(ps, conflict::Edition::Cli);
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_EQ(selected[0].first, 10u);
}

}  // namespace
}  // namespace tolm::tun::helper
