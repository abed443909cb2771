// Node import, creation, editing and attaching: new nodes go to the one global profile, passwords to the
// secret store, and a running connection on that profile is rebuilt after creation, editing and attaching
// (never after an import).
#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <unordered_set>

#include "base/http.hpp"
#include "base/json_optional.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "src/nodes/keys.hpp"
#include "src/services/nodes/node_lookup.hpp"
#include "src/services/wired_impl.hpp"
#include "src/store/conn.hpp"
#include "src/store/db.hpp"
#include "src/supervisor/manager_stop.hpp"

namespace tolm::services {

namespace {

using nlohmann::json;
using store::configs::Config;
using store::configs::Node;

// 1'048'576 is 1024 × 1024. It caps the body fetched by a URL import; pasted text is not measured
// against it.
constexpr std::uint64_t kImportBodyCap = 1'048'576;

// For comparing only: " AES-256-GCM " becomes "aes-256-gcm", while stored values keep the spelling
// they were given. Only ASCII letters are folded.
std::string lower_trimmed(std::string_view text) {
    std::string out(base::utf8::trim(text));
    std::transform(out.begin(), out.end(), out.begin(), [](char c) { return base::utf8::ascii_lower(c); });
    return out;
}

Error not_global_error(std::string_view message) {
    return svc_error_with_details("CONFLICT", std::string(message), {{"reason", "not_global_config"}});
}

// The reason word is the same either way; only the retry flag differs. node_update passes false
// because its save has already gone through, node_attach passes true because no node has been
// bound yet.
Error switch_in_progress(std::string message, bool retryable) {
    if (retryable)
        return svc_error_retryable("CONFLICT", std::move(message), {{"reason", "switch_in_progress"}});
    return svc_error_with_details("CONFLICT", std::move(message), {{"reason", "switch_in_progress"}});
}

// The details of an import error: its kind's reason word, and "skip_reason" when every entry was skipped for
// the one reason (the window words both).
json import_details(const nodes::ImportError& e) {
    json details{{"reason", e.code()}};
    if (e.skip_reason)
        details["skip_reason"] = *e.skip_reason;
    return details;
}

json skipped_json(const std::vector<nodes::SkippedNode>& parser,
                  const std::vector<nodes::SkippedNode>& dups) {
    // The parser's skips come first, then the duplicates found while storing. Only the name (null
    // if the entry had none) and the reason code are passed on, not the message.
    json out = json::array();
    for (const auto* list : {&parser, &dups})
        for (const auto& s : *list)
            out.push_back({{"name", base::or_null(s.name)}, {"reason", nodes::skip_reason_code(s.reason)}});
    return out;
}

// A validation failure of the typed-in fields.
Error validation_error(const nodes::ImportError& e, bool method_check) {
    // Two routes lead to "unsupported_method": the caller was checking method against password, or
    // the validator itself reported the NotSubscription kind. Anything else is a plain
    // "invalid_argument".
    const bool method = method_check || e.kind == nodes::ImportErrorKind::NotSubscription;
    return svc_error_with_details("INVALID_ARGUMENT", e.message,
                                  {{"reason", method ? "unsupported_method" : "invalid_argument"}});
}

// A missing key, a null and a value of another type all give nothing, so {"name": 5} reads the
// same as no name at all.
std::optional<std::string> text_field(const json& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// Only a JSON integer counts, so "443" in quotes gives nothing. The range is checked before
// narrowing: 70000 gives nothing, where a bare cast to 16 bits would yield 4464. Zero passes and
// is left to the validator.
std::optional<std::uint16_t> port_field(const json& record) {
    const auto it = record.find("port");
    if (it == record.end() || !it->is_number_integer())
        return std::nullopt;
    const auto v = it->get<std::int64_t>();
    if (v < 0 || v > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

}  // namespace

ServiceResult<Node> require_node(store::Store& store, const std::string& node_id) {
    // The lambda ends the connection's life before the result is examined. The result has two
    // layers: the outer one is a store error, the inner one tells whether the node exists.
    auto found = [&] {
        auto conn = store.conn();
        return store::configs::get_node(*conn, node_id);
    }();
    if (!found)
        return base::err(from_store(found.error()));
    if (!*found)
        return base::err(svc_error_with_details("NOT_FOUND", "节点不存在", {{"reason", "node_not_found"}}));
    return std::move(**found);
}

// Finds the profile new nodes go to. Without an id the global profile is used, and created if
// there is none. With an id nothing is created: the profile must exist and be the global one.
ServiceResult<Config> WiredServices::import_target(const std::optional<std::string>& profile_id) {
    if (!profile_id) {
        auto conn = deps_.store->conn();
        auto ensured = store::configs::ensure_global(*conn);
        if (!ensured)
            return base::err(from_store(ensured.error()));
        return std::move(ensured->config);
    }
    auto loaded = require_config(*profile_id);
    if (!loaded)
        return loaded;
    auto global = [&] {
        auto conn = deps_.store->conn();
        return store::configs::global(*conn);
    }();
    if (!global)
        return base::err(from_store(global.error()));
    // Also refuses when there is no global profile at all, so an existing profile is not accepted
    // merely because nothing contradicts it.
    if (!*global || (*global)->id != *profile_id)
        return base::err(not_global_error("现在只有一套全局配置，节点只能加到它上面"));
    return loaded;
}

// Stores each node's password, its row and, if a profile is given, its link. It works on the
// caller's connection and opens no transaction, so a caller that needs all or nothing must open
// one, as node_attach does. The first error ends the batch. Passwords go to the secret store,
// which a database rollback does not reach.
ServiceResult<WiredServices::AddedNodes> WiredServices::add_parsed_nodes_on(
    store::Conn& conn, const std::optional<std::string>& config_id,
    const std::vector<nodes::ParsedNode>& parsed, const std::string& source, bool skip_duplicates) {
    AddedNodes out;
    for (const auto& p : parsed) {
        // A node from a URL is identified without its name, so an entry that was merely renamed at
        // the source keeps its key. For other sources the name is part of the key: one server
        // entered under two names makes two nodes.
        const std::string key = source == "url" ? nodes::url_source_key(p.server, p.port, p.method)
                                                : nodes::source_key(p.name, p.server, p.port, p.method);
        // The id follows from source and key, and the password reference from the id: id "x" gives
        // "node:x".
        const std::string id = nodes::node_id(source, key);
        const std::string ref = "node:" + id;
        // On for imports, where a known node is reported and left untouched. An entry repeated
        // within one batch is caught too, since its first copy is already stored on this
        // connection. Off for manual creation and seed nodes, which go on to the upsert.
        if (skip_duplicates) {
            auto found = store::configs::find_node_by_source_key(conn, source, key);
            if (!found)
                return base::err(from_store(found.error()));
            if (*found) {
                out.duplicates.push_back({"节点池里已有相同节点", p.name, nodes::SkipReason::Duplicate});
                continue;
            }
        }
        // A blank password fails the whole batch, not just this entry, and does so before anything
        // is written for it.
        if (base::utf8::trim(p.password).empty())
            return base::err(from_secret(secrets::SecretError{secrets::SecretError::Kind::Empty, {}}));
        secrets::SecretsStore* secrets = impl_->secret_store();
        if (secrets == nullptr)
            return base::err(from_secret(secrets::SecretError::not_installed()));
        // The password goes in before the row, so no row is written whose reference has no secret
        // behind it.
        if (auto set = secrets->set(ref, p.password); !set)
            return base::err(from_secret(set.error()));
        store::configs::NodeInput input{id, p.name, p.server, p.port, p.method, ref, source, key};
        auto stored = store::configs::upsert_node(conn, input);
        if (!stored) {
            (void)secrets->remove(ref);
            return base::err(from_store(stored.error()));
        }
        // Without a profile the node only enters the pool; node_attach uses this and links its
        // nodes later in one call.
        if (config_id) {
            if (auto linked = store::configs::attach_node(conn, *config_id, id); !linked)
                return base::err(from_store(linked.error()));
        }
        out.stored.push_back(std::move(*stored));
    }
    // Confirms that the profile the nodes were linked to can still be read. Skipped when nothing
    // was stored, so a batch of nothing but duplicates succeeds without this read.
    if (config_id && !out.stored.empty()) {
        auto profile = store::configs::get(conn, *config_id);
        if (!profile)
            return base::err(from_store(profile.error()));
        if (!*profile)
            return base::err(svc_error("NOT_FOUND", "配置不存在"));
    }
    return out;
}

namespace {

// What both imports answer once the parser has spoken: stores, announces and builds the answer.
struct ImportRun {
    // Holds references to the caller's target and parsed list, so it must not outlive them; both
    // imports build it as a temporary and call finish() in the same statement.
    WiredServices& services;
    const Config& target;
    const nodes::Subscription& parsed;
    std::string source;
    std::string reason;

    JsonResult finish() {
        // The lambda gives the connection back before the events go out and the profile is read
        // again.
        auto added = [&] {
            auto conn = services.store()->conn();
            return services.add_parsed_nodes_on(*conn, target.id, parsed.nodes, source, true);
        }();
        if (!added)
            return base::err(std::move(added).error());
        json nodes = json::array();
        std::vector<std::string> ids;
        for (const auto& n : added->stored) {
            nodes.push_back(node_json(n));
            ids.push_back(n.id);
        }
        // An import that adds nothing is still a success: with three parsed nodes all in the pool,
        // "imported" is 0, the three appear under "skipped" and no event is sent.
        if (!ids.empty()) {
            services.emit_node_list_changed(reason, target.id, ids);
            // The nodes are already stored here, so failing to read the profile again only drops
            // this event, not the import.
            if (auto again = services.require_config(target.id))
                services.emit_config_changed("updated", *again);
        }
        return json{{"imported", ids.size()},
                    {"nodes", std::move(nodes)},
                    {"skipped", skipped_json(parsed.skipped, added->duplicates)}};
    }
};

}  // namespace

JsonResult WiredServices::node_import_text(std::optional<std::string> profile_id, std::string text) {
    // Resolved before parsing: a wrong profile id is reported ahead of bad text, and a call
    // without an id ensures the global profile even if the text then turns out unusable.
    auto target = import_target(profile_id);
    if (!target)
        return base::err(std::move(target).error());
    auto parsed = nodes::parse_subscription(text);
    if (!parsed) {
        base::log::debug(kLogTarget, "粘贴导入解析失败：{}", parsed.error().message);
        // NotSubscription gets the message about a configuration file without usable nodes; every
        // other kind gets the one listing the accepted formats. If the parser explains its skips,
        // that text is appended after a colon.
        const bool config = parsed.error().kind == nodes::ImportErrorKind::NotSubscription;
        std::string message = config ? "配置文件里没有可用的 Shadowsocks 节点"
                                     : "内容里没有可用的节点（支持 ss:// 链接、Clash 或 sing-box 配置）";
        if (const auto& why = parsed.error().skip_message)
            message += "：" + *why;
        return base::err(
            svc_error_with_details("INVALID_ARGUMENT", std::move(message), import_details(parsed.error())));
    }
    // Source "manual" puts the name into the node's key and leaves its connection settings
    // editable in node_update.
    return ImportRun{*this, *target, *parsed, "manual", "manual_create"}.finish();
}

JsonResult WiredServices::node_import_url(std::optional<std::string> profile_id, std::string url) {
    auto target = import_target(profile_id);
    if (!target)
        return base::err(std::move(target).error());
    auto parsed_url = base::parse_url(url);
    if (!parsed_url)
        return base::err(svc_error_with_details("INVALID_ARGUMENT", "链接无效", {{"reason", "invalid_url"}}));
    if (parsed_url->scheme != "https")
        return base::err(
            svc_error_with_details("INVALID_ARGUMENT", "链接必须是 HTTPS", {{"reason", "insecure_url"}}));
    // An empty user name is let through, but a password part is refused even when it is empty.
    if ((parsed_url->user && !parsed_url->user->empty()) || parsed_url->password)
        return base::err(svc_error_with_details("INVALID_ARGUMENT", "链接里不能带用户名或密码",
                                                {{"reason", "invalid_url"}}));

    // Fetching, the text check and parsing end in one error type, so a single mapping below serves
    // all three. Only a failed fetch becomes UPSTREAM_ERROR; content that arrived but cannot be
    // used is INVALID_ARGUMENT.
    auto imported = [&]() -> base::Result<nodes::Subscription, nodes::ImportError> {
        auto fetched = public_http::get(parsed_url->text, std::nullopt, kImportBodyCap, deps_.import_fetch);
        if (!fetched)
            return base::err(nodes::ImportError{nodes::ImportErrorKind::FetchFailed, fetched.error()});
        // Checked before parsing, so the parser and the JSON answers built from its names only
        // meet valid UTF-8.
        if (!base::utf8::is_valid(fetched->body))
            return base::err(
                nodes::ImportError{nodes::ImportErrorKind::NotNodeText, "链接内容不是 UTF-8 文本"});
        return nodes::parse_subscription(fetched->body);
    }();
    if (!imported) {
        const auto& e = imported.error();
        return base::err(svc_error_with_details(
            e.kind == nodes::ImportErrorKind::FetchFailed ? "UPSTREAM_ERROR" : "INVALID_ARGUMENT", e.message,
            import_details(e)));
    }
    // Source "url" leaves the name out of the node's key and makes node_update refuse changes to
    // its connection settings.
    return ImportRun{*this, *target, *imported, "url", "url_import"}.finish();
}

// Creates one node from typed-in fields. The node is saved before the running connection is
// considered, so trouble with the rebuild is reported inside a successful answer.
JsonResult WiredServices::node_create(json record) {
    auto target = import_target(text_field(record, "config_id"));
    if (!target)
        return base::err(std::move(target).error());
    const auto port = port_field(record);
    // Absent or wrongly typed fields are passed on as "" or 0, which leaves the verdict and the
    // wording of the error to the validator.
    auto valid = nodes::validate_manual(
        text_field(record, "name").value_or(""), text_field(record, "server").value_or(""), port.value_or(0),
        text_field(record, "password").value_or(""), text_field(record, "method").value_or(""));
    if (!valid)
        return base::err(validation_error(valid.error(), false));
    // A separate step because a method can be known and still not fit the password given; its
    // failures are always reported as "unsupported_method".
    if (auto ok = nodes::validate_method_password(valid->method, valid->password); !ok)
        return base::err(validation_error(ok.error(), true));

    auto added = [&] {
        auto conn = deps_.store->conn();
        // Duplicates are not skipped, so entering a node whose name, server, port and method match
        // an existing one goes to the upsert and takes the new password.
        return add_parsed_nodes_on(*conn, target->id, {*valid}, "manual", false);
    }();
    if (!added)
        return base::err(std::move(added).error());
    if (added->stored.empty())
        return base::err(svc_error("INTERNAL", "节点写入失败"));
    const Node node = added->stored.front();

    emit_node_list_changed("manual_create", target->id, {node.id});
    if (auto again = require_config(target->id))
        emit_config_changed("updated", *again);

    json rebuild;
    // A variable declared in an if condition lives through its else branches, so the guard is
    // still held while rebuild_running_config runs. Moving that call out of the chain would
    // release the guard first.
    if (auto guard = mode_switches_.try_begin(target->id); !guard) {
        rebuild = json{{"reason", "switch_in_progress"}, {"status", "skipped"}};
    } else if (auto profile = require_config(target->id); !profile) {
        rebuild = json{{"reason", "config_missing"}, {"status", "skipped"}};
    } else {
        rebuild = rebuild_running_config(RebuildReason::nodes_added({node.id}), *profile);
    }
    json out = node_json(node);
    out["unavailable_reason"] = nullptr;
    out["runtime_rebuild"] = std::move(rebuild);
    return out;
}

// Edits a stored node. Everything is validated first; then a connection using the node is stopped
// if its settings change, the password and the row are written, and a running connection that
// merely contains the node is rebuilt.
JsonResult WiredServices::node_update(json record) {
    auto found = require_node(*deps_.store, text_field(record, "node_id").value_or(""));
    if (!found)
        return base::err(std::move(found).error());
    const Node stored = *found;
    // Seed nodes, among others, are refused here.
    if (stored.source != "manual" && stored.source != "url")
        return base::err(
            svc_error_with_details("PRECONDITION_FAILED", "这个节点不能编辑",
                                   {{"reason", "node_not_editable"}, {"source", stored.source}}));

    const auto given_server = text_field(record, "server");
    const auto given_port = port_field(record);
    // Tells a bad port from an absent one. For "port": 70000 given_port is empty but this is true,
    // so 0 goes to the validator instead of the old port being kept silently.
    const bool port_present = record.contains("port") && !record["port"].is_null();
    const auto given_method = text_field(record, "method");
    std::optional<std::string> new_password = text_field(record, "password");
    // A blank password field means "keep the current one", not "clear it".
    if (new_password && base::utf8::trim(*new_password).empty())
        new_password.reset();
    const bool change_requested = given_server || port_present || given_method || new_password;
    // For a URL node even a value equal to the stored one counts as a requested change. What
    // remains editable is the name.
    if (stored.source == "url" && change_requested)
        return base::err(svc_error_with_details("PRECONDITION_FAILED", "订阅节点的连接参数不能改",
                                                {{"reason", "subscription_params_readonly"}}));

    // Fields left out fall back to the stored values, except the name, which becomes "".
    // "unchanged" merely fills the password argument; it is never stored, since the writes below
    // look at new_password.
    auto valid =
        nodes::validate_manual(text_field(record, "name").value_or(""), given_server.value_or(stored.server),
                               port_present ? given_port.value_or(0) : stored.port,
                               new_password.value_or("unchanged"), given_method.value_or(stored.method));
    if (!valid)
        return base::err(validation_error(valid.error(), false));
    // A new method has to fit the password that stays, so the stored one is loaded when none was
    // typed. If it cannot be read, this check is skipped and the edit goes on.
    std::optional<std::string> check_password = new_password;
    if (!check_password) {
        if (auto current = impl_->secret(stored.password_ref); current && *current)
            check_password = **current;
    }
    if (check_password) {
        if (auto ok = nodes::validate_method_password(valid->method, *check_password); !ok)
            return base::err(validation_error(ok.error(), true));
    }
    // Case and outer spaces do not count: "Example.com" against "example.com" is no change. A
    // typed password always counts, without being compared to the old one. A new name alone leaves
    // this false, so nothing is stopped or rebuilt.
    const bool params_changed =
        lower_trimmed(valid->server) != lower_trimmed(stored.server) || valid->port != stored.port ||
        lower_trimmed(valid->method) != lower_trimmed(stored.method) || new_password.has_value();

    // Taken before a possible stop, so it describes the connection as it was when the edit began.
    const ConnectionState state = connection_state_cached();
    bool was_current = false;
    if (auto status = runtime_status(); status && status->is_object()) {
        const auto it = status->find("node_id");
        was_current = it != status->end() && it->is_string() && it->get<std::string>() == stored.id;
    }
    bool disconnected = false;
    // The stop comes before any write: if it fails, the node is still exactly as it was.
    if (was_current && params_changed) {
        if (auto stopped = runtime_stop(); !stopped)
            return stopped;
        disconnected = true;
    }
    if (new_password) {
        secrets::SecretsStore* secrets = impl_->secret_store();
        if (secrets == nullptr)
            return base::err(from_secret(secrets::SecretError::not_installed()));
        // Same reference as before, so the row need not change for the new password to take
        // effect. This write lies outside the transaction below.
        if (auto set = secrets->set(stored.password_ref, *new_password); !set)
            return base::err(from_secret(set.error()));
    }
    {
        auto conn = deps_.store->conn();
        auto tx = store::Transaction::begin(*conn);
        if (!tx)
            return base::err(svc_error("INTERNAL", tx.error().display()));
        // Id, password reference, source and source key stay as they were, though the key was
        // derived from the old values. That way the edit updates this row and existing links to it
        // still hold.
        store::configs::NodeInput input{stored.id,     valid->name,         valid->server, valid->port,
                                        valid->method, stored.password_ref, stored.source, stored.source_key};
        auto written = store::configs::upsert_node(*conn, input);
        if (!written) {
            tx->rollback();
            // Rolling back the row does not bring the old password back, hence a message of its
            // own when one had been written.
            if (new_password)
                return base::err(
                    svc_error_with_details("INTERNAL", "密码已更新，但节点没保存成功；请重新填写密码后再保存",
                                           {{"reason", "store_error"}}));
            return base::err(from_store(written.error()));
        }
        if (auto committed = tx->commit(); !committed)
            return base::err(svc_error("INTERNAL", committed.error().display()));
    }
    // Anything probing holds about this node was gathered with the old settings.
    if (params_changed)
        probe_batch().forget_node(stored.id);

    json rebuild_status;
    json message;
    bool rebuilt = false;
    bool member = false;
    // A node that was in use has been disconnected by now. This covers the other case: the running
    // profile contains the node without using it, and its core still has the old settings.
    if (params_changed && !disconnected && state.config_id) {
        auto conn = deps_.store->conn();
        if (auto listed = store::configs::list_nodes(*conn, *state.config_id))
            member =
                std::any_of(listed->begin(), listed->end(), [&](const Node& n) { return n.id == stored.id; });
    }
    if (member) {
        auto guard = mode_switches_.try_begin(*state.config_id);
        if (!guard) {
            // The save stands even though the answer is an error, so listeners must be told before
            // returning.
            emit_node_list_changed("node_updated", std::nullopt, {stored.id});
            return base::err(
                switch_in_progress("已保存；这套配置正在切换连接，稍后重新连接即可用新设置", false));
        }
        auto profile = require_config(*state.config_id);
        if (!profile)
            return base::err(std::move(profile).error());
        // The status and message are copied only if they are strings; otherwise they stay null.
        // "rebuilt" is true for the status "applied" and no other.
        json outcome = rebuild_running_config(RebuildReason::settings_changed(), *profile);
        if (const auto it = outcome.find("status"); it != outcome.end() && it->is_string())
            rebuild_status = *it;
        if (const auto it = outcome.find("message"); it != outcome.end() && it->is_string())
            message = *it;
        rebuilt = rebuild_status == "applied";
    }
    emit_node_list_changed("node_updated", std::nullopt, {stored.id});
    return json{{"disconnected", disconnected},
                {"message", std::move(message)},
                {"params_changed", params_changed},
                {"rebuild_status", std::move(rebuild_status)},
                {"rebuilt", rebuilt},
                {"updated", true},
                {"was_current", was_current}};
}

// Three outcomes: an error when the exclusions cannot be read, an empty optional when there is no
// cached list, and otherwise a list, which may have become empty through exclusions.
ServiceResult<std::optional<std::vector<nodes::ParsedNode>>> WiredServices::seed_parsed_nodes_with(
    store::Conn& conn) {
    std::optional<std::vector<nodes::ParsedNode>> cached;
    if (deps_.free_nodes)
        cached = deps_.free_nodes->load_nodes_with(conn);
    if (!cached)
        return std::optional<std::vector<nodes::ParsedNode>>();
    auto excluded = store::configs::seed_exclusions(conn);
    if (!excluded)
        return base::err(from_store(excluded.error()));
    std::vector<nodes::ParsedNode> kept;
    // Built with the same key function and fields as add_parsed_nodes_on uses for seed nodes, so
    // an exclusion matches both the cached entry and its stored row.
    for (auto& n : *cached)
        if (!excluded->count(nodes::source_key(n.name, n.server, n.port, n.method)))
            kept.push_back(std::move(n));
    return std::optional<std::vector<nodes::ParsedNode>>(std::move(kept));
}

// Stores the cached free nodes and links them to the profile on the caller's connection. The count
// includes nodes that were already stored, because duplicates are not skipped. No cached list is
// an error; a list emptied by exclusions gives 0.
ServiceResult<std::size_t> WiredServices::materialize_seed_nodes_on(store::Conn& conn,
                                                                    const std::string& profile_id) {
    auto cached = seed_parsed_nodes_with(conn);
    if (!cached)
        return base::err(std::move(cached).error());
    if (!*cached)
        return base::err(seed_unavailable_error());
    auto added = add_parsed_nodes_on(conn, profile_id, **cached, "seed", false);
    if (!added)
        return base::err(std::move(added).error());
    return added->stored.size();
}

// Attaches either the given nodes or the free nodes to the global profile. Input and the cached
// list are checked first, then the connection's state; after that come the guard, the profile, one
// transaction for the binding, and last the events and the rebuild.
JsonResult WiredServices::node_attach(std::optional<std::string> source,
                                      std::optional<std::vector<std::string>> node_ids,
                                      std::optional<std::string> profile_id) {
    std::optional<std::string> normalised;
    if (source) {
        // " Seed " is accepted as "seed", and a blank source counts as none given.
        if (auto s = lower_trimmed(*source); !s.empty())
            normalised = std::move(s);
    }
    const bool have_ids = node_ids && !node_ids->empty();
    if (have_ids && normalised)
        return base::err(svc_error_with_details("INVALID_ARGUMENT", "source 与 nodeIds 不能同时使用",
                                                {{"reason", "source_and_node_ids_conflict"}}));
    if (!have_ids && !normalised)
        return base::err(svc_error_with_details(
            "INVALID_ARGUMENT", "必须指定节点来源：source=seed 或 nodeIds", {{"reason", "source_required"}}));
    // Past this line there are two cases left, ids or "seed", which is why have_ids alone picks
    // the path from here on.
    if (!have_ids && *normalised != "seed")
        return base::err(
            svc_error_with_details("INVALID_ARGUMENT", "source 只支持 seed", {{"reason", "invalid_source"}}));

    std::vector<nodes::ParsedNode> seed_list;
    // Loaded early, so a missing list is reported before a guard is taken or a profile created.
    if (!have_ids) {
        auto conn = deps_.store->conn();
        auto cached = seed_parsed_nodes_with(*conn);
        if (!cached)
            return base::err(std::move(cached).error());
        if (!*cached)
            return base::err(seed_unavailable_error());
        seed_list = std::move(**cached);
    }

    const runtime::RuntimeState core = runtime::status(deps_.runtime).state;
    if (core == runtime::RuntimeState::Starting || core == runtime::RuntimeState::Restarting ||
        core == runtime::RuntimeState::Stopping || deps_.tun.session->is_launching())
        return base::err(switch_in_progress("后台组件正在切换连接，等它结束再绑定节点", true));
    // Decides below whether the work may go on without the guard: with no core and no TUN
    // connection there is nothing running to rebuild.
    const bool nothing_connected =
        core == runtime::RuntimeState::Idle && !deps_.tun.session->status_cached().running();

    std::optional<ModeSwitchGuard> guard;
    // Tries for the profile's guard and keeps it in `guard` until the method returns. Failing to
    // get it is an error only while something is connected.
    auto take_guard = [&](const std::string& id) -> ServiceResult<void> {
        if (auto taken = mode_switches_.try_begin(id))
            guard.emplace(std::move(*taken));
        if (!guard && !nothing_connected)
            return base::err(switch_in_progress("这套配置正在切换接管方式，等它结束再试", true));
        return {};
    };
    {
        auto global = [&] {
            auto conn = deps_.store->conn();
            return store::configs::global(*conn);
        }();
        if (!global)
            return base::err(from_store(global.error()));
        // An existing profile is guarded before ensure_global runs. If there is none yet there is
        // no id to guard; that is made up for once the profile exists.
        if (*global) {
            if (auto taken = take_guard((*global)->id); !taken)
                return base::err(std::move(taken).error());
        }
    }
    auto ensured = [&] {
        auto conn = deps_.store->conn();
        return store::configs::ensure_global(*conn);
    }();
    if (!ensured)
        return base::err(from_store(ensured.error()));
    const Config profile = ensured->config;
    // Compared only now because the global profile's id may not have existed before.
    if (profile_id && *profile_id != profile.id)
        return base::err(not_global_error("现在只有一套全局配置，节点只能绑到它上面"));
    // Reached without a guard when the profile was just created, or when the first try failed with
    // nothing connected; the latter simply tries once more.
    if (!guard) {
        if (auto taken = take_guard(profile.id); !taken)
            return base::err(std::move(taken).error());
    }

    store::configs::AttachOutcome outcome;
    {
        auto conn = deps_.store->conn();
        // The existence check, the new seed rows and the links share one transaction, so the ids
        // found present are the ones being linked.
        auto tx = store::Transaction::begin(*conn);
        if (!tx)
            return base::err(svc_error("INTERNAL", tx.error().display()));
        std::vector<std::string> candidates;
        if (have_ids) {
            auto missing = store::configs::missing_nodes(*conn, *node_ids);
            if (!missing)
                return base::err(from_store(missing.error()));
            // One unknown id refuses the whole request, and the answer lists the ids that are
            // missing.
            if (!missing->empty())
                return base::err(svc_error_with_details(
                    "NOT_FOUND", "有节点不存在", {{"reason", "node_not_found"}, {"node_ids", *missing}}));
            candidates = *node_ids;
        } else {
            // Adds to the pool only. The links are made below for all candidates together,
            // whichever path they came from.
            if (auto added = add_parsed_nodes_on(*conn, std::nullopt, seed_list, "seed", false); !added)
                return base::err(std::move(added).error());
            auto excluded = store::configs::seed_exclusions(*conn);
            if (!excluded)
                return base::err(from_store(excluded.error()));
            // Read from the pool, not from seed_list, so seed nodes stored from an earlier list
            // are attached as well. The exclusions are therefore applied again, this time to the
            // stored keys.
            auto seeds = store::configs::list_nodes_by_source(*conn, "seed");
            if (!seeds)
                return base::err(from_store(seeds.error()));
            for (const auto& n : *seeds)
                if (!excluded->count(n.source_key))
                    candidates.push_back(n.id);
        }
        // Drops repeated ids and keeps the order of first appearance: a, b, a becomes a, b.
        std::vector<std::string> unique;
        std::unordered_set<std::string> seen;
        for (auto& id : candidates)
            if (seen.insert(id).second)
                unique.push_back(std::move(id));
        auto attached = store::configs::attach_nodes(*conn, profile.id, unique);
        if (!attached)
            return base::err(from_store(attached.error()));
        if (auto committed = tx->commit(); !committed)
            return base::err(svc_error("INTERNAL", committed.error().display()));
        outcome = std::move(*attached);
    }
    auto count = [&] {
        auto conn = deps_.store->conn();
        return store::configs::node_count(*conn, profile.id);
    }();
    if (!count)
        return base::err(from_store(count.error()));
    // Read again because `profile` was copied before the nodes were attached. If that fails the
    // field is null and the answer still succeeds.
    json current;
    if (auto again = require_config(profile.id))
        current = base::or_null(again->current_node_id);

    json rebuild;
    // When every node was already bound there is no event and no rebuild: "runtime_rebuild" is
    // null and the ids come back under "skipped_node_ids".
    if (!outcome.attached.empty()) {
        emit_node_list_changed("bindings_changed", profile.id, outcome.attached);
        if (auto again = require_config(profile.id))
            emit_config_changed("updated", *again);
        rebuild = rebuild_running_config(RebuildReason::nodes_added(outcome.attached), profile);
    }
    return json{{"attached_node_ids", outcome.attached},
                {"config_id", profile.id},
                {"created_config", ensured->created},
                {"current_node_id", std::move(current)},
                {"node_count", *count},
                {"runtime_rebuild", std::move(rebuild)},
                {"skipped_node_ids", outcome.already_present}};
}

}  // namespace tolm::services
