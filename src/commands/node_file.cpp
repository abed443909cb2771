// Reading a node file the page picked, and the node commands that forward to the service object.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/runtime.hpp"
#include "src/commands/bodies.hpp"
#include "src/services/services.hpp"

namespace tolm::commands {

namespace {

using nlohmann::json;
namespace errors = agent::errors;

constexpr std::int64_t kMaxNodeFile = 1'048'576;

json unreadable(std::string_view text) {
    return errors::command_error("INVALID_ARGUMENT", text, errors::reason("file_unreadable"));
}

json too_large() {
    return errors::command_error("INVALID_ARGUMENT", "文件超过 1 MiB，请选择更小的文件",
                                 json{{"reason", "file_too_large"}, {"max_bytes", kMaxNodeFile}});
}

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

}  // namespace

base::Result<std::string, json> read_node_file(const std::string& path) {
    if (path.empty() || path.front() != '/')
        return base::err(errors::command_error("INVALID_ARGUMENT", "请选择要导入的文件（必须是绝对路径）",
                                               errors::reason("invalid_path")));
    // Non-blocking, so that a pipe or a device never holds the open; only regular files are read.
    Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0)
        return base::err(unreadable("这个文件无法读取（可能不存在或没有权限）"));
    if (!S_ISREG(st.st_mode))
        return base::err(unreadable("只能导入普通文件，不能是目录或特殊文件"));
    if (st.st_size > kMaxNodeFile)
        return base::err(too_large());
    std::string content;
    char buffer[65536];
    while (static_cast<std::int64_t>(content.size()) <= kMaxNodeFile) {
        const auto n = ::read(file.fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return base::err(unreadable("这个文件无法读取（可能不存在或没有权限）"));
        }
        if (n == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    if (static_cast<std::int64_t>(content.size()) > kMaxNodeFile)
        return base::err(too_large());
    return content;
}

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
               if (const auto it = a.find("configId"); it != a.end())
                   record["config_id"] = *it;
               return s.node_create(std::move(record));
           }));
    r.bind("node_update", forwarding([](S& s, const json& a) {
               json record{{"node_id", a["nodeId"]}, {"name", a["name"]}};
               for (const char* key : {"server", "port", "method", "password"})
                   if (const auto it = a.find(key); it != a.end())
                       record[key] = *it;
               return s.node_update(std::move(record));
           }));
    r.bind("node_attach", forwarding([](S& s, const json& a) {
               return s.node_attach(opt_text(a, "source"), opt_texts(a, "nodeIds"), opt_text(a, "configId"));
           }));
    r.bind("node_switch", forwarding([](S& s, const json& a) {
               return s.node_switch(*opt_text(a, "configId"), *opt_text(a, "nodeId"));
           }));
    // The own-server check after a failed probe belongs to the user's own servers, which this build does
    // not have: the probe's value is the answer.
    r.bind("node_probe",
           forwarding([](S& s, const json& a) { return s.node_probe(*opt_text(a, "nodeId")); }));
    r.bind("node_probe_all", forwarding([](S& s, const json& a) {
               return s.node_probe_all(opt_text(a, "configId"), opt_texts(a, "nodeIds"));
           }));
    r.bind("node_probe_cancel",
           forwarding([](S& s, const json& a) { return s.node_probe_cancel(*opt_text(a, "runId")); }));
    r.bind("node_probe_snapshot",
           forwarding([](S& s, const json& a) { return s.node_probe_snapshot(opt_text(a, "configId")); }));
}

}  // namespace tolm::commands
