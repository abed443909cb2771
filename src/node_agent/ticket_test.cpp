/*
 * Checks how tickets are parsed, how fingerprints are read, how clients are built from them, and
 * how they are fetched from a fake control plane. The parsing cases start from one good ticket and
 * spoil a single field, so the field named in the failure is the one that was changed. The
 * fetching test also counts requests, to show that an ill-formed server id is stopped before the
 * network.
 */
#include "src/node_agent/ticket.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/control_plane/client.hpp"
#include "src/control_plane/control_plane_test_support.hpp"
#include "testing/control_plane_server.hpp"
#include "testing/test_ca.hpp"

namespace tolm::node_agent {
namespace {

using nlohmann::json;

// 64 digits make the 32 bytes a fingerprint needs, each of them 0xaa.
const std::string kPinHex(64, 'a');

// Holds the three required fields and no "ca_pem", so a test that needs a CA adds it.
json good_ticket() {
    return json{
        {"endpoint", "https://agent.example:8443/mcp"}, {"token", "tok"}, {"cert_fingerprint", kPinHex}};
}

TEST(AgentTicketTest, FieldsAreCheckedInOrder) {
    auto ok = AgentTicket::parse(good_ticket());
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->endpoint, "https://agent.example:8443/mcp");
    EXPECT_EQ(ok->token, "tok");
    EXPECT_EQ(ok->cert_fingerprint[0], 0xaa);
    EXPECT_FALSE(ok->ca_pem);

    struct Case {
        const char* key;
        json value;  // null: removed
        std::string field;
    };
    // The fingerprint lengths surround the valid 64 digits: 62 make 31 bytes, 66 make 33, and 63
    // do not divide into whole bytes.
    for (const auto& c : std::vector<Case>{
             {"endpoint", "http://agent.example/mcp", "endpoint"},
             {"endpoint", "https:///mcp", "endpoint"},
             {"endpoint", nullptr, "endpoint"},
             {"token", "", "token"},
             {"token", 42, "token"},
             {"cert_fingerprint", std::string(62, 'a'), "cert_fingerprint"},
             {"cert_fingerprint", std::string(66, 'a'), "cert_fingerprint"},
             {"cert_fingerprint", std::string(63, 'a'), "cert_fingerprint"},
             {"cert_fingerprint", 7, "cert_fingerprint"},
         }) {
        // A fresh copy for each case, so an earlier change cannot cause the failure.
        json reply = good_ticket();
        if (c.value.is_null())
            reply.erase(c.key);
        else
            reply[c.key] = c.value;
        auto got = AgentTicket::parse(reply);
        ASSERT_FALSE(got) << reply;
        EXPECT_EQ(got.error().kind, AgentFailure::Kind::BadResponse);
        EXPECT_EQ(got.error().text, c.field) << reply;
    }
    // A reply that is not an object has no fields at all, so the first one checked is reported.
    EXPECT_EQ(AgentTicket::parse(json()).error().text, "endpoint");

    json blank_ca = good_ticket();
    blank_ca["ca_pem"] = " \n\t\n";
    EXPECT_FALSE(AgentTicket::parse(blank_ca)->ca_pem);
    json with_ca = good_ticket();
    // The leading newline must survive, since the CA text is kept as received and trimmed only for
    // the blank test.
    with_ca["ca_pem"] = "\n-----BEGIN CERTIFICATE-----\n";
    EXPECT_EQ(AgentTicket::parse(with_ca)->ca_pem, "\n-----BEGIN CERTIFICATE-----\n");
}

TEST(AgentTicketTest, FingerprintForms) {
    // Builds "0F:0F:...:0F", 32 pairs with a colon before all but the first.
    std::string pairs;
    for (int i = 0; i < 32; ++i)
        pairs += (i ? ":" : "") + std::string("0F");
    auto colon = parse_fingerprint(pairs);
    ASSERT_TRUE(colon);
    EXPECT_EQ((*colon)[31], 0x0f);
    // Mixed separators are dropped: four digits from "ab cd-" and 60 zeros make 64.
    EXPECT_TRUE(parse_fingerprint("ab cd-" + std::string(60, '0')));
    EXPECT_FALSE(parse_fingerprint(pairs.substr(3)));  // 31 bytes
    EXPECT_FALSE(parse_fingerprint(pairs + ":0F"));    // 33 bytes
}

TEST(AgentTicketTest, ClientForRefusesAnUnreadableCa) {
    // parse() does not look inside the CA text, so a broken certificate shows up only when the
    // client is built.
    auto ticket = *AgentTicket::parse(good_ticket());
    ticket.ca_pem = "-----BEGIN CERTIFICATE-----\nnope\n-----END CERTIFICATE-----\n";
    auto ca = client_for(ticket, false);
    ASSERT_FALSE(ca);
    EXPECT_EQ(ca.error().text, "ca_pem");
    // Without any CA certificate the CA mode is refused in the same way and does not go on with
    // the system's roots alone.
    ticket.ca_pem.reset();
    EXPECT_EQ(client_for(ticket, false).error().text, "ca_pem");
    // The same ticket still works by pin, which needs only the fingerprint.
    auto pinned = client_for(ticket, true);
    ASSERT_TRUE(pinned);
    EXPECT_EQ(pinned->options().pinned_leaf_sha256, ticket.cert_fingerprint);
    EXPECT_EQ(pinned->options().total_timeout.count(), 0);
}

TEST(ControlPlaneTicketsTest, TicketFromTheControlPlaneAndNoRequestForABadId) {
    control_plane::test::process_stores();
    control_plane::test::reset_account();
    testing::TestCa ca;
    testing::FakeControlPlane plane(ca);
    control_plane::configure({plane.base_url(), ca.ca_file().string()});
    // Only this id has a ticket, so the well-formed "srv_b2" below reaches the server and comes
    // back as NOT_FOUND.
    plane.set_agent_ticket("srv_a1", good_ticket());

    ControlPlaneTickets tickets;
    auto got = tickets.fetch("srv_a1");
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->token, "tok");
    EXPECT_EQ(plane.count("/v1/servers/srv_a1/agent-token"), 1u);

    auto gone = tickets.fetch("srv_b2");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, AgentFailure::Kind::TokenUnavailable);
    EXPECT_EQ(gone.error().cp_error->code, "NOT_FOUND");

    // Taken after the two real fetches; an equal count at the end proves that none of the bad ids
    // led to a request.
    const auto before = plane.server().request_count();
    // A path that climbs out of its segment, an escaped slash, and a prefix with nothing after it.
    for (const char* bad : {"srv_a1/../x", "srv_a%2F", "srv_"}) {
        auto refused = tickets.fetch(bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().kind, AgentFailure::Kind::TokenUnavailable);
        EXPECT_EQ(refused.error().cp_error->code, "INVALID_ARGUMENT");
        EXPECT_EQ(refused.error().cp_error->reason(), "invalid_server_id");
    }
    EXPECT_EQ(plane.server().request_count(), before);
    // Clears the configuration, which would otherwise go on naming a fake server that ends with
    // this test.
    control_plane::configure({});
}

}  // namespace
}  // namespace tolm::node_agent
