// The one table of secret-bearing texts that every masker's test runs through (the log sink, the proxy
// core's text, the report's redactor): the spellings of secrets that logs, configurations, command lines
// and pasted texts carry, and the same spellings made from every word of the shared rule set, none of which
// a masker may leave; texts whose counts and prose a masker must leave readable; and texts each masker must
// turn into the same one text.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "src/logging/redact.hpp"

namespace tolm::logging::test {

// The secret every text below hides: too short and plain to look secret by itself.
inline constexpr std::string_view kSecret = "hunter2x";

struct SecretText {
    SecretText(std::string text, std::string secret, std::string kept = {})
        : text(std::move(text)), secret(std::move(secret)), kept(std::move(kept)) {}
    std::string text;
    std::string secret;  // what no masker may leave in the text
    std::string kept;    // what every masker leaves readable beside it; empty when nothing is asked
};

inline std::vector<SecretText> secret_texts() {
    const std::string s(kSecret);
    std::vector<SecretText> out = {
        {"密码=" + s, s},
        {"密码：" + s + "，下一步", s, "，下一步"},
        {R"({"密码": ")" + s + R"("})", s},
        {"GET https://h.example.com/a?pass=" + s + "&x=1", s},
        {"GET https://h.example.com/a?x=1&sig=" + s, s},
        {"curl -H 'x-api-key: " + s + "' https://a.example.com", s},
        {"curl -H \"X-Api-Key: " + s + "\" https://a.example.com", s},
        {"curl -H 'Authorization: Bearer " + s + "' https://a.example.com", s},
        {"password: " + s, s},
        {"token: X-Api-Key: " + s, s},
        {"'密码：" + s + "'", s},
        {"proxy:\n  password: " + s + "\n  port: 8080", s, "port: 8080"},
        {"users:\n  - password: " + s, s},
        {R"({"api_keys": [")" + s + R"("]})", s},
        {R"({"tokens": [")" + s + R"(", "b"]})", s},
        {R"({"passwords": [")" + s + R"("]})", s},
        {R"({"secrets": {"db": ")" + s + R"("}})", s},
        {R"({"\u0070assword": ")" + s + R"("})", s},
        {R"({"\u5bc6\u7801": ")" + s + R"("})", s},
        {"ss-server --password " + s + " -p 8388", s, "-p 8388"},
        {"tool --api-key " + s, s},
        {"tool --token \"" + s + " more\"", s},
        {"sslocal -k " + s + " -s 203.0.113.5", s},
        {"sshpass -p " + s + " ssh host", s, "ssh host"},
        {"/usr/bin/sshpass -p" + s + " ssh host", s},
        {R"(argv ["ss-local","-k",")" + s + R"(","-s","h"])", s},
        {"psk=" + s, s},
        {R"({"psk": ")" + s + R"("})", s},
        {R"({"body":"{\"password\":\")" + s + R"(\"}"})", s},
        {R"({"body":"{\"tokens\":[\")" + s + R"(\"]}"})", s},
        {"Cookie: sid=" + s + "; theme=dark", s},
        {"Set-Cookie: session=" + s + "; Path=/", s},
        {"fetch https://user:" + s + "@example.com/x", s},
        {"git clone https://bob:" + s + "@git.example.com/r.git", s},
        {"postgres://app:" + s + "@db.example.net:5432/shop", s},
        {"redis://default:" + s + "@cache.example.com:6379", s},
        {"mongodb+srv://bob:" + s + "@c0.example.net/db", s},
        {"socks5://bob:" + s + "@198.51.100.9:1080", s},
        {"-----BEGIN PRIVATE KEY-----\nMC4CAQAw\nK2VwBCIE\n-----END PRIVATE KEY-----", "MC4CAQAw"},
        // Key words of Japanese and Korean, and Chinese ones with words before them.
        {"パスワード：" + s, s},
        {"パスワードは " + s + " です", s, "です"},
        {"トークン=" + s, s},
        {"APIキー: " + s, s},
        {"秘密鍵：" + s, s},
        {"暗証番号：" + s, s},
        {R"({"パスワード":")" + s + R"("})", s},
        {"비밀번호: " + s, s},
        {"私钥：" + s, s},
        {"秘钥：" + s, s},
        {"授权码：" + s, s},
        {"访问令牌=" + s, s},
        {"API密钥：" + s, s},
        {R"({"节点密码":")" + s + R"("})", s},
        {"订阅的密码：" + s, s},
        // In prose: a particle, a blank or quotes between the word and the value.
        {"我的密码是" + s + "，谢谢", s, "，谢谢"},
        {"密码 " + s, s},
        {"密码“" + s + "”", s},
        {"请用密码「" + s + "」登录", s, "登录"},
        // Keys in any case, words run together, qualifiers after the secret word.
        {R"({"PassWord":")" + s + R"("})", s},
        {R"({"API Key": ")" + s + R"("})", s},
        {R"({"user":"bob", "pass":")" + s + R"("})", s, "bob"},
        {"USER=bob\nPASS=" + s, s, "bob"},
        {"PGPASSWORD=" + s + " psql -h db", s, "psql"},
        {"SECRET_KEY_BASE=" + s, s},
        {"DATABASE_PASS=" + s, s},
        {"SMTP_PASS=" + s, s},
        {"api_key_2=" + s, s},
        // Options that carry a user's password.
        {"curl -u bob:" + s + " https://a.example.com", s, "bob"},
        {"curl --user bob:" + s + " https://a.example.com", s, "bob"},
        {"curl --proxy-user=bob:" + s + " https://a.example.com", s, "bob"},
        {"mysql -uroot -p" + s + " shop", s, "shop"},
        // The short forms of long secret options.
        {"curl -U user:" + s + " -x http://proxy:3128 https://a.example.com", s, "-U user:"},
        {"curl -sU bob:" + s + " https://a.example.com", s, "bob"},
        {"docker login -u user -p " + s + " registry.example", s, "-u user"},
        {"docker --config /tmp/d login registry.example -u user -p" + s, s, "-u user"},
        {"podman login -p " + s + " -u bob quay.io", s, "-u bob"},
        {"helm registry login -u bob -p " + s + " r.example.com", s, "-u bob"},
        // A secret's name as a word of its own and its value after a blank: settings, .netrc lines.
        {"aws configure set aws_secret_access_key " + s, s, "aws configure set aws_secret_access_key"},
        {"aws configure set aws_session_token " + s + " --profile p", s, "--profile p"},
        {"npm config set //registry.npmjs.org/:_authToken " + s, s},
        {"git config --global user.password " + s, s},
        {"machine api.example.com login user password " + s, s, "login user password"},
        {"default login bob password " + s, s, "login bob password"},
        {"machine h login u account a password " + s + "\nmachine g login v", s, "machine g login v"},
        // Values that stand apart from their key: the lines of a multi-line string, the value of an entry
        // whose name is a secret's, "-p" after a login verb's "-u", the word of a here-string.
        {"secret = \"\"\"\n" + s + "\nmore\n\"\"\"\nport = 8080", s, "port = 8080"},
        {"password = '''" + s + "'''", s},
        {"env:\n  - name: DB_PASSWORD\n    value: " + s + "\n  - name: DB_HOST\n    value: db.internal", s,
         "value: db.internal"},
        {"- name: API_TOKEN\n  value: \"" + s + "\"", s},
        {R"({"name": "API_TOKEN", "value": ")" + s + R"("})", s},
        {"aws codebuild start-build --environment-variables-override name=DB_PASSWORD,value=" + s +
             ",type=PLAINTEXT",
         s, "type=PLAINTEXT"},
        {"az login -u bob -p " + s, s, "-u bob"},
        {"az login --service-principal -u app1 -p " + s + " --tenant t1", s, "--tenant t1"},
        {"twine upload -u __token__ -p " + s + " dist/a.whl", s, "-u __token__"},
        {"gh auth login --with-token <<< " + s, s, "--with-token <<<"},
        {"docker login --password-stdin -u bob <<<'" + s + "'", s},
        // Credentials without a scheme, in elements, encoded and escaped.
        {"proxy bob:" + s + "@proxy.example.com:1080", s},
        {"<password>" + s + "</password>", s},
        {"GET /cb?access_token%3D" + s, s},
        {"GET /x?api%5Fkey=" + s, s},
        {"GET /x?%E5%AF%86%E7%A0%81=" + s, s},
        {R"({"url":"https:\/\/bob:)" + s + R"(@git.example.com\/r.git"})", s},
        {"add https://sub.example.com/i?url=ss%3A%2F%2Faes-128-gcm%3A" + s + "%40198.51.100.7%3A8388%23jp",
         s},
        // Headers with no blank, YAML blocks and flow entries.
        {"x-api-key:" + s, s},
        {"token: |\n  " + s + "\n  more\nnext: 1", s, "next: 1"},
        {"key: >-\n    " + s + "\n\n    tail\nport: 1", s, "port: 1"},
        {"- {name: a, type: ss, server: 203.0.113.5, port: 8388, cipher: aes-128-gcm, password: " + s + "}",
         s, "port: 8388"},
        {"the token Bearer " + s + " was refused", s, "was refused"},
        {"slack xoxb-123456789012-1234567890123-abcdefghijklmnopqrstuvwx", "abcdefghijklmnopqrstuvwx"},
    };
    const auto upper = [](std::string w) {
        for (auto& c : w)
            c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        return w;
    };
    // Every word of the rule set, in the shapes keys take.
    std::vector<std::string> keys;
    for (std::string_view word : kSecretWords) {
        const std::string w(word);
        keys.push_back(w);
        keys.push_back(w + "s");
        keys.push_back("DB_" + upper(w));
        keys.push_back("db" + upper(w.substr(0, 1)) + w.substr(1));  // "dbPassword"
        keys.push_back(w + "_value");
        if (word.size() >= kLongSecretWord)
            keys.push_back("db" + w);  // "dbpassword"
        out.push_back({"tool --" + w + " " + s, s});
    }
    for (std::string_view word : kCjkSecretWords) {
        const std::string w(word);
        keys.push_back(w);
        keys.push_back("节点" + w);
        out.push_back({"我的" + w + "是" + s, s});
        out.push_back({w + " " + s, s});
    }
    for (std::string_view word : kCjkKeyWords)
        keys.push_back("API" + std::string(word));
    for (std::string_view qualifier : kSecretQualifiers)
        keys.push_back("token_" + std::string(qualifier));
    for (const auto& key : keys) {
        out.push_back({key + "=" + s, s});
        out.push_back({"{\"" + key + "\": \"" + s + "\"}", s});
        out.push_back({"{\"" + key + "\":[\"" + s + "\"]}", s});
        out.push_back({key + ": " + s, s});
        out.push_back({key + "：" + s, s});
    }
    for (std::string_view name : kQuerySecretKeys)
        out.push_back({"GET https://a.example.com/x?" + std::string(name) + "=" + s, s});
    for (const auto& option : kSecretOptions) {
        const std::string program = std::string(option.program) +
                                    (option.subcommand.empty() ? "" : " " + std::string(option.subcommand));
        const std::string flag(option.option);
        const std::string value = option.user_password ? "bob:" + s : s;
        const std::string kept = option.user_password ? "bob" : "";
        out.push_back({program + " -x 1 " + flag + value, s, kept});
        if (!option.attached_only)
            out.push_back({program + " -x 1 " + flag + " " + value, s, kept});
    }
    return out;
}

struct KeptText {
    std::string text;
    std::string kept;  // what every masker must leave readable
};

// Texts every masker turns into exactly `masked` (none of them holds an address, a domain or a path that
// the report rewrites besides): a key stays whole and only its value goes, and what the rule set does not
// name a secret stays whole in all of them.
struct MaskedText {
    std::string text;
    std::string masked;
};

inline std::vector<MaskedText> masked_texts() {
    const std::string s(kSecret);
    return {
        // "-u" last in a group of short options; a password quoted onto -p.
        {"curl -su bob:" + s, "curl -su bob:***"},
        {"curl -vu bob:" + s + " -o out.txt", "curl -vu bob:*** -o out.txt"},
        {"mysql -u root -p'" + s + "' shop", "mysql -u root -p'***' shop"},
        {"mysql -p\"" + s + "\" db", "mysql -p\"***\" db"},
        {"sshpass -p'" + s + "' ssh host", "sshpass -p'***' ssh host"},
        // The short forms of long secret options keep what is no secret: the user, a port published.
        {"curl -U bob:" + s + " -o out.txt", "curl -U bob:*** -o out.txt"},
        {"docker login -u bob -p " + s, "docker login -u bob -p ***"},
        {"docker run -p 8080:80 -u 1000 img", "docker run -p 8080:80 -u 1000 img"},
        // A secret's name and its value after a blank; the names that only say which key it is stay.
        {"aws configure set aws_secret_access_key " + s, "aws configure set aws_secret_access_key ***"},
        {"aws configure set aws_access_key_id AKIAEXAMPLE",
         "aws configure set aws_access_key_id AKIAEXAMPLE"},
        {"machine h login bob password " + s, "machine h login bob password ***"},
        // YAML values under a quoted key, inside a JSON string, and on the line after their key.
        {"\"password\": |\n  " + s + "\n  more\nnext: 1", "\"password\": |\n  ***\nnext: 1"},
        {R"({"y":"token: |\n  )" + s + R"(\nnext: 1"})", R"({"y":"token: |\n  ***\nnext: 1"})"},
        {R"({"y":"token: |\n  )" + s + R"("})", R"({"y":"token: |\n  ***"})"},
        {"password:\n  " + s + "\nport: 1", "password:\n  ***\nport: 1"},
        {"db:\n  password:\n    " + s + "\n  port: 5432", "db:\n  password:\n    ***\n  port: 5432"},
        // A multi-line string, an entry named as a secret, a login's password, a here-string's word.
        {"secret = \"\"\"\n" + s + "\n\"\"\"\nport = 1", "secret = \"\"\"***\"\"\"\nport = 1"},
        {"- name: DB_PASSWORD\n  value: " + s, "- name: DB_PASSWORD\n  value: ***"},
        {"az login -u bob -p " + s, "az login -u bob -p ***"},
        {"twine upload -u __token__ -p " + s, "twine upload -u __token__ -p ***"},
        {"gh auth login --with-token <<< " + s, "gh auth login --with-token <<< ***"},
        // A key percent-encoded twice over is the key.
        {"%2570assword=" + s, "%2570assword=***"},
        // A setting about passwords is no password, whatever its key looks like: the key's last word names
        // a length, as "token_count" names a count.
        {"passwordMinLength=8", "passwordMinLength=8"},
        {R"({"passwordMinLength": 8})", R"({"passwordMinLength": 8})"},
        {"passwordMinLength: 8", "passwordMinLength: 8"},
        // A Base64 run's padding is no key's separator.
        {"leaked c2VjcmV0LXZhbHVlLTEyMzQ1Ng== here", "leaked *** here"},
    };
}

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
        {"密码错误，请重试", "密码错误，请重试"},
        {"请输入密码后重试", "请输入密码后重试"},
        {"パスワードが間違っています", "間違っています"},
        {"failed to read key: no such file", "no such file"},
        {"the password is wrong, try again", "the password is wrong, try again"},
        {"login failed: password expired yesterday", "password expired yesterday"},
        {"token_count=3 token_type=bearer", "token_count=3 token_type=bearer"},
        {"monkey=1 hotkey=ctrl+k compass=north", "hotkey=ctrl+k compass=north"},
        {"mkdir -p /tmp/a && ssh -p2222 host", "-p2222"},
        {"sort -u names.txt && docker run -u 1000 img", "-u 1000"},
        {"mysql -u root -p shop", "shop"},
        {"git clone git@github.com:org/repo.git", "org/repo.git"},
        {"- name: DB_HOST\n  value: db-01", "value: db-01"},
        {"description = \"\"\"\nplain words\n\"\"\"", "plain words"},
        {"docker run -u 1000 -p 8080:80 img", "-p 8080:80"},
    };
}

}  // namespace tolm::logging::test
