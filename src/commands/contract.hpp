// The command table as the page's contract: what a command lets through before its body acts, the
// TypeScript module the front end compiles against (frontend/src/agent/contract.gen.ts), and the check of
// the argument values the front end's call sites can send.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "src/commands/invocation.hpp"
#include "src/commands/registry.hpp"

namespace tolm::commands {

// What the command answers for `payload` up to its body's own work: the decoded arguments, or the rejection
// the page gets, which is the decoding text (a JSON string, as dispatch_command answers it) or, for a word
// outside an argument's set, the owning module's refusal (its command error value).
base::Result<nlohmann::json, nlohmann::json> admit(const Entry& entry, Payload payload);

// The faults of a command's reply value against the shape its row declares; one fault when it declares none.
std::vector<std::string> reply_faults(const Entry& entry, const nlohmann::json& value);

// The shapes of the table (named shapes, event payloads, replies) that do not parse or name an unknown name,
// and each command that declares no reply shape.
std::vector<std::string> shape_table_errors(const Registry& registry);

// A recorded answer of the dispatcher ({"command", "reply"}) or a recorded event ({"event", "payload"}), with
// its "name" for the messages, checked against the declared shape: one line per fault.
std::vector<std::string> check_recorded(const Registry& registry, const nlohmann::json& file);

// The generated TypeScript module: the word sets, each command's argument types and decoding rules, the
// refusals of the word sets, the real decoder's answers to a set of sample payloads, the error codes each
// command documents, the reply shapes and the events with their payloads.
std::string contract_module(const Registry& registry);

// The call sites found in the front end, as `[{"site", "command", "args": {key: [candidate...]} | null}]`
// where a candidate is {"value": v} (a value the site can send), {"absent": true} (the key left out) or
// {"any": "string" | "number" | "boolean" | "array" | "object" | "unknown"} (any value of that kind), each
// with its "from" (file:line), checked against the table: each candidate through admit. One line per fault;
// none when every value is admitted.
std::vector<std::string> check_call_sites(const Registry& registry, const nlohmann::json& sites);

}  // namespace tolm::commands
