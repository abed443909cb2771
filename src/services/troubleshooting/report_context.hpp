// What a problem report and an issue-wall post learn of the store: profile names and count, the active
// profile's node count and routing mode, every node once (attached ones first, then the pool) with its
// address, name and protocol word and, from the secret store, its password (to be masked), and the stored
// domain preference. Reads under the caller's connection.
#pragma once

#include "src/reports/scene.hpp"

namespace tolm::secrets {
class SecretsStore;
}
namespace tolm::store {
class Conn;
}

namespace tolm::services {

// Fills the store's part of the context; a failing read leaves its part empty. The passwords come from
// `secrets` in one read (none without one).
void fill_report_context(store::Conn& conn, reports::ReportContext& context, secrets::SecretsStore* secrets);

}  // namespace tolm::services
