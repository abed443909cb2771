// For tests that lay out what a user had before the program starts: a profile and a node of it in a store
// (the node's password, when a test needs one, goes to the secret store under "node:" and the node's id).
// Include from tests and test support only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "src/store/configs.hpp"
#include "src/store/db.hpp"

namespace tolm::store::test {

// A profile made the active one.
inline void add_active_profile(Conn& conn, const std::string& id, const std::string& name,
                               const std::string& connection_mode, const std::string& routing_mode,
                               std::optional<std::uint16_t> listen_port = std::nullopt) {
    configs::NewConfig profile;
    profile.id = id;
    profile.name = name;
    profile.connection_mode = connection_mode;
    profile.routing_mode = routing_mode;
    profile.dns = nlohmann::json::parse(configs::DEFAULT_DNS_JSON);
    profile.listen_port = listen_port;
    ASSERT_TRUE(configs::create(conn, profile));
    ASSERT_TRUE(configs::activate(conn, id));
}

// A node added by hand to the profile, its password referred to as "node:<id>".
inline void add_manual_node(Conn& conn, const std::string& profile, const std::string& id,
                            const std::string& name, const std::string& server, std::uint16_t port,
                            const std::string& method) {
    configs::NodeInput n;
    n.id = id;
    n.name = name;
    n.server = server;
    n.port = port;
    n.method = method;
    n.password_ref = "node:" + id;
    n.source = "manual";
    n.source_key = id;
    ASSERT_TRUE(configs::upsert_node(conn, n));
    ASSERT_TRUE(configs::attach_node(conn, profile, id));
}

}  // namespace tolm::store::test
