// Node identity: the source key says when two nodes of one source are the same node, and the node id is
// derived from (source, source key), so a node keeps its id across refreshes and imports. Also the check a
// node typed in by hand must pass. All pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "src/nodes/parser.hpp"

namespace tolm::nodes {

// SHA-256 hex over name, server, port, method joined by 0x1F. Fields are hashed exactly as given.
std::string source_key(std::string_view name, std::string_view server, std::uint16_t port,
                       std::string_view method);
// The same without the name, so a renamed subscription node keeps its key.
std::string url_source_key(std::string_view server, std::uint16_t port, std::string_view method);
// "nod_" and the first 16 hex digits of SHA-256 over source, 0x1F, source key.
std::string node_id(std::string_view source, std::string_view source_key);

// The manual node check; on success the trimmed name, server and lower-case method with the password as
// given. Does not look at the key length of the 2022 ciphers: callers run validate_method_password next.
base::Result<ParsedNode, ImportError> validate_manual(std::string_view name, std::string_view server,
                                                      std::uint16_t port, std::string_view password,
                                                      std::string_view method);

}  // namespace tolm::nodes
