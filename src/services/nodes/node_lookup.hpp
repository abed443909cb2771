// Internal to src/services: one stored node by id, as the node operations look it up.
#pragma once

#include <string>

#include "src/services/error.hpp"
#include "src/store/configs.hpp"

namespace tolm::store {
class Store;
}

namespace tolm::services {

// The node, or NOT_FOUND "节点不存在" with the reason "node_not_found"; store errors by their kind.
ServiceResult<store::configs::Node> require_node(store::Store& store, const std::string& node_id);

}  // namespace tolm::services
