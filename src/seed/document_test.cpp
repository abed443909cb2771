// The free-node document's check: the document-level failures, the per-entry checks in their order, and
// error texts that never quote the document (it holds passwords).
#include "src/seed/document.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/log.hpp"

namespace tolm::seed {
namespace {

using nlohmann::json;

// Wraps any JSON value as the node list, so a case can vary the entries and keep the rest of the
// document valid.
std::string with_nodes(const json& nodes) {
    return json{{"version", 3}, {"nodes", nodes}}.dump();
}

// The port is a JSON value and not an integer type, so cases can pass 70000, -1 or 1.5. The
// default name is not blank, which keeps the name substitute out of the way unless a case asks for
// it.
json entry(std::string server, json port, std::string method, std::string password, std::string name = "n") {
    return json{
        {"name", name}, {"server", server}, {"port", port}, {"method", method}, {"password", password}};
}

// The first failing port stands next to a good entry, which shows that an unreadable record is not
// skipped but sinks the document. In the last case both entries are readable and both are then
// refused, so the list ends up empty and the message is a different one.
TEST(SeedDocument, DocumentsThatGiveNoListFailAsAWhole) {
    const json good = entry("1.2.3.4", 8388, "aes-256-gcm", "pw");
    struct Case {
        std::string text;
        std::string error;  // the whole text, or its start followed by "…"
    };
    const std::vector<Case> cases = {
        {"{}", "种子文件没有节点"},
        {R"({"nodes": []})", "种子文件没有节点"},
        {with_nodes({good, entry("1.2.3.4", 70000, "aes-256-gcm", "pw")}), "种子文件不是合法 JSON：…"},
        {with_nodes({entry("1.2.3.4", -1, "aes-256-gcm", "pw")}), "种子文件不是合法 JSON：…"},
        {with_nodes({entry("1.2.3.4", 1.5, "aes-256-gcm", "pw")}), "种子文件不是合法 JSON：…"},
        {R"({"version": "3", "nodes": []})", "种子文件不是合法 JSON：…"},
        {R"({"nodes": null})", "种子文件不是合法 JSON：…"},
        {R"({"nodes": [{"name": null}]})", "种子文件不是合法 JSON：…"},
        {R"({"nodes": [], "nodes": []})", "种子文件不是合法 JSON：…"},
        {with_nodes({good}) + " x", "种子文件不是合法 JSON：…"},
        {with_nodes({entry("1.2.3.4", 0, "aes-256-gcm", "pw"), entry("", 1, "aes-256-gcm", "pw")}),
         "种子文件没有可用的 Shadowsocks 节点"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_seed(c.text);
        ASSERT_FALSE(parsed) << c.text;
        // The ellipsis takes three bytes in UTF-8; cutting them off leaves the prefix to compare,
        // so these cases do not fix the reader's own wording.
        if (c.error.ends_with("…"))
            EXPECT_TRUE(parsed.error().starts_with(c.error.substr(0, c.error.size() - 3))) << parsed.error();
        else
            EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
    // Null counts as absent for the two descriptive fields, while the cases above show that
    // "nodes" and an entry's name refuse it.
    EXPECT_TRUE(parse_seed(R"({"version": null, "updated_at": null, "nodes": [)" + good.dump() + "]}"));
}

// Strings carry the marker "hunter2" so that any echo of the document in an error can be found.
// The out-of-range integer has no marker: its number does appear in the message, since only
// strings are withheld.
TEST(SeedDocument, ReaderErrorsNameTheRecordAndThePlaceButNeverTheText) {
    struct Case {
        std::string text;
        std::string error;
    };
    // The column of a refused string is that of its closing quote: the first text is 14 characters
    // plus two quotes, hence 16. For the list it is the column just before the opening bracket,
    // 24, and for the repeated field the end of the second key, 39.
    const std::vector<Case> cases = {
        {R"("hunter2-secret")", "invalid type: string, expected struct SeedFile at line 1 column 16"},
        {R"({"nodes": ["hunter2-secret"]})",
         "invalid type: string, expected struct RawNode at line 1 column 27"},
        {R"({"nodes": "hunter2-secret"})", "invalid type: string, expected a sequence at line 1 column 26"},
        {R"({"nodes": [{"password": ["hunter2-secret"]}]})",
         "invalid type: sequence, expected a string at line 1 column 24"},
        {R"({"nodes": [{"port": "8388hunter2"}]})", "invalid type: string, expected u16 at line 1 column 33"},
        {R"({"nodes": [{"port": 70000}]})",
         "invalid value: integer `70000`, expected u16 at line 1 column 25"},
        {R"({"nodes": [{"password": "a", "password": "hunter2-secret"}]})",
         "duplicate field `password` at line 1 column 39"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_seed(c.text);
        ASSERT_FALSE(parsed) << c.text;
        // Compares the whole message, so prefix, type, expectation and position are all fixed
        // here.
        EXPECT_EQ(parsed.error(), "种子文件不是合法 JSON：" + c.error);
        EXPECT_EQ(parsed.error().find("hunter2"), std::string::npos) << parsed.error();
    }
}

TEST(SeedDocument, EachEntryIsCheckedInOrderAndSkippedWithOneWarning) {
    // The longest accepted server. One more character gives the refused case, and the same string
    // by itself the accepted one.
    const std::string s253(253, 'a');
    struct Case {
        json entry;
        const char* reason;  // nullptr: accepted
    };
    // The first entry has both an empty server and port 0, and the server's reason is expected,
    // which fixes the order of the checks. The entry without a port gets the same reason as port
    // 0. A blank method leaves nothing after the colon in its message.
    const std::vector<Case> cases = {
        {entry("", 0, "aes-256-gcm", "pw"), "服务器地址不合法"},
        {entry("   ", 8388, "aes-256-gcm", "pw"), "服务器地址不合法"},
        {entry(s253 + "a", 8388, "aes-256-gcm", "pw"), "服务器地址不合法"},
        {entry(s253, 8388, "aes-256-gcm", "pw"), nullptr},
        {entry("ss://1.2.3.4", 8388, "aes-256-gcm", "pw"), "服务器地址包含非法字符"},
        {entry("1.2.3.4/x", 8388, "aes-256-gcm", "pw"), "服务器地址包含非法字符"},
        {entry("1.2.3.4\\x", 8388, "aes-256-gcm", "pw"), "服务器地址包含非法字符"},
        {entry("a\tb", 8388, "aes-256-gcm", "pw"), "服务器地址包含非法字符"},
        {entry("a b", 8388, "aes-256-gcm", "pw"), "服务器地址包含非法字符"},
        {entry("a\u0085b", 8388, "aes-256-gcm", "pw"), "服务器地址包含非法字符"},
        {entry("2001:db8::1", 8388, "aes-256-gcm", "pw"), nullptr},
        {entry("1.2.3.4", 0, "aes-256-gcm", "pw"), "端口不在 1-65535 之间"},
        {json{{"server", "1.2.3.4"}, {"method", "aes-256-gcm"}, {"password", "pw"}}, "端口不在 1-65535 之间"},
        {entry("1.2.3.4", 8388, "chacha20-poly1305", "pw"), "不支持的加密方式：chacha20-poly1305"},
        {entry("1.2.3.4", 8388, "  ", "pw"), "不支持的加密方式："},
        {entry("1.2.3.4", 8388, "aes-256-gcm", "   "), "缺少密码"},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so warnings from one case are not counted in the next.
        base::log::ScopedCapture capture;
        // The second entry is valid throughout, so the parse succeeds and the node count tells
        // whether the case's entry was taken: two if accepted, one if skipped.
        auto parsed = parse_seed(with_nodes({c.entry, entry("9.9.9.9", 1, "aes-128-gcm", "ok")}));
        ASSERT_TRUE(parsed) << c.entry;
        const auto warnings = capture.records();
        if (c.reason == nullptr) {
            EXPECT_EQ(parsed->nodes.size(), 2u) << c.entry;
            EXPECT_TRUE(warnings.empty()) << c.entry;
            continue;
        }
        EXPECT_EQ(parsed->nodes.size(), 1u) << c.entry;
        // One warning even for an entry with several faults, since checking stops at the first.
        ASSERT_EQ(warnings.size(), 1u) << c.entry;
        EXPECT_EQ(warnings[0].level, base::log::Level::Warn);
        EXPECT_EQ(warnings[0].target, "tolm_lib::seed");
        EXPECT_EQ(warnings[0].message, std::string("种子节点被跳过：") + c.reason);
    }
}

// Unknown members at both levels, "extra" and "unknown", are ignored. A negative version is
// accepted because the field is a signed number that is passed on as it came.
TEST(SeedDocument, AcceptedEntriesAreNormalisedAndKeptInOrderWithDuplicates) {
    auto parsed = parse_seed(json{
        {"version", -3},
        {"updated_at", "2026-01-31"},
        {"extra", {1, 2}},
        {"nodes",
         {entry(" 1.2.3.4 ", 8388, " AES-256-GCM ", "  pw  ", "  东京  "),
          entry("1.2.3.4", 8388, "aes-256-gcm", "pw", ""), entry("1.2.3.4", 8388, "aes-256-gcm", "pw", ""),
          json{{"server", "5.6.7.8"},
               {"port", 1},
               {"method", "2022-blake3-aes-128-gcm"},
               {"password", "k"},
               {"unknown",
                true}}}}}.dump());
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->version, -3);
    EXPECT_EQ(parsed->updated_at, "2026-01-31");
    // The first entry loses the spaces around its name, server and method and has the method put
    // in lower case, but its password keeps them. The two blank names become server and port, and
    // the equal entries both stay.
    const std::vector<SeedNode> expected = {{"东京", "1.2.3.4", 8388, "aes-256-gcm", "  pw  "},
                                            {"1.2.3.4:8388", "1.2.3.4", 8388, "aes-256-gcm", "pw"},
                                            {"1.2.3.4:8388", "1.2.3.4", 8388, "aes-256-gcm", "pw"},
                                            {"5.6.7.8:1", "5.6.7.8", 1, "2022-blake3-aes-128-gcm", "k"}};
    EXPECT_EQ(parsed->nodes, expected);
}

// However long the document, the pool takes at most 500 of its nodes and the log gets a bounded number of
// lines: the first skipped entries one by one, then one line for each count.
TEST(SeedDocument, AHugeDocumentGivesBoundedNodesAndWarnings) {
    json empties = json::array();
    // Empty objects are readable records that fail the first check, for want of a server. The one
    // good entry is placed last, so it is found only if skipped entries do not use up the node
    // limit.
    for (int i = 0; i < 1000; ++i)
        empties.push_back(json::object());
    empties.push_back(entry("1.2.3.4", 8388, "aes-256-gcm", "pw"));
    base::log::ScopedCapture capture;
    auto one = parse_seed(with_nodes(empties));
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(one->nodes.size(), 1u);
    auto warnings = capture.records();
    // Twenty single lines and one summary; 1000 skipped less 20 logged gives the 980 in its text.
    ASSERT_EQ(warnings.size(), kMaxSkipWarnings + 1);
    EXPECT_EQ(warnings[0].message, "种子节点被跳过：服务器地址不合法");
    EXPECT_EQ(warnings.back().message, "另有 980 个种子节点被跳过，不再逐条记录");

    json many = json::array();
    // The index is split over the last two address parts, 250 hosts to each, so all 12000 servers
    // are distinct valid addresses, and the name shows which entries were kept.
    for (int i = 0; i < 12'000; ++i)
        many.push_back(entry("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1), 8388,
                             "aes-256-gcm", "pw", "n" + std::to_string(i)));
    // One bad entry among the first 500, so 501 entries are looked at: n0 to n500 without n3 make
    // 500 nodes, and 12000 less 501 leaves the 11499 in the warning.
    many[3] = json::object();
    base::log::ScopedCapture capped;
    auto first = parse_seed(with_nodes(many));
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->nodes.size(), kMaxSeedNodes);
    EXPECT_EQ(first->nodes.front().name, "n0");
    EXPECT_EQ(first->nodes.back().name, "n500");  // the skipped entry made room for one more
    warnings = capped.records();
    // The skipped entry's line comes first, then the one for the entries left unread. No summary
    // of skipped entries appears, since one is below the limit.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[1].message, "种子文件节点过多：只取前 500 个可用节点，其后 11499 条没有读取");
}

TEST(SeedDocument, TheSharedWordsAreFixed) {
    EXPECT_EQ(offline_reason_word(OfflineReason::Offline), "offline");
    EXPECT_EQ(offline_reason_word(OfflineReason::InvalidContent), "invalid_content");
    EXPECT_EQ(offline_reason_word(OfflineReason::LocalWrite), "local_write");
    EXPECT_EQ(debug_name(OfflineReason::InvalidContent), "InvalidContent");
    // The secret store's text comes back as it was given, with no prefix.
    EXPECT_EQ(MergeError::secret("凭据内容为空").display(), "凭据内容为空");
}

}  // namespace
}  // namespace tolm::seed
