// The one table of secret-bearing texts that every masker's test runs through (the log sink, the proxy
// core's text, the report's redactor): the spellings of secrets that logs, configurations and command lines
// carry, and the same spellings made from every word of the shared rule set, none of which a masker may
// leave; and texts whose counts and prose a masker must leave readable.
#pragma once

#include <string>
#include <vector>

#include "src/logging/redact.hpp"

namespace tolm::logging::test {

// The secret every text below hides: too short and plain to look secret by itself.
inline constexpr std::string_view kSecret = "hunter2x";

struct SecretText {
    std::string text;
    std::string secret;  // what no masker may leave in the text
};

inline std::vector<SecretText> secret_texts() {
    const std::string s(kSecret);
    std::vector<SecretText> out = {
        {"密码=" + s, s},
        {"密码：" + s + "，下一步", s},
        {R"({"密码": ")" + s + R"("})", s},
        {"GET https://h.example.com/a?pass=" + s + "&x=1", s},
        {"GET https://h.example.com/a?x=1&sig=" + s, s},
        {"curl -H 'x-api-key: " + s + "' https://a.example.com", s},
        {"curl -H \"X-Api-Key: " + s + "\" https://a.example.com", s},
        {"curl -H 'Authorization: Bearer " + s + "' https://a.example.com", s},
        {"password: " + s, s},
        {"token: X-Api-Key: " + s, s},
        {"'密码：" + s + "'", s},
        {"proxy:\n  password: " + s + "\n  port: 8080", s},
        {"users:\n  - password: " + s, s},
        {R"({"api_keys": [")" + s + R"("]})", s},
        {R"({"tokens": [")" + s + R"(", "b"]})", s},
        {R"({"passwords": [")" + s + R"("]})", s},
        {R"({"secrets": {"db": ")" + s + R"("}})", s},
        {R"({"\u0070assword": ")" + s + R"("})", s},
        {R"({"\u5bc6\u7801": ")" + s + R"("})", s},
        {"ss-server --password " + s + " -p 8388", s},
        {"tool --api-key " + s, s},
        {"tool --token \"" + s + " more\"", s},
        {"sslocal -k " + s + " -s 203.0.113.5", s},
        {"sshpass -p " + s + " ssh host", s},
        {"/usr/bin/sshpass -p" + s + " ssh host", s},
        {R"(argv ["ss-local","-k",")" + s + R"(","-s","h"])", s},
        {"psk=" + s, s},
        {R"({"psk": ")" + s + R"("})", s},
        {R"({"body":"{\"password\":\")" + s + R"(\"}"})", s},
        {R"({"body":"{\"tokens\":[\")" + s + R"(\"]}"})", s},
        {"Cookie: sid=" + s + "; theme=dark", s},
        {"fetch https://user:" + s + "@example.com/x", s},
        {"-----BEGIN PRIVATE KEY-----\nMC4CAQAw\nK2VwBCIE\n-----END PRIVATE KEY-----", "MC4CAQAw"},
    };
    // Every word of the rule set, in the shapes keys take.
    std::vector<std::string> keys;
    for (std::string_view word : kSecretWords) {
        keys.emplace_back(word);
        keys.push_back(std::string(word) + "s");
        out.push_back({"tool --" + std::string(word) + " " + s, s});
    }
    for (std::string_view word : kJoinedSecretWords)
        keys.emplace_back(word);
    for (std::string_view word : kChineseSecretKeys)
        keys.emplace_back(word);
    for (const auto& key : keys) {
        out.push_back({key + "=" + s, s});
        out.push_back({"{\"" + key + "\": \"" + s + "\"}", s});
        out.push_back({"{\"" + key + "\":[\"" + s + "\"]}", s});
        out.push_back({key + ": " + s, s});
    }
    for (std::string_view name : kQuerySecretKeys)
        out.push_back({"GET https://a.example.com/x?" + std::string(name) + "=" + s, s});
    for (const auto& option : kSecretOptions)
        out.push_back({std::string(option.program) + " -x 1 " + std::string(option.option) + " " + s, s});
    return out;
}

struct KeptText {
    std::string text;
    std::string kept;  // what every masker must leave readable
};

inline std::vector<KeptText> kept_texts() {
    return {
        {"max_tokens=4096 temperature=1", "4096"},
        {"max_tokens = 4096", "4096"},
        {"Auto-compact triggered; input_tokens=183000 model=m", "183000"},
        {R"({"usage":{"input_tokens":12,"output_tokens":34}})", "34"},
        {R"({"tokens": 1234})", "1234"},
        {R"({"usage": {"tokens": {"input_tokens": 10, "output_tokens": 20}}})", "20"},
        {R"({"redaction": {"secrets": 7, "paths": 3}})", "7"},
        {"tool --max-tokens 4096", "4096"},
        {"keys: 3", "3"},
        {"the token expired, refreshing tokens for 3 accounts", "token expired, refreshing tokens for 3"},
        {"DeepSeek Key 鉴权失败：Key 可能无效或已被吊销", "Key 可能无效"},
        {"凭据条目 cp 认证失败，判定为损坏并删除", "凭据条目 cp"},
        {"ss-local -p 8388 -l 1080", "8388"},
        {"sshpass -p hunter2x ssh -p 2222 host", "-p 2222"},
        {"密码：hunter2x，请重试", "，请重试"},
    };
}

}  // namespace tolm::logging::test
