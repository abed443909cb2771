// Import fidelity against a real Shadowsocks node: the same node written in every text form must parse back
// to fields that a real ss-local accepts, with the credentials byte-exact.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/http.hpp"
#include "src/nodes/parser.hpp"
#include "testing/http_server.hpp"
#include "testing/shadowsocks.hpp"

namespace tolm::nodes {
namespace {

// Writes one Shadowsocks node in six text forms and checks that each parses back to a node that
// carries traffic. forms_of builds the texts, with this encoder for the plain link; the test gives
// each to parse_subscription, starts a local client from the parsed fields and fetches a page
// through it. The node's server has to exist first, because its host and port go into the texts.
std::string percent_encode(std::string_view s) {
    std::string out;
    // The unsigned type keeps bytes above 127 from turning negative, which isalnum does not
    // accept. As an example, p:a@s becomes p%3Aa%40s.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
            out.push_back(static_cast<char>(c));
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

struct Form {
    std::string label;
    std::string text;
};

std::vector<Form> forms_of(const std::string& method, const std::string& password, const std::string& host,
                           std::uint16_t port) {
    namespace b64 = base::base64;
    const std::string hp = host + ":" + std::to_string(port);
    const std::string creds = method + ":" + password;
    std::vector<Form> forms;
    forms.push_back(
        {"sip002 base64", "ss://" + b64::encode(creds, b64::Alphabet::UrlSafe, false) + "@" + hp + "#Node"});
    // Left raw, the password's @ could end the credentials early and its # would start the node
    // name.
    forms.push_back({"sip002 plain", "ss://" + method + ":" + percent_encode(password) + "@" + hp + "#Node"});
    // Once decoded, the credentials sit unescaped before the host, so with this password the
    // method ends at the first colon and the host starts after the last @.
    forms.push_back({"old form", "ss://" + b64::encode(creds + "@" + hp) + "#Node"});
    // The credentials are encoded twice here, once inside the link and again with the whole list.
    forms.push_back({"base64 list", b64::encode("ss://" + b64::encode(creds) + "@" + hp + "#Node\n")});

    YAML::Emitter yaml;
    yaml << YAML::BeginMap << YAML::Key << "proxies" << YAML::Value << YAML::BeginSeq;
    yaml << YAML::BeginMap << YAML::Key << "name" << YAML::Value << "Node" << YAML::Key << "type"
         << YAML::Value << "ss" << YAML::Key << "server" << YAML::Value << host << YAML::Key << "port"
         << YAML::Value << port << YAML::Key << "cipher" << YAML::Value << method << YAML::Key << "password"
         << YAML::Value << password << YAML::EndMap << YAML::EndSeq << YAML::EndMap;
    forms.push_back({"clash yaml", yaml.c_str()});

    nlohmann::json sing = {{"outbounds",
                            {{{"type", "shadowsocks"},
                              {"tag", "Node"},
                              {"server", host},
                              {"server_port", port},
                              {"method", method},
                              {"password", password}}}}};
    forms.push_back({"sing-box json", sing.dump(2)});
    return forms;
}

TEST(ImportFidelity, EveryFormReachesARealNode) {
    testing::ScriptedHttpServer site;
    site.on("GET", "/page", testing::ScriptedResponse::text(200, "through the tunnel"));
    // The colon, @, #, % and space each have a meaning in a link, so a parser that splits in the
    // wrong place or decodes once too often changes the password.
    const std::string password = "p:a@s#s%w 0rd";
    for (const std::string method : {"aes-256-gcm", "chacha20-ietf-poly1305"}) {
        testing::SsServer server(method, password);
        for (const auto& form : forms_of(method, password, server.host(), server.port())) {
            SCOPED_TRACE(method + " / " + form.label);
            auto parsed = parse_subscription(form.text);
            ASSERT_TRUE(parsed.ok()) << parsed.error().message << "\n" << form.text;
            ASSERT_EQ(parsed->nodes.size(), 1u);
            EXPECT_TRUE(parsed->skipped.empty());
            const ParsedNode& n = parsed->nodes[0];
            EXPECT_EQ(n.name, "Node");
            EXPECT_EQ(n.password, password);
            EXPECT_EQ(n.method, method);

            // The client gets the parsed fields, not the originals. Both methods are authenticated
            // ciphers, so a wrong password or method would keep the page from arriving.
            testing::SsLocal local(n.server, n.port, n.method, n.password);
            base::HttpClientOptions options;
            options.proxy = base::HttpProxy{base::HttpProxy::Kind::socks5, "127.0.0.1", local.port(), true};
            base::HttpClient client(options);
            base::HttpRequest request;
            request.url = site.url("/page");
            auto response = client.send(request);
            ASSERT_TRUE(response.ok()) << response.error().message();
            EXPECT_EQ(response->status, 200);
            EXPECT_EQ(response->body, "through the tunnel");
        }
    }
}

}  // namespace
}  // namespace tolm::nodes
