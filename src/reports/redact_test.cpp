// The report redactor over the texts it meets in logs: the worked cases in both levels with their counters,
// credentials in their usual spellings (quoted and JSON ones included), addresses and domains, home folders,
// aliases, and white space kept exactly.
#include "src/reports/redact.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/logging/redact.hpp"
#include "src/logging/secret_texts_test_support.hpp"
#include "testing/temp_home.hpp"

namespace tolm::reports {
namespace {

using nlohmann::json;

// HOME is /Users/alice for every case, USERPROFILE unset.
class RedactorTest : public ::testing::Test {
  protected:
    testing::ScopedEnv home{"HOME", "/Users/alice"};
    testing::ScopedEnv profile{"USERPROFILE", nullptr};

    static Redactor made(bool detailed) {
        return Redactor(detailed).with_aliases({"203.0.113.50"}, {"HK Fast"}, {"Home"});
    }
    // One fresh redactor per text: the result and the counters.
    static std::pair<std::string, json> run(std::string_view text, bool detailed) {
        Redactor r = made(detailed);
        std::string out = r.redact_text(text);
        json counts = counts_json(r.counts(), "minimal");
        counts.erase("mode");
        for (auto it = counts.begin(); it != counts.end();)
            it = it.value() == 0 ? counts.erase(it) : std::next(it);
        return {std::move(out), std::move(counts)};
    }
};

TEST_F(RedactorTest, TheWorkedCasesInBothLevels) {
    struct Case {
        std::string input;
        std::string minimal;
        std::string detailed;
        json counts;
    };
    const std::vector<Case> cases = {
        {"connect api.example.com:443 via 203.0.113.7 failed",
         "connect ***.example.com:443 via *.*.*.* failed",
         "connect api.example.com:443 via 203.0.*.* failed",
         {{"domains", 1}, {"public_ips", 1}}},
        {"GET https://cdn.example.net:8443/a/b/c?x=1 from /Users/bob/Library/Logs/app.log",
         "GET https://***.example.net/（路径 3 段） from ~/Library/Logs/app.log",
         "GET https://cdn.example.net/（路径 3 段） from ~/Library/Logs/app.log",
         {{"domains", 1}, {"urls", 1}, {"paths", 1}}},
        {"node HK Fast (203.0.113.50:8388) profile Home ok",
         "node 节点 1 (***:8388) profile 配置 1 ok",
         "node 节点 1 (***:8388) profile 配置 1 ok",
         {{"node_refs", 2}, {"config_refs", 1}}},
        {"lan 192.168.1.1 fe80::1 [2001:db8::5]:443",
         "lan 192.168.1.1 fe80::1 [*:*:*:*:*:*:*:*]:443",
         "lan 192.168.1.1 fe80::1 [2001:db8:0:*:*:*:*:*]:443",
         {{"public_ips", 1}}},
        {"100.64.0.1 100.128.0.1 172.32.0.1",
         "100.64.0.1 *.*.*.* *.*.*.*",
         "100.64.0.1 100.128.*.* 172.32.*.*",
         {{"public_ips", 2}}},
        {"连接1.2.3.4失败", "连接*.*.*.*失败", "连接1.2.*.*失败", {{"public_ips", 1}}},
        {"see (api.example.com),", "see (***.example.com),", "see (api.example.com),", {{"domains", 1}}},
        {"read config.json and sing-box.log", "read config.json and sing-box.log",
         "read config.json and sing-box.log", json::object()},
        {"path=/Users/alice/Desktop/a.txt", "path=~/Desktop/a.txt", "path=~/Desktop/a.txt", {{"paths", 1}}},
        {"alice/Documents/a.txt", "~/Documents/a.txt", "~/Documents/a.txt", json::object()},
        {"dir=Users/bob/x", "dir=~/x", "dir=~/x", json::object()},
        {"ws://[2001:db8::1]:9090/",
         "ws://*:*:*:*:*:*:*:*/",
         "ws://2001:db8:0:*:*:*:*:*/",
         {{"public_ips", 1}, {"urls", 1}}},
        {"url=https://a.example.com/x?y",
         "url=https://***.example.com/（路径 1 段）",
         "url=https://a.example.com/（路径 1 段）",
         {{"domains", 1}, {"urls", 1}}},
        {"file:///Users/alice/x", "file:///（路径 3 段）", "file:///（路径 3 段）", {{"urls", 1}}},
        {"EXAMPLE.CO.UK a.example.co.uk",
         "***.CO.UK ***.example.co.uk",
         "EXAMPLE.CO.UK a.example.co.uk",
         {{"domains", 2}}},
        {"localhost:8080 1.2.3 README.md fe80::0001", "localhost:8080 1.2.3 README.md fe80::1",
         "localhost:8080 1.2.3 README.md fe80::1", json::object()},
    };
    for (const auto& c : cases) {
        const auto [minimal, counts] = run(c.input, false);
        EXPECT_EQ(minimal, c.minimal) << c.input;
        EXPECT_EQ(counts, c.counts) << c.input;
        EXPECT_EQ(run(c.input, true).first, c.detailed) << c.input;
    }
}

TEST_F(RedactorTest, CredentialsInTheirUsualSpellings) {
    struct Case {
        std::string input;
        std::string output;
        std::uint64_t secrets;
    };
    const std::vector<Case> cases = {
        {"token=abcdef123", "token=***", 2},
        {"Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.abc", "Authorization: ***", 1},
        {"Authorization: Bearer", "Authorization: ***", 1},
        {"key sk-abcdef0123456789 used", "key *** used", 1},
        {"API-Key: hunter2 x_api_key=zzz", "API-Key: *** x_api_key=***", 3},
        // A quoted value keeps its quotes; JSON members are credentials too.
        {R"(password="hunter 2")", R"(password="***")", 2},
        {R"({"password": "hunter2", "port": 8388})", R"({"password": "***", "port": 8388})", 1},
        {R"('secret': 'abc')", R"('secret': '***')", 1},
        {"密码=abc123 令牌：abc", "密码=*** 令牌：***", 3},
        // A key is read by its last word, as the log sink reads it, in both passes.
        {"my_password=abc x.token=abc", "my_password=*** x.token=***", 4},
        {"host=example.org", "host=***.example.org", 0},
        {"user@example.com 13812345678", "***@*** ***", 0},
        // The user information is a secret found, then dropped with the rest of the URL.
        {"https://user:pw@example.com/x", "https://***.example.com/（路径 1 段）", 1},
    };
    for (const auto& c : cases) {
        Redactor r = made(false);
        EXPECT_EQ(r.redact_text(c.input), c.output) << c.input;
        EXPECT_EQ(r.counts().secrets, c.secrets) << c.input;
    }
}

// The report redactor and the log sink mask the same secrets the same way: keys named by their last word
// (as key=value and as JSON members), PEM private keys from BEGIN to END as one secret in the usual shapes,
// and structures under a secret key whole.
TEST_F(RedactorTest, ReportsAndTheLogSinkMaskTheSameSecrets) {
    const std::string rsa =
        "MIIEowIBAAKCAQEAu1SU1LfVLPHCozMxH2Mo4lgOEePzNm0tRgeLezV6ffAt0gun\n"
        "VTLw7onLRnrq0/IzW7yWR7QkrmBL7jTKEn5u+qKhbwKfBstIs+bMY2Zkp18gnTxK\n"
        "8aQ0pCw0MQ==\n";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"private_key=hunter2 {\"private_key\": \"hunter2\"}", "private_key=*** {\"private_key\": \"***\"}"},
        {"client_secret=hunter2 {\"client_secret\": \"hunter2\"}",
         "client_secret=*** {\"client_secret\": \"***\"}"},
        {"api_token=hunter2 {\"api_token\":\"hunter2\"}", "api_token=*** {\"api_token\":\"***\"}"},
        {"access_key=hunter2 secret_key=hunter2", "access_key=*** secret_key=***"},
        {"auth_token=hunter2 {\"session_token\": \"hunter2\"}",
         "auth_token=*** {\"session_token\": \"***\"}"},
        {"proxy_password=hunter2 {\"deepseek_api_key\": \"hunter2\"}",
         "proxy_password=*** {\"deepseek_api_key\": \"***\"}"},
        {"OPENAI_API_KEY=hunter2 x-goog-api-key=hunter2", "OPENAI_API_KEY=*** x-goog-api-key=***"},
        {"-----BEGIN RSA PRIVATE KEY-----\n" + rsa + "-----END RSA PRIVATE KEY-----\nnext",
         "-----BEGIN RSA PRIVATE KEY-----\n***\n-----END RSA PRIVATE KEY-----\nnext"},
        // PKCS#8 in short lines, none of which looks secret by itself.
        {"-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYD\nK2VwBCIEIBxU\nPfYXoq3vZxmV\n-----END PRIVATE KEY-----",
         "-----BEGIN PRIVATE KEY-----\n***\n-----END PRIVATE KEY-----"},
        {"-----BEGIN OPENSSH PRIVATE "
         "KEY-----\r\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW"
         "\r\nAAECAwQF\r\n-----END OPENSSH PRIVATE KEY-----",
         "-----BEGIN OPENSSH PRIVATE KEY-----\r\n***\r\n-----END OPENSSH PRIVATE KEY-----"},
        // Inside a JSON string, with escaped line breaks; cut before its END line; its tail without BEGIN.
        {R"({"pem":"-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYD\nK2VwBCIEIBxU\n-----END PRIVATE KEY-----\n"})",
         R"({"pem":"-----BEGIN PRIVATE KEY-----\n***\n-----END PRIVATE KEY-----\n"})"},
        {"-----BEGIN EC PRIVATE KEY-----\nMC4CAQAwBQYD\nK2VwBCIE", "-----BEGIN EC PRIVATE KEY-----\n***"},
        {"K2VwBCIEIBxU\nPfYXoq3vZxmV\n-----END PRIVATE KEY-----\nnext",
         "***\n-----END PRIVATE KEY-----\nnext"},
        {R"({"secret": {"v": "hunter2hunter2"}})", R"({"secret": {***}})"},
        {R"({"api_token": ["hunter2", {"v": "hunter3"}], "n": 1})", R"({"api_token": [***], "n": 1})"},
        {R"(client_secret={"v":"hunter2"} next=1)", R"(client_secret={***} next=1)"},
        // The forms one reader decides for both: words run together or after the secret word, other
        // scripts' keys and prose, options, elements, YAML blocks, encoded keys.
        {"SMTP_PASS=hunter2 PGPASSWORD=hunter2 {\"PassWord\": \"hunter2\"}",
         "SMTP_PASS=*** PGPASSWORD=*** {\"PassWord\": \"***\"}"},
        {"パスワード：hunter2 비밀번호: hunter2 我的密码是hunter2，谢谢",
         "パスワード：*** 비밀번호: *** 我的密码是***，谢谢"},
        {"curl -u bob:hunter2 -H 'x-api-key:hunter2' x", "curl -u bob:*** -H 'x-api-key:***' x"},
        {"<password>hunter2</password>", "<password>***</password>"},
        {"token: |\n  hunter2\n  hunter3\nnext: 1", "token: |\n  ***\nnext: 1"},
        {"GET /x?api%5Fkey=hunter2 the token Bearer hunter2 was refused",
         "GET /x?api%5Fkey=*** the token Bearer *** was refused"},
    };
    for (const auto& [input, masked] : cases) {
        Redactor r = made(true);
        EXPECT_EQ(r.redact_text(input), masked) << "report: " << input;
        EXPECT_GE(r.counts().secrets, 1u) << input;
        EXPECT_EQ(logging::mask_log_line(input), masked) << "log sink: " << input;
    }
    // A key is one secret, counted once.
    Redactor one = made(true);
    (void)one.redact_text(cases[8].first);
    EXPECT_EQ(one.counts().secrets, 1u);
    // What only looks like them stays.
    for (const std::string kept : {"max_tokens=4096 keyword=proxy tokens=3 token_count=2 monkey=1",
                                   "-----BEGIN CERTIFICATE-----\nMIIBszCCAV\n-----END CERTIFICATE-----",
                                   "see -----END PRIVATE KEY----- x"}) {
        Redactor r = made(true);
        EXPECT_EQ(r.redact_text(kept), kept) << kept;
        EXPECT_EQ(logging::mask_log_line(kept), kept) << kept;
    }
}

// A log copied line by line: a private key across its lines is one secret.
TEST_F(RedactorTest, LinesOfALogHideAPrivateKeyAcrossThem) {
    Redactor r = made(false);
    const std::vector<std::string_view> lines = {"start",
                                                 "-----BEGIN PRIVATE KEY-----",
                                                 "MC4CAQAwBQYD",
                                                 "K2VwBCIEIBxU",
                                                 "-----END PRIVATE KEY-----",
                                                 "connect 203.0.113.7",
                                                 ""};
    EXPECT_EQ(r.redact_lines(lines),
              "start\n-----BEGIN PRIVATE KEY-----\n***\n-----END PRIVATE KEY-----\nconnect *.*.*.*\n");
    EXPECT_EQ(r.counts().secrets, 1u);
    EXPECT_EQ(r.counts().public_ips, 1u);
}

// The shared table: the report leaves no secret of it and keeps what each row keeps, and leaves its counts
// and prose.
TEST_F(RedactorTest, TheReportHidesEverySpellingOfTheSharedTable) {
    for (const auto& [text, secret, kept] : logging::test::secret_texts()) {
        Redactor r = made(true);
        const std::string out = r.redact_text(text);
        EXPECT_EQ(out.find(secret), std::string::npos) << text << "\n -> " << out;
        EXPECT_NE(out.find(kept), std::string::npos) << text << "\n -> " << out;
        EXPECT_GE(r.counts().secrets, 1u) << text;
        Redactor lines = made(true);
        EXPECT_EQ(lines.redact_lines({text}).find(secret), std::string::npos) << text;
    }
    for (const auto& [text, kept] : logging::test::kept_texts()) {
        Redactor r = made(true);
        const std::string out = r.redact_text(text);
        EXPECT_NE(out.find(kept), std::string::npos) << text << "\n -> " << out;
    }
}

// The shared table of exact results: the report turns every text into the one text the log sink and the
// core's text make of it too, counting a secret where it masked one and none where it kept the text.
TEST_F(RedactorTest, TheReportMasksEachTextAsTheLogSinkDoes) {
    for (const auto& [text, masked] : logging::test::masked_texts()) {
        Redactor r = made(true);
        EXPECT_EQ(r.redact_text(text), masked) << text;
        if (masked == text)
            EXPECT_EQ(r.counts().secrets, 0u) << text;
        else
            EXPECT_GE(r.counts().secrets, 1u) << text;
        Redactor lines = made(true);
        EXPECT_EQ(lines.redact_lines({text}), masked) << text;
    }
}

// A word of keys chained far past any real one ("a=a=a=...") is read key by key without recursing into
// itself: the report is made, the value behind the first sixteen keys masked.
TEST_F(RedactorTest, KeysChainedInOneWord) {
    std::string chained;
    for (int i = 0; i < 50000; ++i)
        chained += "a=";
    Redactor r = made(false);
    std::string expected;
    for (int i = 0; i < 17; ++i)
        expected += "a=";
    EXPECT_EQ(r.redact_text(chained + "b"), expected + "***");
    EXPECT_EQ(r.redact_text("x=y=z"), "x=y=z");
}

TEST_F(RedactorTest, AddressesWithALeadingOrTrailingDoubleColonAreAddresses) {
    EXPECT_EQ(run("via ::ffff:8.8.8.8, then 2001:db8:: and ::1", false).first,
              "via *:*:*:*:*:*:*:*, then *:*:*:*:*:*:*:* and ::1");
    EXPECT_EQ(run("via ::ffff:8.8.8.8", true).first, "via 0:0:0:*:*:*:*:*");
}

TEST_F(RedactorTest, WhiteSpaceIsKeptAndEmptyTextsStayEmpty) {
    EXPECT_EQ(run("", false), (std::pair<std::string, json>{"", json::object()}));
    EXPECT_EQ(run(" \t\n", false).first, " \t\n");
    EXPECT_EQ(run("a\t 1.2.3.4\u3000b\r\n  c", false).first, "a\t *.*.*.*\u3000b\r\n  c");
}

TEST_F(RedactorTest, AliasesLongestFirstWithTheirOwnNumbers) {
    Redactor r = Redactor(false).with_aliases({" ", "198.51.100.9"}, {"HK", "", "HK Fast"}, {"HK Fast Home"});
    EXPECT_EQ(r.redact_text("HK HK Fast HK Fast Home HKHK 198.51.100.9"),
              "节点 1 节点 3 配置 1 节点 1节点 1 ***");
    EXPECT_EQ(r.counts().node_refs, 5u);
    EXPECT_EQ(r.counts().config_refs, 1u);
    // New lists keep the counters.
    r = std::move(r).with_aliases({}, {}, {});
    EXPECT_EQ(r.redact_text("HK"), "HK");
    EXPECT_EQ(r.counts().node_refs, 5u);
}

TEST_F(RedactorTest, AddressesThenNamesEachOnWhatTheEarlierOnesLeft) {
    // Names that nothing put in can feed: an address takes the name inside it along, each name takes its
    // places left to right.
    Redactor plain = Redactor(false).with_aliases({"abc.example.net"}, {"aa", "bc.ex"}, {});
    EXPECT_EQ(plain.redact_text("abc.example.net bc.ex aaa abc.example.net"), "*** 节点 2 节点 1a ***");
    EXPECT_EQ(plain.counts().node_refs, 4u);
    // A name that a put-in alias ends like: the later, shorter name replaces inside the alias too.
    Redactor feeding = Redactor(false).with_aliases({}, {"HK", "1"}, {});
    EXPECT_EQ(feeding.redact_text("HK 1"), "节点 节点 2 节点 2");
}

// A Base64 value that ends in padding is masked whole, not split at its first "=" into a key and a value:
// a pre-shared key, a legacy share link (method:password@host:port in Base64), in quotes or before
// punctuation. A key and its value still split.
TEST_F(RedactorTest, PaddedBase64IsMaskedWhole) {
    const std::string link = "ss://YWVzLTI1Ni1nY206aHVudGVyMnBhc3NAMjAzLjAuMTEzLjk6ODM4OA==";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"psk k3Jd9sLq0Wm2Xn5Rt8Yv1A==", "psk ***"},
        {"psk k3Jd9sLq0Wm2Xn5Rt8Yv1A= end", "psk *** end"},
        {"link " + link, "link ss://***/"},
        {"link " + link + "#Tokyo", "link ss://***/"},
        {R"(key "k3Jd9sLq0Wm2Xn5Rt8Yv1A==", next)", R"(key "***", next)"},
        {"(k3Jd9sLq0Wm2Xn5Rt8Yv1A==)", "(***)"},
        {"psk=k3Jd9sLq0Wm2Xn5Rt8Yv1A==", "psk=***"},
        {"retries=3", "retries=3"},
    };
    for (const auto& [input, masked] : cases) {
        const auto [out, counts] = run(input, false);
        EXPECT_EQ(out, masked) << input;
        EXPECT_EQ(out.find("aHVudGVy"), std::string::npos) << input;
    }
}

// A node's stored password is masked wherever it stands, whole, before its address or a name inside it;
// one too short to be looked for is left (it would mask ordinary text everywhere).
TEST_F(RedactorTest, StoredPasswordsAreMaskedByExactMatch) {
    Redactor r = Redactor(false).with_aliases({"203.0.113.50"}, {"HK"}, {},
                                              {"s3cret_pw_42", "abc", "pw@203.0.113.50/HK"});
    EXPECT_EQ(r.redact_text("ss-local -k s3cret_pw_42 -s 203.0.113.50 via HK: abc x:s3cret_pw_42@h "
                            "pw@203.0.113.50/HK"),
              "ss-local -k *** -s *** via 节点 1: abc x:***@h ***");
    EXPECT_EQ(r.counts().secrets, 3u);
    EXPECT_EQ(r.counts().node_refs, 2u);
}

TEST_F(RedactorTest, HomeFoldersFoldOnlyAtAWordStart) {
    EXPECT_EQ(run(R"(open "/home/bob/x" x/Users/carol/y (/Users/dave/z /Users/ /Users)", false).first,
              R"(open "~/x" x/Users/carol/y (/Users/dave/z /Users/ /Users)");
    EXPECT_EQ(run(R"(C:\Users\bob\AppData)", false).first, R"(~\AppData)");
}

TEST(RedactorParts, ClassifiersAndCounts) {
    EXPECT_TRUE(is_credential_key("Access-Token"));
    EXPECT_TRUE(is_credential_key("x_api_key"));
    EXPECT_FALSE(is_credential_key(""));
    EXPECT_TRUE(is_credential_key("tokens"));  // whose counts stay (the shared table's kept texts)
    EXPECT_TRUE(is_domain("a-b.example.org"));
    EXPECT_FALSE(is_domain("sing-box.log"));
    EXPECT_FALSE(is_domain("a..b"));
    EXPECT_FALSE(is_domain("a.b1"));
    EXPECT_EQ(registrable_domain("a.example.co.uk"), "example.co.uk");
    EXPECT_EQ(registrable_domain("localhost"), std::nullopt);
    EXPECT_EQ(parse_ip("01.2.3.4"), std::nullopt);
    EXPECT_EQ(parse_ip("[::1]"), std::nullopt);
    EXPECT_EQ(ip_text(*parse_ip("2001:0db8::0001")), "2001:db8::1");
    EXPECT_EQ(
        counts_json(RedactionCounts{1, 2, 3, 4, 5, 6, 7}, "loose").dump(),
        R"({"config_refs":6,"domains":1,"mode":"minimal","node_refs":5,"paths":3,"public_ips":2,"secrets":7,"urls":4})");
    EXPECT_EQ(word_end("abc) d", 0), 3u);
    EXPECT_EQ(word_end("\"x", 0), std::nullopt);
}

}  // namespace
}  // namespace tolm::reports
