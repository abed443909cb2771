// Creating the one global profile and editing it. Every check runs before the first write; the writes of one
// call go in one transaction, so a failure leaves the store as it was, and the events follow the commit.
// Neither touches a running connection: what they store is used by the next connect.
#include <algorithm>
#include <unordered_set>

#include "base/utf8.hpp"
#include "src/services/profiles/profile_checks.hpp"
#include "src/services/wired.hpp"
#include "src/store/db.hpp"

namespace tolm::services {

namespace {

using nlohmann::json;
namespace configs = store::configs;

// Takes a JSON record through typed reading, field checks and a database transaction, then answers
// with the profile as read back from the store. The helpers turn record members into optionals,
// where an empty one means the member was not given; the two service methods pass these on to the
// shared profile checks. Creation refuses to run when a profile exists and may also activate the
// new one, depending on the connection state. Editing first loads the profile, since some checks
// depend on its stored mode, and returns early when nothing would change.
Error invalid_write(std::string message, const char* reason) {
    return svc_error_with_details("INVALID_ARGUMENT", std::move(message), {{"reason", reason}});
}

// The record's fields as the callers hand them over: absent (or null), else of the expected type.
ServiceResult<std::optional<std::string>> typed_text_field(const json& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end() || it->is_null())
        return std::optional<std::string>();
    // A wrong type is an error and not "absent", so a mistyped field is not silently ignored. The
    // message names the key.
    if (!it->is_string())
        return base::err(invalid_write(std::string(key) + " 必须是字符串", "invalid_argument"));
    return std::optional<std::string>(it->get<std::string>());
}

// An empty array comes back as a present, empty list, which is not the same as absent: in
// config_update, "node_ids": [] replaces the node set with nothing, while leaving it out keeps the
// set.
ServiceResult<std::optional<std::vector<std::string>>> texts_field(const json& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end() || it->is_null())
        return std::optional<std::vector<std::string>>();
    bool texts = it->is_array();
    // One item that is not a string turns the flag false for good; an empty array leaves it true.
    if (texts)
        for (const auto& item : *it)
            texts = texts && item.is_string();
    if (!texts)
        return base::err(invalid_write(std::string(key) + " 必须是字符串数组", "invalid_argument"));
    return std::optional(it->get<std::vector<std::string>>());
}

// Unlike the readers above, this keeps null as a present value, so the caller decides. A null
// "listen_port" means no port, while a null "dns" reaches validate_dns and fails as not being an
// object.
std::optional<json> json_field(const json& record, const char* key) {
    const auto it = record.find(key);
    return it == record.end() ? std::nullopt : std::optional<json>(*it);
}

// The listen port's check for a profile in `connect_mode`: none in TUN mode, at least 1000 otherwise.
ServiceResult<std::uint16_t> checked_listen_port(const std::string& connect_mode, const json& port) {
    if (connect_mode == "tun")
        return base::err(invalid_write("接管全部流量不需要代理端口", "listen_port_not_allowed"));
    // The type test comes first because get would throw on a string; 1080.0 is refused as well,
    // being a float. The range is tested on 64 bits before the cast: 70000 cut to 16 bits would
    // become 4464 and look valid.
    if (!port.is_number_integer() || port.get<std::int64_t>() < 1000 || port.get<std::int64_t>() > 65535)
        return base::err(invalid_write("代理端口必须在 1000-65535 之间", "invalid_listen_port"));
    return static_cast<std::uint16_t>(port.get<std::int64_t>());
}

// A node set names each node once: a profile holds a node once, and a repeat would otherwise reach the
// store's uniqueness rule as an internal error halfway through the edit.
ServiceResult<void> check_distinct_nodes(const std::optional<std::vector<std::string>>& node_ids) {
    if (!node_ids)
        return {};
    // The views point into the strings of node_ids, which outlive the set. For ["a", "b", "a"] the
    // third insert fails and the error names "a".
    std::unordered_set<std::string_view> seen;
    for (const auto& id : *node_ids)
        if (!seen.insert(id).second)
            return base::err(svc_error_with_details("INVALID_ARGUMENT", "节点重复：" + id,
                                                    {{"reason", "duplicate_node_id"}, {"node_id", id}}));
    return {};
}

Error missing_nodes_error(const std::vector<std::string>& missing) {
    return svc_error_with_details("NOT_FOUND", "有节点不存在",
                                  {{"reason", "node_not_found"}, {"node_ids", missing}});
}

}  // namespace

JsonResult WiredServices::config_create(json record) {
    auto name = typed_text_field(record, "name");
    auto connect_mode = typed_text_field(record, "connect_mode");
    auto routing_mode = typed_text_field(record, "routing_mode");
    auto source = typed_text_field(record, "source");
    auto node_ids = texts_field(record, "node_ids");
    auto targets = texts_field(record, "targets");
    auto excludes = texts_field(record, "tun_excludes");
    // All fields are read first and their failures reported here, text fields before lists. Two
    // loops are needed because the two kinds of result have different types. After them the inner
    // optionals can be used.
    for (auto* read : {&name, &connect_mode, &routing_mode, &source})
        if (!*read)
            return base::err(std::move(read->error()));
    for (auto* read : {&node_ids, &targets, &excludes})
        if (!*read)
            return base::err(std::move(read->error()));
    if (auto distinct = check_distinct_nodes(*node_ids); !distinct)
        return base::err(std::move(distinct.error()));

    // An absent mode becomes an empty string and is left to the check. The trimmed word is the one
    // used from here on, for the port and exclusion checks and for the stored profile.
    const std::string mode(base::utf8::trim(connect_mode->value_or("")));
    if (auto checked = validate_connect_mode(mode); !checked)
        return base::err(std::move(checked.error()));
    // A missing routing_mode ends up as "" and fails with "invalid_routing_mode", so creation
    // requires one. Trimming happens only here: config_update passes the word on as given, so "
    // direct" fails there.
    const std::string routing(base::utf8::trim(routing_mode->value_or("")));
    if (auto checked = validate_routing_mode(routing); !checked)
        return base::err(std::move(checked.error()));
    // An empty list at creation means no targets, so it is neither checked nor stored.
    if (*targets && !(*targets)->empty())
        if (auto checked = validate_targets(**targets); !checked)
            return base::err(std::move(checked.error()));
    std::optional<std::uint16_t> listen_port;
    // null counts as no port, which also lets a TUN profile send the member; a number there would
    // be refused.
    if (const auto port = json_field(record, "listen_port"); port && !port->is_null()) {
        auto checked = checked_listen_port(mode, *port);
        if (!checked)
            return base::err(std::move(checked.error()));
        listen_port = *checked;
    }
    // Presence alone decides: even a blank source conflicts with node_ids. This keeps the seed and
    // node_ids branches of the write apart.
    if (*source && *node_ids)
        return base::err(invalid_write("source 与 nodeIds 不能同时使用", "source_and_node_ids_conflict"));
    auto dns = validate_dns(json_field(record, "dns"));
    if (!dns)
        return base::err(std::move(dns.error()));
    auto tun_excludes = validate_tun_excludes(mode, *excludes);
    if (!tun_excludes)
        return base::err(std::move(tun_excludes.error()));
    // A blank source leaves this unset. " SEED " is trimmed and lowercased to "seed"; "empty" is
    // accepted but starts no branch later, so it acts like no source.
    std::optional<std::string> seed_word;
    if (*source && !base::utf8::trim(**source).empty()) {
        seed_word = base::utf8::to_ascii_lower(base::utf8::trim(**source));
        if (*seed_word != "seed" && *seed_word != "empty")
            return base::err(invalid_write("source 只支持 seed 或 empty", "invalid_source"));
    }
    if (*node_ids) {
        auto conn = deps_.store->conn();
        auto missing = configs::missing_nodes(*conn, **node_ids);
        if (!missing)
            return base::err(from_store(missing.error()));
        if (!missing->empty())
            return base::err(missing_nodes_error(*missing));
    }

    // The state is read once, before the write. A connection still launching counts as busy, just
    // like a running one.
    const ConnectionState state = connection_state();
    const bool busy = state.running || state.launching;
    // The id is made up front because the insert, the nodes, the targets and the reads after the
    // commit all refer to it.
    const std::string id = configs::new_config_id();
    configs::Config created;
    bool activated = false;
    {
        auto conn = deps_.store->conn();
        auto global = configs::global(*conn);
        if (!global)
            return base::err(from_store(global.error()));
        if (*global)
            return base::err(svc_error_with_details("CONFLICT",
                                                    "现在只有一套全局配置，新节点用 node_attach 加进节点池",
                                                    {{"reason", "config_exists"}}));
        // From here to the commit each early return leaves tx uncommitted, which is what undoes
        // the rows already written. The writes must use this same conn to be part of it.
        auto tx = store::Transaction::begin(*conn);
        if (!tx)
            return base::err(from_store(tx.error()));
        configs::NewConfig input{
            id, name->value_or(""), mode, routing, std::move(*dns), std::move(*tun_excludes), listen_port};
        auto inserted = configs::create(*conn, input);
        if (!inserted)
            return base::err(config_store_error(inserted.error()));
        // An unset seed_word compares unequal to "seed", so no separate test is needed.
        if (seed_word == "seed") {
            if (auto seeded = materialize_seed_nodes_on(*conn, id); !seeded)
                return base::err(std::move(seeded.error()));
        } else if (*node_ids) {
            if (auto replaced = configs::replace_nodes(*conn, id, **node_ids); !replaced)
                return base::err(config_store_error(replaced.error()));
        }
        if (*targets && !(*targets)->empty())
            if (auto stored = configs::set_route_targets(*conn, id, json(**targets)); !stored)
                return base::err(config_store_error(stored.error()));
        // The read runs inside the transaction and sees its own writes. It can fail in two ways, a
        // store error or no record, and each gets its own answer.
        auto reloaded = configs::get(*conn, id);
        if (!reloaded || !*reloaded)
            return base::err(reloaded ? svc_error("NOT_FOUND", "配置不存在") : from_store(reloaded.error()));
        created = std::move(**reloaded);
        auto active = configs::active(*conn);
        if (!active)
            return base::err(from_store(active.error()));
        // The new profile is left inactive only if another is active and the connection is busy.
        // With no active profile it is activated even while busy; with an idle connection it is
        // activated in either case.
        if (!(*active && busy)) {
            if (auto made = configs::activate(*conn, id); !made)
                return base::err(from_store(made.error()));
            activated = true;
        }
        if (auto committed = tx->commit(); !committed)
            return base::err(from_store(committed.error()));
    }
    // This copy was read before activation, so the "activated" event below needs a fresh read of
    // the profile.
    emit_config_changed("created", created);
    if (activated) {
        auto reloaded = require_config(id);
        if (!reloaded)
            return base::err(std::move(reloaded.error()));
        emit_config_changed("activated", *reloaded);
    }
    // The answer comes from the store, so it shows the activation too. A failure here or in the
    // read above comes after the commit: the caller gets an error, but the profile exists.
    auto final_profile = require_config(id);
    if (!final_profile)
        return base::err(std::move(final_profile.error()));
    return config_detail_json(*final_profile);
}

JsonResult WiredServices::config_update(std::optional<std::string> profile_id, json record) {
    // The member's presence is enough to refuse the edit, even if it is null or equals the stored
    // mode.
    if (record.contains("connect_mode"))
        return base::err(invalid_write("改接管方式请到设置里切换", "use_config_set_mode"));
    auto name = typed_text_field(record, "name");
    auto routing_mode = typed_text_field(record, "routing_mode");
    auto node_ids = texts_field(record, "node_ids");
    auto targets = texts_field(record, "targets");
    auto excludes = texts_field(record, "tun_excludes");
    for (auto* read : {&name, &routing_mode})
        if (!*read)
            return base::err(std::move(read->error()));
    for (auto* read : {&node_ids, &targets, &excludes})
        if (!*read)
            return base::err(std::move(read->error()));
    if (auto distinct = check_distinct_nodes(*node_ids); !distinct)
        return base::err(std::move(distinct.error()));

    // The profile is loaded before the remaining checks because the port and the exclusions are
    // judged by its stored connection_mode.
    auto resolved = resolve_config(profile_id);
    if (!resolved)
        return base::err(std::move(resolved.error()));
    const configs::Config profile = std::move(*resolved);
    if (*routing_mode)
        if (auto checked = validate_routing_mode(**routing_mode); !checked)
            return base::err(std::move(checked.error()));
    // Three states: absent, null (clear) or a port.
    std::optional<std::optional<std::uint16_t>> listen_port;
    if (const auto port = json_field(record, "listen_port")) {
        // The outer optional is now set and the inner one empty, which means clear. A null port
        // therefore passes in TUN mode too, where a number is refused.
        listen_port.emplace();
        if (!port->is_null()) {
            auto checked = checked_listen_port(profile.connection_mode, *port);
            if (!checked)
                return base::err(std::move(checked.error()));
            *listen_port = *checked;
        }
    }
    std::optional<json> dns;
    // Leaving the member out keeps the stored settings. {"dns": {"mode": "auto"}} is filled up
    // with empty lists, so it resets the candidates and does not merge with them.
    if (const auto given = json_field(record, "dns")) {
        auto checked = validate_dns(given);
        if (!checked)
            return base::err(std::move(checked.error()));
        dns = std::move(*checked);
    }
    std::optional<json> tun_excludes;
    if (*excludes) {
        auto checked = validate_tun_excludes(profile.connection_mode, *excludes);
        if (!checked)
            return base::err(std::move(checked.error()));
        tun_excludes = std::move(*checked);
    }
    // The old node list has to be read before replace_nodes runs: it is compared with the new one,
    // and later shows which nodes were taken out.
    std::vector<configs::Node> current;
    {
        auto conn = deps_.store->conn();
        if (*node_ids) {
            auto missing = configs::missing_nodes(*conn, **node_ids);
            if (!missing)
                return base::err(from_store(missing.error()));
            if (!missing->empty())
                return base::err(missing_nodes_error(*missing));
        }
        auto listed = configs::list_nodes(*conn, profile.id);
        if (!listed)
            return base::err(from_store(listed.error()));
        current = std::move(*listed);
    }
    if (*targets) {
        // This branch applies to a profile already stored as "proxy_selected", since the check
        // above refuses that word as a new value. Even a mere rename of such a profile fails here
        // if it has no stored targets and brings none.
        if (auto checked = validate_targets(**targets); !checked)
            return base::err(std::move(checked.error()));
    } else if (routing_mode->value_or(profile.routing_mode) == "proxy_selected" &&
               !(profile.route_targets.is_array() && !profile.route_targets.empty())) {
        return base::err(svc_error_with_details("PRECONDITION_FAILED", "指定服务走 VPN 时至少要选一个分类",
                                                {{"reason", "route_targets_empty"}}));
    }

    std::vector<std::string> current_ids;
    for (const auto& node : current)
        current_ids.push_back(node.id);
    // A field that was not given counts as equal. Node order matters: ["b", "a"] against a stored
    // ["a", "b"] is a change. DNS settings are compared in their filled-up form, so {"mode":
    // "auto"} equals the stored default.
    const bool unchanged =
        (!*name || std::string(base::utf8::trim(**name)) == profile.name) &&
        (!*routing_mode || **routing_mode == profile.routing_mode) &&
        (!listen_port || *listen_port == profile.listen_port) && (!dns || *dns == profile.dns) &&
        (!tun_excludes || *tun_excludes == profile.tun_excludes) &&
        (!*node_ids || **node_ids == current_ids) && (!*targets || json(**targets) == profile.route_targets);
    // Without a change there is no write and no event, and the answer is the profile loaded above.
    if (unchanged)
        return config_detail_json(profile);

    {
        auto conn = deps_.store->conn();
        auto tx = store::Transaction::begin(*conn);
        if (!tx)
            return base::err(from_store(tx.error()));
        // Members not given stay empty in the patch. listen_port keeps its three states, so the
        // store can tell "leave it" from "clear it".
        configs::ConfigPatch patch;
        patch.name = *name;
        patch.routing_mode = *routing_mode;
        patch.listen_port = listen_port;
        patch.dns = dns;
        patch.tun_excludes = tun_excludes;
        if (auto updated = configs::update(*conn, profile.id, patch); !updated)
            return base::err(config_store_error(updated.error()));
        if (*node_ids) {
            if (auto replaced = configs::replace_nodes(*conn, profile.id, **node_ids); !replaced)
                return base::err(config_store_error(replaced.error()));
            // Free nodes taken out stay out of later free-node refreshes; those put back may return. The
            // bookkeeping never fails the edit.
            const std::unordered_set<std::string> listed((*node_ids)->begin(), (*node_ids)->end());
            // With free nodes s1 and s2 stored and [s2, s3] given, s1 gets an exclusion here. The
            // exclusion is recorded under source_key, not under the node's id.
            for (const auto& node : current)
                if (node.source == "seed" && !listed.contains(node.id))
                    (void)configs::record_seed_exclusion(*conn, node.source_key);
            // This covers each listed node and not just the added ones, so s2 in that case has its
            // exclusion lifted too. A failed lookup skips the node.
            for (const auto& node_id : listed)
                if (auto node = configs::get_node(*conn, node_id); node && *node && (*node)->source == "seed")
                    (void)configs::remove_seed_exclusion(*conn, (*node)->source_key);
        }
        // An empty list that passed the check is written as [], while an absent one leaves the
        // stored targets alone.
        if (*targets)
            if (auto stored = configs::set_route_targets(*conn, profile.id, json(**targets)); !stored)
                return base::err(config_store_error(stored.error()));
        if (auto committed = tx->commit(); !committed)
            return base::err(from_store(committed.error()));
    }
    // The commit is done, so an error here does not undo the edit; it also skips both events.
    auto reloaded = require_config(profile.id);
    if (!reloaded)
        return base::err(std::move(reloaded.error()));
    emit_config_changed("updated", *reloaded);
    // The node event follows the profile event and is sent whenever node_ids was given and
    // something was written, even if the node list itself stayed the same.
    if (*node_ids)
        emit_node_list_changed("bindings_changed", profile.id, {});
    return config_detail_json(*reloaded);
}

}  // namespace tolm::services
