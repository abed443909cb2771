// How many nodes the whole pool holds, counted by the store without reading the rows (the node-list event
// carries it after every change of the pool).
#pragma once

#include <cstdint>

#include "src/store/conn.hpp"
#include "src/store/error.hpp"

namespace tolm::store::configs {

StoreResult<std::int64_t> pool_node_count(Conn& conn);

}  // namespace tolm::store::configs
