// The node import commands (the file read by the agent's guarded reader) and the node commands that forward
// to the service object.
#include "base/runtime.hpp"
#include "src/app_commands/server_watch.hpp"
#include "src/commands/bodies.hpp"
#include "src/services/services.hpp"

namespace tolm::commands {

using nlohmann::json;

// The import commands differ in where the text comes from: a file import ends in the same service
// call as pasted text. configId is optional in all three and is passed on as opt_text finds it.
void bind_node_imports(Registry& r) {
    r.bind("node_import_url", [](const json& a, const Context& context) -> CommandResult {
        if (!context.services)
            return base::err(not_built());
        return forward(context.services->node_import_url(opt_text(a, "configId"), *opt_text(a, "url")));
    });
    r.bind("node_import_text", [](const json& a, const Context& context) -> CommandResult {
        if (!context.services)
            return base::err(not_built());
        return forward(context.services->node_import_text(opt_text(a, "configId"), *opt_text(a, "text")));
    });
    r.bind("node_import_file", [](const json& a, const Context& context) -> CommandResult {
        // The read runs as a blocking task, and get() holds this handler until it is done. It
        // comes before the check for the service object, so an unreadable file answers with its
        // read error even when there are no services.
        auto content =
            base::spawn_blocking([path = *opt_text(a, "path")] { return read_node_file(path); }).get();
        if (!content)
            return base::err(content.error());
        if (!context.services)
            return base::err(not_built());
        return forward(context.services->node_import_text(opt_text(a, "configId"), std::move(*content)));
    });
}

void bind_nodes(Registry& r) {
    using S = services::VpnToolServices;
    r.bind("node_create", forwarding([](S& s, const json& a) {
               json record{{"name", a["name"]},
                           {"server", a["server"]},
                           {"port", a["port"]},
                           {"password", a["password"]},
                           {"method", a["method"]}};
               // Added only when the page sent it, so a node created without a config has no
               // config_id key at all, rather than a null one.
               if (const auto it = a.find("configId"); it != a.end())
                   record["config_id"] = *it;
               return s.node_create(std::move(record));
           }));
    r.bind("node_update", forwarding([](S& s, const json& a) {
               json record{{"node_id", a["nodeId"]}, {"name", a["name"]}};
               // Copies the optional fields that are present. With nodeId n1, name A and port 8388
               // the record holds node_id, name and port, and no key for server, method or
               // password. A field sent as null is copied as null.
               for (const char* key : {"server", "port", "method", "password"})
                   if (const auto it = a.find(key); it != a.end())
                       record[key] = *it;
               return s.node_update(std::move(record));
           }));
    r.bind("node_attach", forwarding([](S& s, const json& a) {
               return s.node_attach(opt_text(a, "source"), opt_texts(a, "nodeIds"), opt_text(a, "configId"));
           }));
    r.bind("node_switch", forwarding([](S& s, const json& a) {
               return s.node_switch(opt_text(a, "configId"), *opt_text(a, "nodeId"));
           }));
    // A probe that is not "ok" through one of the user's own servers may mean the server is gone: the quiet
    // check stops the connection when it runs through that server. The probe's value is the answer either
    // way.
    r.bind("node_probe", [](const json& a, const Context& context) -> CommandResult {
        if (!context.services)
            return base::err(not_built());
        const std::string node_id = *opt_text(a, "nodeId");
        auto probed = context.services->node_probe(node_id);
        // A probe that failed as a call has no status to judge, so the server check is skipped and
        // the error goes straight to forward.
        if (probed) {
            // For a value that is not an object, end() stands in for the missing status and ok
            // comes out false. A status that is absent, not a string, or another word such as
            // "untested" also counts as not ok.
            const auto status = probed->is_object() ? probed->find("status") : probed->end();
            const bool ok = status != probed->end() && status->is_string() && *status == "ok";
            if (!ok)
                if (const auto server = app_commands::server_watch::owned_server_of_node(node_id))
                    app_commands::server_watch::check_server_alive_quietly(context.services, *server);
        }
        return forward(probed);
    });
    r.bind("node_probe_all", forwarding([](S& s, const json& a) {
               return s.node_probe_all(opt_text(a, "configId"), opt_texts(a, "nodeIds"));
           }));
    r.bind("node_probe_cancel",
           forwarding([](S& s, const json& a) { return s.node_probe_cancel(*opt_text(a, "runId")); }));
    r.bind("node_probe_snapshot",
           forwarding([](S& s, const json& a) { return s.node_probe_snapshot(opt_text(a, "configId")); }));
}

}  // namespace tolm::commands
