// The word sets of the command table's arguments, each bound to the list and the check of the module that
// owns it, so that the table, the page's contract and the owner's refusal are one.
#pragma once

#include "src/commands/decode.hpp"

namespace tolm::commands::words {

extern const Words kConnectMode;   // "connectMode" of config_create, "mode" of config_set_mode
extern const Words kRoutingMode;   // "routingMode" of config_create, "mode" of route_set_mode
extern const Words kRepairAction;  // "action" of net_repair
extern const Words kQuitAction;    // "action" of quit_decision
extern const Words kProtocol;      // "protocol" of the AI service records
extern const Words kClientApp;     // "client" of mobile_clients_qr
extern const Words kLanguage;      // "language" of app_language_set

}  // namespace tolm::commands::words
