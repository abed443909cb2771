#include "src/logging/redact.hpp"

#include <gtest/gtest.h>

#include "src/logging/secret_texts_test_support.hpp"

namespace tolm::logging {
namespace {

TEST(MaskSecretLike, Runs) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain words stay", "plain words stay"},
        {"averyveryverylongwordinlowercase", "averyveryverylongwordinlowercase"},
        {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOP"},                 // one class only
        {"abc123def456ghi", "abc123def456ghi"},                   // 15 characters
        {"abc123def456ghij", "***"},                              // 16, two classes
        {"id 123e4567-e89b-12d3-a456-426614174000.", "id ***."},  // a UUID is one run
        {"key=sk-", "key=sk-"},  // "=" joins the run, which then does not begin with "sk-"
        {"key: sk-", "key: ***"},
        {"sk-abc and ask-me", "*** and ask-me"},
        {"hash d41d8cd98f00b204e9800998ecf8427e!", "hash ***!"},
        {"Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.abcDEF123456xyzUVW", "Bearer ***.eyJzdWIiOiIxIn0.***"},
        {"中文sk-x中文", "中文***中文"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(mask_secret_like(in), out) << in;
    }
}

TEST(MaskSecretLike, UrlUserInfo) {
    const std::pair<std::string, std::string> cases[] = {
        {"proxy socks5://user:pw@proxy:1080/x", "proxy socks5://***@proxy:1080/x"},
        // The slashes join the long mixed-case run, which goes whole; no "://" is left.
        {"socks5://AbcdefghijklmnopQ@proxy", "socks5:***@proxy"},
        {"http://host/path", "http://host/path"},
        {"ss://a@b@host:1/x", "ss://***@host:1/x"},
        // Every URL is examined, not only the first.
        {"see http://host/a and ftp://u:p@h2/x", "see http://host/a and ftp://***@h2/x"},
        {"a://u:p@h1/x b://v:q@h2/y", "a://***@h1/x b://***@h2/y"},
        // With no "/" after the first "://", the last "@" anywhere later ends the user information.
        {"a://u:p@h1 then mail me@host", "a://***@host"},
        {"a://u:p@h1 and b://v:q@h2", "a://***@h1 and b://***@h2"},
        {"trailing ://", "trailing ://"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(mask_secret_like(in), out) << in;
    }
}

// Proxy-core text: the credential fields of its configuration go, whatever they look like, and so does what
// mask_secret_like catches.
TEST(MaskCoreText, CredentialFieldsThenSecretLikeRuns) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"type":"shadowsocks","password":"pw 1","server_port":8388})",
         R"({"type":"shadowsocks","password":"***","server_port":8388})"},
        {R"("uuid": "0b0e4f4c-1a2b-4c3d-8e9f-001122334455", "flow": "x")", R"("uuid": "***", "flow": "x")"},
        {"reality public_key=abc private_key=\"k\" short_id=01",
         "reality public_key=*** private_key=\"***\" short_id=01"},
        {"dial ss://aes-128-gcm:pw@127.0.0.1:8388 failed", "dial ss://***@127.0.0.1:8388 failed"},
        // The method alone would pass for a secret run; the credentials still go whole.
        {"ss://chacha20-ietf-poly1305:hunter2@h:1", "ss://***@h:1"},
        {"token abc123def456ghij left", "token *** left"},
        {"bind: address already in use", "bind: address already in use"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(mask_core_text(in), out) << in;
    }
}

// The log sink's filter, with the exact output: what must come out unchanged, then what must be masked.
TEST(MaskLogLine, MasksByMeaning) {
    const std::pair<std::string, std::string> unchanged[] = {
        {"id=sub_0123456789abcdef", ""},
        {"path=/home/u/.tolm/config/profile-cfg_0123456789abcdef.json", ""},
        {"job core-00c0ffee12345678 stage=verify progress=40", ""},
        {"active_config path=/home/u/.tolm/configs/profile-cfg_00c0ffee12345678.json mode=0600", ""},
        {"node=Japan_Tokyo_Premium_01 name=\"香港 HK-02\" port=8388 latency=123ms", ""},
        {"session 123e4567-e89b-12d3-a456-426614174000 done", ""},
        {"max_tokens=4096 input_tokens: 12 token_count=3 keyword=proxy", ""},
        {"GET https://example.com/api/v1/items?page=2 -> 200", ""},
        {"https://example.com/@user/profile", ""},
        {"sing-box 异常退出（process exited with signal: 9 (SIGKILL)），第 2 次重启", ""},
        {"bytes 1234567890123456789 at 2026-01-10T14:03:27Z", ""},
        {"failed to read key: no such file", ""},
        {"mysql -u root -p shop && docker run -u 1000:1000 img", ""},
        {"git clone git@github.com:org/repo.git", ""},
        {"密码错误，请重试 パスワードが間違っています", ""},
    };
    for (const auto& [in, ignored] : unchanged)
        EXPECT_EQ(mask_log_line(in), in) << in;

    const std::pair<std::string, std::string> masked[] = {
        {R"({"password":"hunter2"})", R"({"password":"***"})"},
        {R"(body {"name":"n","api_key":"abcd","n":1})", R"(body {"name":"n","api_key":"***","n":1})"},
        {R"(raw "{\"token\":\"t0k\",\"id\":\"x\"}")", R"(raw "{\"token\":\"***\",\"id\":\"x\"}")"},
        {"login password=pw123 user=alice", "login password=*** user=alice"},
        {"passwd='a b c' secret=s3 clientSecret=abc refresh_token=r",
         "passwd='***' secret=*** clientSecret=*** refresh_token=***"},
        {"header authorization: bearer abc.def-ghi", "header authorization: bearer ***"},
        {"Authorization: Basic dXNlcjpwYXNz", "Authorization: Basic ***"},
        {"Cookie: sid=abc; theme=dark", "Cookie: ***"},
        {"X-Api-Key: k1", "X-Api-Key: ***"},
        {"sent Bearer eyJhbGciOiJIUzI1NiJ9.e30.sig to api", "sent Bearer *** to api"},
        {"ss://aes-256-gcm:pa/ss@host:8388#Tokyo", "ss://***@host:8388#Tokyo"},
        {"import ss://YWVzLTI1Ni1nY206cGFzcw==@1.2.3.4:8388#JP and socks5://u:p@proxy:1080/x",
         "import ss://***@1.2.3.4:8388#JP and socks5://***@proxy:1080/x"},
        {"fetch https://user:pw@example.com/sub?x=1", "fetch https://***@example.com/sub?x=1"},
        {"url=https://example.com/sub?token=Zx8Kq2Lm&id=sub_0123456789abcdef",
         "url=https://example.com/sub?token=***&id=sub_0123456789abcdef"},
        {"key sk-live-abc and sk-proj-xyz", "key *** and ***"},
        {"leaked Zx8Kq2Lm9Pw4Rt7Yv3Nb here", "leaked *** here"},
        {"digest d41d8cd98f00b204e9800998ecf8427e", "digest ***"},
        {"vmess://eyJhZGQiOiIxLjIuMy40IiwicHMiOiJKUCJ9", "vmess:***"},
        {"path=/tmp/YWVzLTI1NiOnY2/tOnBhc3M=", "path=***"},
        // A YAML block goes whole; prose in other scripts keeps what follows the value.
        {"token: |\n  abc\n  def\nnext: 1", "token: |\n  ***\nnext: 1"},
        {"我的密码是pw123，谢谢", "我的密码是***，谢谢"},
        {"パスワードは pw123 です", "パスワードは *** です"},
        {"请用密码「pw 123」登录", "请用密码「***」登录"},
        // A user's password after "-u" or before "@host", the user staying readable; a URL there is a URL.
        {"curl -u bob:pw https://a.example.com", "curl -u bob:*** https://a.example.com"},
        {"redis-cli -u redis://default:pw@h:6379", "redis-cli -u redis://***@h:6379"},
        {"proxy bob:pw@203.0.113.5:1080 up", "proxy bob:***@203.0.113.5:1080 up"},
        {"mysql -uroot -ppw shop", "mysql -uroot -p*** shop"},
        {"<password>pw</password>", "<password>***</password>"},
        {"x-api-key:abc", "x-api-key:***"},
        // Decoded to be read, masked as written.
        {"GET /cb?access_token%3Dabc&x=1", "GET /cb?access_token%3D***&x=1"},
        {"add https://s.example.com/i?url=ss%3A%2F%2Fm%3Apw%40198.51.100.7%3A8388%23jp",
         "add https://s.example.com/i?url=ss%3A%2F%2F***%40198.51.100.7%3A8388%23jp"},
        {R"({"url":"https:\/\/bob:pw@git.example.com\/r"})", R"({"url":"https:\/\/***@git.example.com\/r"})"},
        {"slack xoxb-123456789012-abcdefghijklmnopqrstuvwx", "slack ***"},
    };
    for (const auto& [in, out] : masked)
        EXPECT_EQ(mask_log_line(in), out) << in;
}

// The shared table: the log sink and the core's text leave no secret of it and keep what each row keeps, and
// leave its counts and prose (the core's text, which carries no usage records, ends by masking whatever looks
// secret, "input_tokens=183000" among it: it keeps what mask_secret_like keeps).
TEST(SecretRules, TheLogSinkAndTheCoreTextHideEverySpelling) {
    for (const auto& [text, secret, kept] : test::secret_texts()) {
        for (const auto& [masker, out] :
             {std::pair{"log sink", mask_log_line(text)}, std::pair{"core text", mask_core_text(text)}}) {
            EXPECT_EQ(out.find(secret), std::string::npos) << masker << ": " << text << "\n -> " << out;
            EXPECT_NE(out.find(kept), std::string::npos) << masker << ": " << text << "\n -> " << out;
        }
    }
    for (const auto& [text, kept] : test::kept_texts()) {
        const std::string out = mask_log_line(text);
        EXPECT_NE(out.find(kept), std::string::npos) << "log sink: " << text << "\n -> " << out;
        if (mask_secret_like(text).find(kept) == std::string::npos)
            continue;
        const std::string core = mask_core_text(text);
        EXPECT_NE(core.find(kept), std::string::npos) << "core text: " << text << "\n -> " << core;
    }
}

// The shared table of exact results: the log sink and the core's text each turn every text into the one text
// the report makes of it too.
TEST(SecretRules, TheLogSinkAndTheCoreTextMaskEachTextAsTheReportDoes) {
    for (const auto& [text, masked] : test::masked_texts()) {
        EXPECT_EQ(mask_log_line(text), masked) << "log sink: " << text;
        EXPECT_EQ(mask_core_text(text), masked) << "core text: " << text;
    }
}

// A key is read as words: camel humps and scripts split it, case does not count, qualifiers and numbers after
// the secret word are set aside, and only long secret words may end a longer word.
TEST(SecretRules, KeysAreReadAsWords) {
    const std::string long_prefix(200, 'a');
    const std::pair<std::string, bool> cases[] = {
        {"password", true},
        {"PassWord", true},
        {"passWORD", true},
        {"dbPassword", true},
        {"PGPASSWORD", true},
        {"DB_PASS", true},
        {"x-api-key", true},
        {"OPENAI_API_KEY", true},
        {"accessToken", true},
        {"refreshtoken", true},
        {"api_key_2", true},
        {"password2", true},
        {"SECRET_KEY_BASE", true},
        {"token_value", true},
        {"Set-Cookie", true},
        {"APIキー", true},
        {"API密钥", true},
        {"节点密码", true},
        {"访问令牌", true},
        {"パスワード", true},
        {"비밀번호", true},
        {long_prefix + "_token", true},
        {"api keys", true},
        {"", false},
        {"monkey", false},
        {"hotkey", false},
        {"keyword", false},
        {"token_count", false},
        {"token_type", false},
        {"bypass", false},
        {"passport", false},
        {"author", false},
        {"oauth", false},
        {"secret_key_file", false},
        {"ホットキー", false},
        {"密码错误", false},
        {long_prefix + "key", false},
        {"value", false},
    };
    for (const auto& [key, secret] : cases)
        EXPECT_EQ(is_secret_key(key), secret) << key;
    EXPECT_TRUE(keeps_secret_value("max_tokens", "4096"));
    EXPECT_TRUE(keeps_secret_value("inputTokens", "{\"in\": 3}"));
    EXPECT_FALSE(keeps_secret_value("token", "4096"));
    EXPECT_TRUE(is_query_secret_key("sig"));
    EXPECT_FALSE(is_secret_key("sig"));
}

// A key found inside a value already masked only lengthens that mask: a key repeated however often is one
// mask, and a structure behind an inner key is masked to its end.
TEST(SecretRules, AKeyInsideAMaskedValueOnlyLengthensIt) {
    std::string keys;
    std::string chinese_keys;
    for (int i = 0; i < 4096; ++i) {
        keys += "key=";
        chinese_keys += "密码：";
    }
    struct Case {
        std::string in;
        std::string out;
        std::size_t spans;
    };
    const Case cases[] = {
        {"token=token=token=abc next", "token=*** next", 1},
        {"密码：密码：x，好", "密码：***，好", 1},
        {"token: X-Api-Key: s", "token: *** ***", 2},
        {R"(token=password={"a":"b c"} next)", "token=***} next", 1},
        {keys + "abc next", "key=*** next", 1},
        {chinese_keys + "x，好", "密码：***，好", 1},
    };
    for (const auto& [in, out, spans] : cases) {
        EXPECT_EQ(mask_log_line(in), out) << in.substr(0, 40);
        EXPECT_EQ(find_secret_spans(in).size(), spans) << in.substr(0, 40);
    }
}

// BEGIN lines without their keys, and END lines without theirs, each find their partner once: the one key
// after them is masked as one secret, whatever stands before it.
TEST(MaskPrivateKeys, ManyMarkersWithoutPartners) {
    std::string begins;
    for (int i = 0; i < 2000; ++i)
        begins += "-----BEGIN PRIVATE KEY-----\n";
    std::string text =
        begins + "MC4CAQAw\nK2VwBCIE\n-----END PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----";
    EXPECT_EQ(mask_private_keys(text), 2u);
    EXPECT_EQ(text, begins + "***\n-----END PRIVATE KEY-----\n***\n-----END PRIVATE KEY-----");
    EXPECT_EQ(mask_log_line(begins + "MC4CAQAw\n-----END PRIVATE KEY-----"),
              begins + "***\n-----END PRIVATE KEY-----");
}

TEST(TruncateForLog, CutsAtFortyCharactersPastFortyEight) {
    const std::string s48(48, 'a');
    EXPECT_EQ(truncate_for_log(s48), s48);
    EXPECT_EQ(truncate_for_log(std::string(49, 'a')), std::string(40, 'a') + "…（共 49 字）");
    // Characters, not bytes: 49 Chinese characters are cut after 40 whole ones.
    std::string zh;
    for (int i = 0; i < 49; ++i)
        zh += "字";
    std::string zh40;
    for (int i = 0; i < 40; ++i)
        zh40 += "字";
    EXPECT_EQ(truncate_for_log(zh), zh40 + "…（共 49 字）");
    // The count is of the masked text.
    EXPECT_EQ(truncate_for_log("token sk-" + std::string(60, 'x')), "token ***");
}

TEST(RedactJson, KeysAndDepth) {
    const nlohmann::json in = {
        {"api_key", "abc"},
        {"Authorization", "Bearer x"},
        {"refresh_token", {{"nested", 1}}},
        {"keyword", "k"},
        {"max_tokens", 1024},
        {"user_message", "hello"},
        {"text", ""},
        {"content", {"not", "a", "string"}},
        {"context", "sk-live and a long enough tail to be cut somewhere past forty-eight"},
        {"messages", {{{"role", "user"}, {"content", "你好"}}}},
        {"count", 3},
        {"flag", true},
        {"nothing", nullptr},
    };
    const nlohmann::json out = redact_json_at(in, 0);
    EXPECT_EQ(out["api_key"], "***");
    EXPECT_EQ(out["Authorization"], "***");
    EXPECT_EQ(out["refresh_token"], "***");
    EXPECT_EQ(out["keyword"], "***");
    EXPECT_EQ(out["max_tokens"], "***");
    EXPECT_EQ(out["user_message"], "「共 5 字」");
    EXPECT_EQ(out["text"], "「共 0 字」");
    EXPECT_EQ(out["content"], nlohmann::json({"not", "a", "string"}));
    EXPECT_EQ(out["context"], "*** and a long enough tail to be cut som…（共 63 字）");
    EXPECT_EQ(out["messages"][0]["content"], "「共 2 字」");
    EXPECT_EQ(out["messages"][0]["role"], "user");
    EXPECT_EQ(out["count"], 3);
    EXPECT_EQ(out["flag"], true);
    EXPECT_TRUE(out["nothing"].is_null());
    EXPECT_EQ(in["api_key"], "abc");  // the input is left alone

    // Eight objects nested: seven levels stay, the value at depth 7 becomes "…".
    nlohmann::json deep = "leaf";
    for (int i = 0; i < 8; ++i)
        deep = nlohmann::json{{"n", deep}};
    nlohmann::json got = redact_json_at(deep, 0);
    for (int i = 0; i < 7; ++i) {
        ASSERT_TRUE(got.is_object()) << i;
        got = got["n"];
    }
    EXPECT_EQ(got, "…");
    EXPECT_EQ(redact_json_at(nlohmann::json::array({1, "x"}), 7), "…");
}

}  // namespace
}  // namespace tolm::logging
