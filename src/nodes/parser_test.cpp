/*
 * Checks the parser through three entrances: single ss links, whole subscription texts, and the
 * small helpers that decode, name and validate. Most tests walk a table of inputs with the exact
 * value expected, so user-facing messages are pinned along with the parsed fields. A single link
 * gives either a node or a skipped entry, while a whole text gives ordered lists of both, or one
 * error when it has no usable node. For YAML scalars the expected readings are also held against
 * yaml-cpp, and in one test against PyYAML run in a python3 child process.
 */
#include "src/nodes/parser.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"

namespace tolm::nodes {
namespace {

using R = SkipReason;

// The pointer refers into the variant, so the result must stay in a local while it is used. It is
// null when the variant holds a skipped entry, which is how the tests tell the two outcomes apart.
const ParsedNode* node_of(const std::variant<ParsedNode, SkippedNode>& r) {
    return std::get_if<ParsedNode>(&r);
}
// Counterpart of node_of with the same lifetime rule: null when the link was parsed into a node.
const SkippedNode* skip_of(const std::variant<ParsedNode, SkippedNode>& r) {
    return std::get_if<SkippedNode>(&r);
}

// Defaults to the standard alphabet with padding. Cases pass url and pad to cover the other
// spelling, which the parser has to take as well.
std::string b64(std::string_view s, bool url = false, bool pad = true) {
    return base::base64::encode(s, url ? base::base64::Alphabet::UrlSafe : base::base64::Alphabet::Standard,
                                pad);
}

// The expected node is listed as name, server, port, method, password. Comparing whole nodes means
// a change in one field cannot slip past a case that is about another.
struct LinkNodeCase {
    std::string line;
    ParsedNode want;
};

// Each link must give exactly the node beside it. Where a link has no usable fragment the name
// falls back to host:port, so "@b@h:2" is named "h:2", and an IPv6 host loses its brackets in both
// the server and the name.
TEST(ParseSsUri, ReadsBothFormsAndKeepsCredentialsExact) {
    // The 2022 methods take a base64 key whose decoded length must fit the method, here 16 bytes
    // for aes-128. The node keeps the key in its base64 form and not the decoded bytes.
    const std::string key16 = b64(std::string(16, 'k'));
    // Edge cases held by this table: a port may carry a plus sign or leading zeros, so "+80" is 80
    // and "0000000000000000443" is 443; an empty "plugin=" does not count as a plugin; a name of
    // 70 letters is cut to 64.
    const std::vector<LinkNodeCase> cases = {
        {"ss://" + b64("aes-256-gcm:pa ss", true, false) + "@1.2.3.4:8388#Home",
         {"Home", "1.2.3.4", 8388, "aes-256-gcm", "pa ss"}},
        // "=" padding percent-encoded: percent-decoding comes before base64.
        {"ss://YWVzLTI1Ni1nY206cHc%3D@h.example:443#n", {"n", "h.example", 443, "aes-256-gcm", "pw"}},
        // Plain user information: method lower-cased, password untouched.
        {"ss://AES-128-GCM:p%40ss%3Aw%23rd%25@h:1#x", {"x", "h", 1, "aes-128-gcm", "p@ss:w#rd%"}},
        // The last "@" splits, so an unencoded "@" in the password survives.
        {"ss://aes-128-gcm:a@b@h:2", {"h:2", "h", 2, "aes-128-gcm", "a@b"}},
        // Older form: everything base64, fragment outside.
        {"ss://" + b64("chacha20-ietf-poly1305:p@ss@10.0.0.1:8000") + "#Old",
         {"Old", "10.0.0.1", 8000, "chacha20-ietf-poly1305", "p@ss"}},
        // Nothing of the older form is percent-encoded: a "%41" in its password stays as written.
        {"ss://" + b64("aes-128-gcm:pa%41ss@h:3"), {"h:3", "h", 3, "aes-128-gcm", "pa%41ss"}},
        {"ss://aes-128-gcm:pw@[2001:db8::1]:443",
         {"2001:db8::1:443", "2001:db8::1", 443, "aes-128-gcm", "pw"}},
        {"ss://aes-128-gcm:pw@h:+80/?plugin=#", {"h:80", "h", 80, "aes-128-gcm", "pw"}},
        {"ss://aes-128-gcm:pw@h:0000000000000000443", {"h:443", "h", 443, "aes-128-gcm", "pw"}},
        {"ss://aes-128-gcm:pw@h:80#" + std::string(70, 'a'),
         {std::string(64, 'a'), "h", 80, "aes-128-gcm", "pw"}},
        {"ss://aes-128-gcm:pw@h:80#%E8%8A%82%E7%82%B9", {"节点", "h", 80, "aes-128-gcm", "pw"}},
        {"ss://2022-blake3-aes-128-gcm:" + key16 + "@h:9", {"h:9", "h", 9, "2022-blake3-aes-128-gcm", key16}},
    };
    for (const auto& c : cases) {
        auto r = parse_ss_uri(c.line);
        const auto* n = node_of(r);
        // The text after the assertion is evaluated only on failure. At that point the variant
        // holds a skipped entry, so dereferencing skip_of is valid.
        ASSERT_NE(n, nullptr) << c.line << " -> " << skip_of(r)->message;
        EXPECT_EQ(*n, c.want) << c.line;
    }
}

// The expected entry is listed as message, name, reason, with no name given as nullopt.
struct LinkSkipCase {
    std::string line;
    SkippedNode want;
};

// The order of the parser's checks shows in these cases: a link with several defects reports the
// one found first. Cases without a fragment expect no name, because a skipped entry does not take
// the host:port fallback that a parsed node gets.
TEST(ParseSsUri, SkipsWithReasonAndMessage) {
    // Valid base64, but it decodes to 32 bytes where aes-128 wants 16. That case therefore fails
    // on key length and not on decoding.
    const std::string key32 = b64(std::string(32, 'k'));
    const std::vector<LinkSkipCase> cases = {
        {"SS://aes-128-gcm:pw@h:1", {"不是 ss:// 链接", std::nullopt, R::UnsupportedScheme}},
        {"vmess://abc", {"不是 ss:// 链接", std::nullopt, R::UnsupportedScheme}},
        // The plugin check comes before the user information is read.
        {"ss://!!!@h:1?PLUGIN=obfs-local",
         {"暂不支持带 plugin 的 Shadowsocks 节点", std::nullopt, R::Malformed}},
        {"ss://not*base64", {"ss 链接不是合法的 base64", std::nullopt, R::Malformed}},
        {"ss://" + b64("\xff\xfe"), {"ss 链接解码后不是 UTF-8", std::nullopt, R::Malformed}},
        {"ss://" + b64("aes-128-gcm:pw"), {"ss 链接缺少服务器地址", std::nullopt, R::Malformed}},
        {"ss://***@h:1", {"凭据不是合法的 base64", std::nullopt, R::Malformed}},
        {"ss://" + b64("\xff") + "@h:1", {"凭据不是 UTF-8", std::nullopt, R::Malformed}},
        {"ss://" + b64("nocolon") + "@h:1", {"缺少 method:password", std::nullopt, R::Malformed}},
        {"ss://aes-128-gcm:@h:1", {"缺少密码", std::nullopt, R::Malformed}},
        // Blank passwords are refused like in the configuration forms: the builder would refuse them later.
        {"ss://aes-128-gcm:%20%20@h:1", {"缺少密码", std::nullopt, R::Malformed}},
        {"ss://rc4-md5:pw@h:1#Name", {"不支持的加密方式：rc4-md5", "Name", R::UnsupportedMethod}},
        {"ss://2022-blake3-aes-128-gcm:" + key32 + "@h:1#K",
         {"2022-blake3-aes-128-gcm 的密码必须是 16 字节的 base64 密钥", "K", R::UnsupportedMethod}},
        {"ss://aes-128-gcm:pw@[::1]443", {"缺少端口", std::nullopt, R::Malformed}},
        {"ss://aes-128-gcm:pw@[::1:443", {"IPv6 地址缺少右括号", std::nullopt, R::Malformed}},
        {"ss://aes-128-gcm:pw@h", {"缺少端口", std::nullopt, R::Malformed}},
        {"ss://aes-128-gcm:pw@:80", {"缺少服务器地址", std::nullopt, R::Malformed}},
        {"ss://aes-128-gcm:pw@h:0", {"端口必须在 1-65535 之间", std::nullopt, R::Malformed}},
        {"ss://aes-128-gcm:pw@h:65536", {"端口不是 1-65535 之间的数字", std::nullopt, R::Malformed}},
        {"ss://aes-128-gcm:pw@h: 80", {"端口不是 1-65535 之间的数字", std::nullopt, R::Malformed}},
        // A host the configuration builder would refuse is skipped here instead of breaking a connect.
        {"ss://aes-128-gcm:pw@a%20b\\c:80", {"服务器地址不合法", std::nullopt, R::Malformed}},
        {"ss://aes-128-gcm:pw@bad\\host:80", {"服务器地址不合法", std::nullopt, R::Malformed}},
    };
    for (const auto& c : cases) {
        auto r = parse_ss_uri(c.line);
        const auto* s = skip_of(r);
        ASSERT_NE(s, nullptr) << c.line;
        EXPECT_EQ(*s, c.want) << c.line;
    }
}

// Covers texts that yield no node at all. NotSubscription is the kind for a text recognised as a
// Clash or sing-box configuration, NotNodeText the kind for the rest.
TEST(ParseSubscription, WholeTextFailures) {
    // Repeated byte-order marks and the ideographic space U+3000 count as blank. Once a text is
    // taken for a configuration its links are not tried, so the valid link under "proxies: []"
    // does not rescue it. A "direct" outbound is passed over without a skip, which leaves that
    // failure with no single reason to name.
    const std::vector<std::pair<std::string, ImportError>> cases = {
        {"\xEF\xBB\xBF\xEF\xBB\xBF \n\t\u3000", {ImportErrorKind::NotNodeText, "链接内容为空"}},
        {"hello world",
         {ImportErrorKind::NotNodeText, "内容里没有 ss:// 链接，也不是 Clash 或 sing-box 配置"}},
        // Decodes, but to something without "ss://", and the raw text holds none either.
        {b64("just some words"),
         {ImportErrorKind::NotNodeText, "内容里没有 ss:// 链接，也不是 Clash 或 sing-box 配置"}},
        {"ss://broken\nvmess://x", {ImportErrorKind::NotNodeText, "链接里没有可用的 Shadowsocks 节点"}},
        {"proxies: []\nss://aes-128-gcm:pw@h:1",
         {ImportErrorKind::NotSubscription, "配置文件里没有可用的 Shadowsocks 节点"}},
        {"proxies:\n  - name: a\n    type: vmess\n    server: h\n",
         {ImportErrorKind::NotSubscription, "配置文件里没有可用的 Shadowsocks 节点：只支持 ss 类型的节点",
          "只支持 ss 类型的节点", "unsupported_scheme"}},
        {R"({"outbounds":[{"type":"direct","tag":"d"}]})",
         {ImportErrorKind::NotSubscription, "配置文件里没有可用的 Shadowsocks 节点"}},
    };
    // The whole error is compared: kind, message, and the optional detail and word that are set
    // when one reason covers the skipped entries.
    for (const auto& [text, want] : cases) {
        auto r = parse_subscription(text);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error(), want) << text;
    }
    // The tables compare enum values, so the strings these values turn into are pinned separately
    // here.
    EXPECT_EQ((ImportError{ImportErrorKind::NotSubscription, ""}.code()), "not_subscription");
    EXPECT_EQ(skip_reason_code(SkipReason::SubscriptionEmpty), "subscription_empty");
}

// A plain list keeps one result per non-blank line, in the order of the text, and a repeated link
// is not merged.
TEST(ParseSubscription, LinkListsKeepOrderAndRepeats) {
    const std::string link = "ss://aes-128-gcm:pw@h:1#A";
    auto r =
        parse_subscription("\xEF\xBB\xBF\xEF\xBB\xBF" + link + "\r\n# comment\r\n\r\nSS://x\n" + link + "\n");
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->nodes.size(), 2u);
    EXPECT_EQ(r->nodes[0], r->nodes[1]);
    ASSERT_EQ(r->skipped.size(), 2u);
    for (const auto& s : r->skipped)
        EXPECT_EQ(s, (SkippedNode{"不是 ss:// 链接", std::nullopt, R::UnsupportedScheme}));

    // A base64 list wrapped at 76 columns decodes because all white space goes first.
    std::string list;
    // Twenty links make the encoded text much longer than one 76-column row, so line breaks really
    // fall inside the base64 data.
    for (int i = 0; i < 20; ++i)
        list += "ss://aes-256-gcm:password" + std::to_string(i) + "@server" + std::to_string(i) +
                ".example:443#n" + std::to_string(i) + "\n";
    std::string encoded = b64(list);
    std::string wrapped;
    for (std::size_t i = 0; i < encoded.size(); i += 76)
        wrapped += encoded.substr(i, 76) + "\r\n";
    auto b = parse_subscription(wrapped);
    ASSERT_TRUE(b.ok());
    ASSERT_EQ(b->nodes.size(), 20u);
    // Checking the last entry shows that the decoded list kept its order and its end: index 19 is
    // the link built with i = 19.
    EXPECT_EQ(b->nodes[19], (ParsedNode{"n19", "server19.example", 443, "aes-256-gcm", "password19"}));
}

// Walks one Clash document through the line-based reader, with two entries that parse and many
// that each break a different rule. One bad entry must not disturb its neighbours, and entries
// after it are still read.
TEST(ParseSubscription, ClashList) {
    // Details that matter in this text: nested keys under "plugin-opts" do not overwrite the
    // entry's own fields; a repeated key takes its last value, so the blank second "plugin" keeps
    // "spaced" usable; and "rules:" ends the list, so the entry named "never" must show up neither
    // as a node nor as a skip.
    const std::string text = R"(port: 7890
proxies: # the nodes
- name: "A \"quoted\" \n"
  type: SS
  server: 1.2.3.4
  port: "+443"
  cipher: AES-256-GCM
  password: 'it''s # not a comment'
  plugin-opts:
    mode: tls
    host: x
  udp: true
-   name: spaced
    type: ss
    server: h # comment
    port: 8388
    cipher: aes-128-gcm
    password: p#w
    plugin: obfs
    plugin: ""
- name: vm
  type: vmess
- { name: flow, type: ss }
- name: noport
  type: ss
  server: h
  port: 0
  cipher: aes-128-gcm
  password: x
- name: nocipher
  type: ss
  server: h
  port: 1
  password: x
- name: anchor
  password: &a x
- name: merge
  <<: *a
- name: badline
  nonsense
- name: withplugin
  type: ss
  server: h
  port: 1
  cipher: aes-128-gcm
  password: x
  plugin: obfs
- name: unclosed
  password: "abc
- name: ipv6host
  type: ss
  server: "bad host"
  port: 1
  cipher: aes-128-gcm
  password: x
rules:
- name: never
  type: ss
  server: h
  port: 1
  cipher: aes-128-gcm
  password: x
)";
    auto r = parse_subscription(text);
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_EQ(r->nodes.size(), 2u);
    // The name's escaped line break and the space before it are trimmed away, the quoted "+443" is
    // read as 443, type and cipher are matched without regard to case, and a doubled single quote
    // becomes one.
    EXPECT_EQ(r->nodes[0],
              (ParsedNode{"A \"quoted\"", "1.2.3.4", 443, "aes-256-gcm", "it's # not a comment"}));
    // A "#" starts a comment only after white space: "h # comment" gives "h", but "p#w" stays
    // whole.
    EXPECT_EQ(r->nodes[1], (ParsedNode{"spaced", "h", 8388, "aes-128-gcm", "p#w"}));
    // Skips appear in the order of the text. The cases also fix which complaint wins: "vm" has no
    // server yet is reported for its type, and "anchor" and "merge" have no type yet are reported
    // for their YAML syntax. A port of 0 is invalid, whereas an absent cipher makes the entry
    // incomplete.
    const std::vector<SkippedNode> want = {
        {"暂不支持 flow 写法的 proxies 列表", std::nullopt, R::Malformed},
        {"只支持 ss 类型的节点", "vm", R::UnsupportedScheme},
        {"暂不支持 flow 写法的节点", std::nullopt, R::Malformed},
        {"端口不合法", "noport", R::Malformed},
        {"节点信息不完整（server / port / cipher / password）", "nocipher", R::Malformed},
        {"暂不支持 YAML 锚点 / 别名", "anchor", R::Malformed},
        {"暂不支持 YAML 合并键", "merge", R::Malformed},
        {"这一行不是 key: value", "badline", R::Malformed},
        {"暂不支持带 plugin 的 Shadowsocks 节点", "withplugin", R::Malformed},
        {"引号没有闭合", "unclosed", R::Malformed},
        {"服务器地址不合法", "ipv6host", R::Malformed},
    };
    EXPECT_EQ(r->skipped, want);
}

// Double-quoted values read as every YAML reader reads them (yaml-cpp here), and an escape YAML does not
// define skips the entry instead of importing an altered password.
TEST(ParseSubscription, ClashDoubleQuotedEscapes) {
    // One way of writing the password and what it must become. The written form uses raw string
    // literals, so its backslashes reach the parser as they stand.
    struct Case {
        std::string quoted;                   // the password as written in the file
        std::optional<std::string> password;  // nothing: the entry is skipped as malformed
        bool yaml_cpp_agrees = true;
    };
    const std::vector<Case> cases = {
        {R"("caf\u00e9")", "caf\u00e9"},
        {R"("a\tb")", "a\tb"},
        {R"("a\nb\0c")", std::string("a\nb\0c", 5)},
        {R"("q\"d\\s\/")", "q\"d\\s/"},
        {R"("\x41\xe9")", "A\u00e9"},
        {R"("\U0001F600")", "\U0001F600"},
        {R"("\a\b\v\f\r\e\ \L\P")", "\a\b\v\f\r\x1b \u2028\u2029"},
        // yaml-cpp writes this one as the single byte 0xA0, which is not UTF-8; YAML defines it as U+00A0.
        {R"("a\_b")", "a\u00a0b", false},
        {R"("\q")", std::nullopt},
        {R"("\u00g9")", std::nullopt},
        {R"("\x4")", std::nullopt},
        {R"("\ud800")", std::nullopt},
        {R"("\ud83d\ude00")", std::nullopt},
        {R"("\U00110000")", std::nullopt},
    };
    // A second entry that is valid in each document. Without it, skipping the entry under test
    // would leave no node, and the whole parse would fail instead of returning the skip list.
    const std::string ok_entry =
        "  - name: ok\n    type: ss\n    server: h\n    port: 2\n    cipher: aes-128-gcm\n    password: x\n";
    for (const auto& c : cases) {
        const std::string doc =
            "proxies:\n  - name: n\n    type: ss\n    server: h\n    port: 1\n"
            "    cipher: aes-128-gcm\n    password: " +
            c.quoted + "\n" + ok_entry;
        auto r = parse_subscription(doc);
        ASSERT_TRUE(r.ok()) << c.quoted;
        if (c.password) {
            // Both entries must be present before index 0 is read; the entry under test comes
            // first, ahead of the filler.
            ASSERT_EQ(r->nodes.size(), 2u) << c.quoted;
            EXPECT_EQ(r->nodes[0].password, *c.password) << c.quoted;
            if (c.yaml_cpp_agrees) {
                // The same document goes to yaml-cpp, so the expected password is backed by an
                // independent reader and not just by the table.
                EXPECT_EQ(YAML::Load(doc)["proxies"][0]["password"].as<std::string>(), *c.password)
                    << c.quoted;
            }
        } else {
            // The one node left is the filler entry, and the skip keeps the name "n" although the
            // fault is in the password.
            ASSERT_EQ(r->nodes.size(), 1u) << c.quoted;
            EXPECT_EQ(r->skipped, (std::vector<SkippedNode>{{"双引号里的转义不合法", "n", R::Malformed}}))
                << c.quoted;
            // The refusal is not stricter than YAML here: yaml-cpp rejects the whole document for
            // the same escape, while this parser drops just the one entry.
            EXPECT_THROW(YAML::Load(doc), YAML::Exception) << c.quoted;
        }
    }

    // Keys in quotes, as JSON-to-YAML tools write them.
    const std::string quoted_keys =
        "proxies:\n  - \"name\": \"J\"\n    \"type\": \"ss\"\n    'server': h\n"
        "    \"port\": 0000000000000000443\n    \"cipher\" : aes-128-gcm\n"
        "    \"password\": \"p:w\"\n";
    // Single and double quotes around keys, a space before the colon, a port with leading zeros
    // and a colon inside a quoted value must all read as the plain spelling does.
    auto r = parse_subscription(quoted_keys);
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_EQ(r->nodes.size(), 1u);
    EXPECT_EQ(r->nodes[0], (ParsedNode{"J", "h", 443, "aes-128-gcm", "p:w"}));
    EXPECT_TRUE(r->skipped.empty());
}

// The readings of two YAML readers, yaml-cpp and PyYAML, of the first entry's password in each document:
// the text, or nothing when the reader refuses the document or reads something other than a text there.
std::vector<std::array<std::optional<std::string>, 2>> yaml_readings(const std::vector<std::string>& docs) {
    // Index 0 of each pair is yaml-cpp and index 1 is PyYAML. Slots start empty and are filled
    // only by a successful text reading, so refusals need no handling of their own.
    std::vector<std::array<std::optional<std::string>, 2>> out(docs.size());
    for (std::size_t i = 0; i < docs.size(); ++i) {
        // The try block sits inside the loop so that a document yaml-cpp refuses leaves its own
        // slot empty and the rest are still read.
        try {
            const YAML::Node value = YAML::Load(docs[i])["proxies"][0]["password"];
            // Sequences, maps and nulls stay empty. A tagged scalar such as "!!int 12345" is still
            // a scalar to yaml-cpp and comes back as text, which is why that case lists it as
            // differing.
            if (value.IsScalar())
                out[i][0] = value.as<std::string>();
        } catch (const YAML::Exception&) {
        }
    }
    tolm::base::ProcessOptions o;
    o.search_path = tolm::base::search_path_from_env();
    // The documents travel as one JSON array on standard input. One interpreter run serves them
    // all, and their line breaks and quotes need no escaping on the command line.
    o.stdin_data = nlohmann::json(docs).dump();
    auto py = tolm::base::run("python3",
                              {"-c",
                               "import json, sys, yaml\n"
                               "out = []\n"
                               "for doc in json.load(sys.stdin):\n"
                               "    try:\n"
                               "        v = yaml.safe_load(doc)['proxies'][0]['password']\n"
                               "    except Exception:\n"
                               "        v = None\n"
                               "    out.append(v if isinstance(v, str) else None)\n"
                               "print(json.dumps(out))\n"},
                              o);
    // A fatal assertion cannot be used in a function that returns a value, so this records the
    // failure and carries on. The PyYAML slots then stay empty and the caller's comparisons fail
    // for cases that expect text from it.
    EXPECT_TRUE(py && py->status.success()) << "python3 with its yaml module (python3-yaml) is needed: "
                                            << (py ? py->stderr_bytes : py.error().message());
    if (py && py->status.success()) {
        const auto read = nlohmann::json::parse(py->stdout_bytes);
        // The script appends exactly one item per document, null when it has no text, so position
        // i in its output belongs to docs[i].
        for (std::size_t i = 0; i < docs.size(); ++i)
            if (read.at(i).is_string())
                out[i][1] = read.at(i).get<std::string>();
    }
    return out;
}

// Block scalars, tags and the other indicators YAML reads as something other than the text: each password
// reads as YAML readers read it, or the entry is skipped as malformed; the indicator itself never becomes
// the value. Where one of the two readers strays from YAML 1.2 (yaml-cpp drops a folded "+" scalar's
// trailing breaks and takes "|#x" for a comment; PyYAML, a YAML 1.1 reader, resolves "!"-tagged plain
// scalars as numbers) the case says so, and the other agrees.
TEST(ParseSubscription, ClashScalarsReadAsYamlReadersReadThem) {
    // Bit flags, so one case can name both readers with kYamlCpp | kPyYaml.
    enum : unsigned { kYamlCpp = 1, kPyYaml = 2 };
    struct Case {
        std::string written;                  // after "password: ", the lines below it included
        std::optional<std::string> password;  // nothing: skipped as malformed with `message`
        std::string message = {};
        // Readers that read the value otherwise: a text this parser does not take, or for a skipped entry a
        // text it gives all the same.
        unsigned differs = 0;
    };
    // Keys of the entry sit at column 4, which fixes the explicit indents: "|2" puts the content
    // at column 6, so a line with 8 spaces keeps 2 of them, and "|-1" puts it at column 5, so 7
    // spaces also leave 2. Folding turns a single break into a space and a blank line into a
    // break, but leaves breaks around more-indented lines alone.
    const std::vector<Case> cases = {
        {"|\n      abc", "abc\n"},
        {"|-\n      abc", "abc"},
        {"|+\n      abc\n", "abc\n\n"},
        {"| # comment\n      abc\n      def", "abc\ndef\n"},
        {"|\n\n      abc\n\n      # kept\n", "\nabc\n\n# kept\n"},
        {">-\n      abc\n      def", "abc def"},
        {">\n      abc\n\n      def", "abc\ndef\n"},
        {">\n      a\n        b\n      c", "a\n  b\nc\n"},
        {">+\n      a b\n", "a b\n\n", {}, kYamlCpp},
        {"|2\n        abc", "  abc\n"},
        {"|-1\n       abc", "  abc"},
        {"|\n      abc   \n        def", "abc   \n  def\n"},
        {"!!str 12345", "12345"},
        {"!!str 'it''s'", "it's"},
        {"!!str |-\n      a b", "a b"},
        {"! 0x1F", "0x1F", {}, kPyYaml},
        {"!<tag:yaml.org,2002:str> 007", "007"},
        {"a #b", "a"},
        {"a:b", "a:b"},
        {"-abc", "-abc"},
        {"|x", std::nullopt, "YAML 块标量写法不合法"},
        {"|#x\n      abc", std::nullopt, "YAML 块标量写法不合法", kYamlCpp},
        {"|0\n      abc", std::nullopt, "YAML 块标量写法不合法"},
        {"|\n        abc\n      def", std::nullopt, "YAML 块标量写法不合法"},
        {"!!int 12345", std::nullopt, "暂不支持这个 YAML 标签", kYamlCpp},
        {"!secret abc", std::nullopt, "暂不支持这个 YAML 标签", kYamlCpp},
        {"!!str !!str abc", std::nullopt, "暂不支持这个 YAML 标签"},
        {"[abc]", std::nullopt, "这个值不是 YAML 文本"},
        {"{a: b}", std::nullopt, "这个值不是 YAML 文本"},
        {"@abc", std::nullopt, "这个值不是 YAML 文本"},
        {"a: b", std::nullopt, "这个值不是 YAML 文本"},
        {"- a", std::nullopt, "这个值不是 YAML 文本"},
        {"abc\n      def", std::nullopt, "暂不支持跨行的值", kYamlCpp | kPyYaml},
        {"#abc", std::nullopt, "缺少密码"},
    };
    // Follows the entry under test, for the reason given in the escape test, and its "- name" line
    // also marks where a block scalar above it ends.
    const std::string ok_entry =
        "  - name: ok\n    type: ss\n    server: h\n    port: 2\n    cipher: aes-128-gcm\n    password: x\n";
    // The break added after each written value is part of the input: "|+" with "abc\n" is followed
    // by one more "\n", hence the expected "abc\n\n".
    std::vector<std::string> docs;
    for (const auto& c : cases)
        docs.push_back(
            "proxies:\n  - name: n\n    type: ss\n    server: h\n    port: 1\n    cipher: aes-128-gcm\n"
            "    password: " +
            c.written + "\n" + ok_entry);
    // Readings are gathered once for all documents, so cases[i], docs[i] and readings[i] belong
    // together and must keep the same order.
    const auto readings = yaml_readings(docs);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        auto r = parse_subscription(docs[i]);
        ASSERT_TRUE(r.ok()) << c.written;
        if (c.password) {
            ASSERT_EQ(r->nodes.size(), 2u) << c.written;
            EXPECT_EQ(r->nodes[0].password, *c.password) << c.written;
        } else {
            ASSERT_EQ(r->nodes.size(), 1u) << c.written;
            // The skipped entry must carry the exact message of its case, so a value refused for
            // the wrong reason fails too.
            EXPECT_EQ(r->skipped, (std::vector<SkippedNode>{{c.message, "n", R::Malformed}})) << c.written;
        }
        for (unsigned reader : {kYamlCpp, kPyYaml}) {
            const auto& read = readings[i][reader == kYamlCpp ? 0 : 1];
            // For a password case agreement means the same text; for a skipped case it means the
            // reader gave no text. "abc" continued on a second line is skipped here but folded by
            // both readers, so neither agrees.
            const bool agrees = c.password ? read == c.password : !read.has_value();
            // The check works both ways: a reader that differs without being listed fails, and so
            // does a listed reader that turns out to agree.
            EXPECT_EQ(agrees, (c.differs & reader) == 0)
                << c.written << " / " << (reader == kYamlCpp ? "yaml-cpp" : "PyYAML") << " reads "
                << read.value_or("no text");
        }
    }

    // Names take the same reading; a block scalar that ends the document keeps the breaks after it.
    auto named = parse_subscription(
        "proxies:\n- name: >-\n    Hong\n    Kong\n  type: ss\n  server: h\n  port: 1\n  cipher: "
        "aes-128-gcm\n"
        "  password: |+\n    pw\n\n\n");
    ASSERT_TRUE(named.ok()) << named.error().message;
    ASSERT_EQ(named->nodes.size(), 1u);
    // The ">-" name folds its two lines with a space and drops the final break. The "|+" password
    // keeps its own break and the two blank lines after it, three in all.
    EXPECT_EQ(named->nodes[0], (ParsedNode{"Hong Kong", "h", 1, "aes-128-gcm", "pw\n\n\n"}));
}

// A base64 list is read as the same list pasted: a byte-order mark inside the encoding costs no node.
TEST(ParseSubscription, ByteOrderMarkInsideABase64List) {
    const std::string list =
        "\xEF\xBB\xBF\xEF\xBB\xBFss://aes-128-gcm:pw@h:1#one\r\nss://aes-128-gcm:pw@h:2#two\r\n";
    // The same list as padded standard base64, as unpadded URL-safe base64, and as plain text; the
    // three must give equal results.
    for (const std::string& text : {b64(list), b64(list, true, false), list}) {
        auto r = parse_subscription(text);
        ASSERT_TRUE(r.ok()) << text;
        ASSERT_EQ(r->nodes.size(), 2u) << text;
        EXPECT_EQ(r->nodes[0].name, "one");
        // The message is built only when the check fails, which means the list has an entry and
        // front() is valid.
        EXPECT_TRUE(r->skipped.empty()) << r->skipped.front().message;
    }
}

// When every entry of a text was skipped for the one reason, the failure says which, and gives its word.
TEST(ParseSubscription, AFailureNamesTheOneReasonEveryEntryWasSkippedFor) {
    // The text and the complete error it must produce, including the optional detail and word.
    struct Case {
        std::string text;
        ImportError want;
    };
    const std::string no_config = "配置文件里没有可用的 Shadowsocks 节点";
    // Builds the error for a configuration whose skips share one reason. The reason appears twice,
    // appended to the general message after a full-width colon and alone as the detail, followed
    // by the machine-readable word.
    const auto config_one = [&](std::string why, std::string word) {
        return ImportError{ImportErrorKind::NotSubscription, no_config + "：" + why, why, std::move(word)};
    };
    // The word can be finer than the skip's code: plugin, anchor and flow-style skips are all
    // Malformed but have words of their own. The same message must hold for each skip, so two
    // vmess links name a reason, while a plugin link beside a vmess link does not. A list without
    // entries has none to name either.
    const std::vector<Case> cases = {
        {"proxies:\n  - {name: a, type: ss, server: h, port: 1, cipher: aes-128-gcm, password: x}\n"
         "  - {name: b, type: ss, server: h, port: 2, cipher: aes-128-gcm, password: x}\n",
         config_one("暂不支持 flow 写法的节点", "flow_style")},
        {"proxies: [{name: a, type: ss}]\n", config_one("暂不支持 flow 写法的 proxies 列表", "flow_style")},
        {"ss://aes-128-gcm:pw@h:1?plugin=obfs-local%3Bobfs%3Dhttp#p",
         {ImportErrorKind::NotNodeText,
          "链接里没有可用的 Shadowsocks 节点：暂不支持带 plugin 的 Shadowsocks 节点",
          "暂不支持带 plugin 的 Shadowsocks 节点", "plugin"}},
        {R"({"outbounds":[{"type":"shadowsocks","tag":"a","server":"h","server_port":1,"method":"aes-128-gcm",)"
         R"("password":"x","plugin":"obfs-local"}]})",
         config_one("暂不支持带 plugin 的 Shadowsocks 节点", "plugin")},
        {"proxies:\n  - name: a\n    type: ss\n    server: &s h\n    port: 1\n",
         config_one("暂不支持 YAML 锚点 / 别名", "yaml_anchor")},
        {"proxies:\n  - <<: *base\n    name: a\n", config_one("暂不支持 YAML 合并键", "yaml_merge")},
        {"proxies:\n  - name: a\n    type: !!int ss\n", config_one("暂不支持这个 YAML 标签", "yaml_tag")},
        {"proxies:\n  - name: a\n    type: ss\n    password: one\n      two\n",
         config_one("暂不支持跨行的值", "multiline_value")},
        // Reasons without a word of their own give their code.
        {R"({"outbounds":[{"type":"vmess","tag":"a"},{"type":"trojan","tag":"b"}]})",
         config_one("只支持 ss 类型的节点", "unsupported_scheme")},
        {"vmess://a\nvmess://b\n",
         {ImportErrorKind::NotNodeText, "链接里没有可用的 Shadowsocks 节点：不是 ss:// 链接",
          "不是 ss:// 链接", "unsupported_scheme"}},
        {"ss://foo-cipher:pw@h:1#a\n",
         {ImportErrorKind::NotNodeText, "链接里没有可用的 Shadowsocks 节点：不支持的加密方式：foo-cipher",
          "不支持的加密方式：foo-cipher", "unsupported_method"}},
        {"proxies:\n  - name: a\n    type: ss\n",
         config_one("节点信息不完整（server / port / cipher / password）", "malformed")},
        // Two reasons: none is the reason.
        {"ss://aes-128-gcm:pw@h:1?plugin=x\nvmess://y",
         {ImportErrorKind::NotNodeText, "链接里没有可用的 Shadowsocks 节点", std::nullopt}},
        {"proxies:\n", {ImportErrorKind::NotSubscription, no_config, std::nullopt}},
    };
    for (const auto& c : cases) {
        auto r = parse_subscription(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error(), c.want) << c.text;
    }
}

// Names come out fit for one line of a list or a log: no line breaks, controls or bidirectional overrides.
TEST(ParseSubscription, NodeNamesLoseControlCharacters) {
    // Line breaks and tabs turn into a space and a run of them into just one, so
    // "HK%0D%0A%0D%0A01" is "HK 01". Other controls, zero-width spaces, direction marks and soft
    // hyphens vanish without a space. When nothing is left, as in the last case, the name falls
    // back to host:port.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"HK%0A01", "HK 01"},
        {"HK%0D%0A%0D%0A01%09x", "HK 01 x"},
        {"a%00b%07c%7F%C2%9Fd", "abcd"},
        {"%E2%80%AEgnp.exe", "gnp.exe"},
        {"a%E2%80%8Bb%E2%81%A6c%E2%81%A9%EF%BB%BFd%C2%ADe", "abcde"},
        // Joiners in emoji sequences stay.
        {"%F0%9F%8F%B3%EF%B8%8F%E2%80%8D%F0%9F%8C%88%20US", "\U0001F3F3\uFE0F\u200D\U0001F308 US"},
        {"%0A%E2%80%AE%0A", "h:1"},
    };
    for (const auto& [fragment, want] : names) {
        auto r = parse_subscription("ss://aes-128-gcm:pw@h:1#" + fragment);
        ASSERT_TRUE(r.ok()) << fragment;
        EXPECT_EQ(r->nodes.at(0).name, want) << fragment;
    }
    auto clash = parse_subscription(
        "proxies:\n  - name: \"a\\nb\\u202Ec\"\n    type: ss\n    server: h\n    port: 1\n"
        "    cipher: aes-128-gcm\n    password: x\n");
    ASSERT_TRUE(clash.ok());
    // Names from a configuration get the same cleaning as link fragments: the break becomes a
    // space and U+202E disappears.
    EXPECT_EQ(clash->nodes.at(0).name, "a bc");
}

// Only the first "proxies" section counts. Entry "b" in the second is incomplete, so it would
// appear as a skip if that section were read; its absence from the list is the evidence.
TEST(ParseSubscription, ClashListSecondSectionAndMissingType) {
    auto r = parse_subscription(
        "proxies:\n  - name: a\n    type: ss\n    server: h\n    port: 1\n    cipher: aes-128-gcm\n"
        "    password: x\n  - name: t\n    server: h\nproxies:\n  - name: b\n    type: ss\n");
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->nodes.size(), 1u);
    EXPECT_EQ(r->skipped, (std::vector<SkippedNode>{{"缺少 type", "t", R::Malformed}}));
}

// The sing-box form follows the Clash rules with its own field names, and its JSON types add cases
// of their own, such as ports given as strings or fractions.
TEST(ParseSubscription, SingBoxOutbounds) {
    // Tag and server are trimmed but the password is not, though one made of blanks alone is
    // refused. A port may be a number or a numeric string, while 1.5 and 65536 are invalid. A
    // plugin value that is not a string, such as 7, is ignored.
    const std::string text = R"({"log":{},"outbounds":[
        {"type":"Shadowsocks","tag":" one ","server":" 1.2.3.4 ","server_port":"8388","method":"AES-128-GCM","password":" pw "},
        {"type":"shadowsocks","server":"h","server_port":443,"method":"aes-256-gcm","password":"x","plugin":7},
        {"type":"direct","tag":"direct"},
        {"type":"vmess","tag":"v"},
        5,
        {"tag":"notype"},
        {"type":"shadowsocks","tag":"frac","server":"h","server_port":1.5,"method":"aes-128-gcm","password":"x"},
        {"type":"shadowsocks","tag":"big","server":"h","server_port":65536,"method":"aes-128-gcm","password":"x"},
        {"type":"shadowsocks","tag":"inc","server":"h","server_port":1,"password":"x"},
        {"type":"shadowsocks","tag":"plug","plugin":"obfs"},
        {"type":"shadowsocks","tag":"blank","server":"h","server_port":1,"method":"aes-128-gcm","password":"  "}
    ]})";
    auto r = parse_subscription(text);
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_EQ(r->nodes.size(), 2u);
    EXPECT_EQ(r->nodes[0], (ParsedNode{"one", "1.2.3.4", 8388, "aes-128-gcm", " pw "}));
    // An outbound without a tag is named host:port, as a link without a fragment is.
    EXPECT_EQ(r->nodes[1], (ParsedNode{"h:443", "h", 443, "aes-256-gcm", "x"}));
    // The "direct" outbound is missing from this list because it is no proxy node to report.
    // "plug" has no server, yet its plugin is the complaint given.
    const std::vector<SkippedNode> want = {
        {"只支持 ss 类型的节点", "v", R::UnsupportedScheme},
        {"出站条目不是对象", std::nullopt, R::Malformed},
        {"缺少 type", "notype", R::Malformed},
        {"端口不合法", "frac", R::Malformed},
        {"端口不合法", "big", R::Malformed},
        {"节点信息不完整（server / server_port / method / password）", "inc", R::Malformed},
        {"暂不支持带 plugin 的 Shadowsocks 节点", "plug", R::Malformed},
        {"缺少密码", "blank", R::Malformed},
    };
    EXPECT_EQ(r->skipped, want);

    // A JSON text without an outbounds array falls through to the link forms.
    auto links = parse_subscription(R"({"note":"ss://aes-128-gcm:pw@h:1"})");
    ASSERT_FALSE(links.ok());
    EXPECT_EQ(links.error().message, "链接里没有可用的 Shadowsocks 节点：不是 ss:// 链接");
}

TEST(NodeTextHelpers, Base64PercentAndNames) {
    EXPECT_EQ(decode_base64(" aGk= "), "hi");
    EXPECT_EQ(decode_base64("aGk"), "hi");
    // URL-safe digits: "-", "_" and "8" stand for 62, 63 and 60, that is 111110 111111 111100,
    // which gives the bytes FB and FF with two zero bits left over.
    EXPECT_EQ(decode_base64("-_8"), "\xfb\xff");
    EXPECT_EQ(decode_base64("aGl="), std::nullopt);  // non-zero unused bits
    EXPECT_EQ(decode_base64("   "), std::nullopt);
    // Malformed escapes stay as written, including a lone "%" at the end, and "+" is not turned
    // into a space as form decoding would do.
    EXPECT_EQ(percent_decode("a%2fb%2F%zz%4+%"), "a/b/%zz%4+%");
    // A decoded byte sequence that is not UTF-8 yields the replacement character, so the result
    // can still be used as text.
    EXPECT_EQ(percent_decode("%ff"), "\uFFFD");
    EXPECT_EQ(normalize_node_name(std::string("  "), "::1", 80), "::1:80");
    EXPECT_EQ(normalize_node_name(std::string(70, 'x'), "h", 1), std::string(64, 'x'));
    std::string wide;
    for (int i = 0; i < 70; ++i)
        wide += "节";
    // The limit counts characters, not bytes: each of these takes three bytes, so 64 of them fill
    // 192 bytes, and a byte-based cut would keep far fewer.
    EXPECT_EQ(base::utf8::count(normalize_node_name(wide, "h", 1)), 64u);
}

TEST(NodeTextHelpers, MethodPasswordCheck) {
    // Outside the 2022 methods this check looks at the method name alone, so an empty password
    // passes here; the link and configuration readers report missing passwords themselves.
    EXPECT_TRUE(validate_method_password("xchacha20-ietf-poly1305", "").ok());
    EXPECT_FALSE(validate_method_password("AES-128-GCM", "x").ok());  // callers lower-case first
    // The key is unpadded URL-safe base64, showing that the length check accepts this spelling
    // too.
    auto key32 = base::base64::encode(std::string(32, '\1'), base::base64::Alphabet::UrlSafe, false);
    EXPECT_TRUE(validate_method_password("2022-blake3-chacha20-poly1305", key32).ok());
    // The key has the right length for this method, so the leading space alone causes the refusal.
    auto bad = validate_method_password("2022-blake3-aes-256-gcm", " " + key32);  // not trimmed
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), (ImportError{ImportErrorKind::NotSubscription,
                                        "2022-blake3-aes-256-gcm 的密码必须是 32 字节的 base64 密钥"}));
}

}  // namespace
}  // namespace tolm::nodes
