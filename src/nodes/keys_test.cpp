/*
 * Checks the digests against a fixed id and against hashes of hand-joined fields, then runs the
 * manual check over a table of inputs that each break one rule, plus inputs that must pass.
 */
#include "src/nodes/keys.hpp"

#include <gtest/gtest.h>

#include "base/hash.hpp"

namespace tolm::nodes {
namespace {

TEST(NodeKeys, DigestsOverSeparatedFields) {
    // A literal id, so a change of prefix, separator, field order or length shows up here.
    EXPECT_EQ(node_id("url", "abc"), "nod_e93e9ae4d0187984");
    // The literals are split because a hex escape takes in every hex digit after it: "\x1F"
    // directly before "443" or "aes" would read on into them.
    EXPECT_EQ(source_key("n", "h", 443, "aes-256-gcm"), base::sha256_hex("n\x1Fh\x1F"
                                                                         "443\x1F"
                                                                         "aes-256-gcm"));
    EXPECT_EQ(url_source_key("h", 80, "m"), base::sha256_hex("h\x1F"
                                                             "80\x1Fm"));
    // A renamed node keeps its URL key but not its text key.
    EXPECT_NE(source_key("a", "h", 1, "m"), source_key("b", "h", 1, "m"));
    // Same server under two sources: two ids.
    const auto key = url_source_key("h", 1, "m");
    EXPECT_NE(node_id("url", key), node_id("manual", key));
    // The separator keeps field boundaries apart.
    EXPECT_NE(source_key("ab", "c", 1, "m"), source_key("a", "bc", 1, "m"));
}

// An empty error means the input must pass.
struct ManualCase {
    std::string name, server;
    std::uint16_t port;
    std::string password, method;
    std::optional<ImportError> error;
};

TEST(NodeKeys, ManualCheck) {
    using K = ImportErrorKind;
    std::string name64;
    for (int i = 0; i < 64; ++i)
        name64 += "名";
    // Checks run in order and the first failure is returned. So the row with a 254-byte server
    // also shows that a 64-character name passes, since the name is checked earlier.
    const std::vector<ManualCase> cases = {
        {"   ", "h", 1, "p", "aes-128-gcm", ImportError{K::NotNodeText, "节点名不能为空"}},
        {name64 + "x", "h", 1, "p", "aes-128-gcm", ImportError{K::NotNodeText, "节点名最多 64 个字符"}},
        {name64, std::string(254, 'a'), 1, "p", "aes-128-gcm",
         ImportError{K::NotNodeText, "服务器地址不合法"}},
        {"n", "https://h", 1, "p", "aes-128-gcm",
         ImportError{K::NotNodeText, "服务器地址只填主机名或 IP，不要带协议"}},
        {"n", "h/path", 1, "p", "aes-128-gcm",
         ImportError{K::NotNodeText, "服务器地址只填主机名或 IP，不要带协议"}},
        {"n", "h", 0, "p", "aes-128-gcm", ImportError{K::NotNodeText, "端口必须在 1-65535 之间"}},
        {"n", "h", 1, " \t", "aes-128-gcm", ImportError{K::NotNodeText, "密码不能为空"}},
        {"n", "h", 1, std::string(257, 'p'), "aes-128-gcm",
         ImportError{K::NotNodeText, "密码最多 256 个字符"}},
        {"n", "h", 1, "p", " RC4-MD5 ", ImportError{K::NotSubscription, "不支持的加密方式：rc4-md5"}},
        // Key length of the 2022 ciphers is left to the method and password check.
        {"n", "h", 1, "short", "2022-blake3-aes-256-gcm", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = validate_manual(c.name, c.server, c.port, c.password, c.method);
        if (c.error) {
            // ASSERT rather than EXPECT: the next line reads the error, which needs a failed
            // result.
            ASSERT_FALSE(r.ok()) << c.name << " " << c.server;
            EXPECT_EQ(r.error(), *c.error);
        } else {
            EXPECT_TRUE(r.ok()) << r.error().message;
        }
    }
    // The password sits on the limit with its spaces counted: 2 + 252 + 2 = 256.
    auto ok = validate_manual(" " + name64 + " ", " ::1 ", 8388, "  " + std::string(252, 'p') + "  ",
                              " AES-256-GCM ");
    ASSERT_TRUE(ok.ok()) << ok.error().message;
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(*ok, (ParsedNode{name64, "::1", 8388, "aes-256-gcm", "  " + std::string(252, 'p') + "  "}));
}

}  // namespace
}  // namespace tolm::nodes
