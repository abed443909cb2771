#include "platform/networksetup/gnome.hpp"

#include <dlfcn.h>
#include <gio/gio.h>

#include <memory>

namespace tolm::platform::networksetup::gnome {
namespace {

constexpr const char* kSchema = "org.gnome.system.proxy";

// GIO is opened only when GNOME's settings are asked for: most runs (every test run among them) never
// need it, and loading it and its libraries would cost each run more than the rest of its work.
struct Gio {
    GSettingsSchemaSource* (*schema_source_get_default)();
    GSettingsSchema* (*schema_source_lookup)(GSettingsSchemaSource*, const gchar*, gboolean);
    void (*schema_unref)(GSettingsSchema*);
    GSettings* (*settings_new)(const gchar*);
    GSettings* (*get_child)(GSettings*, const gchar*);
    gchar* (*get_string)(GSettings*, const gchar*);
    gint (*get_int)(GSettings*, const gchar*);
    gboolean (*set_string)(GSettings*, const gchar*, const gchar*);
    gboolean (*set_int)(GSettings*, const gchar*, gint);
    void (*reset)(GSettings*, const gchar*);
    void (*sync)();
    void (*object_unref)(gpointer);
    void (*free)(gpointer);
};

template <class F>
bool bind(void* lib, const char* name, F& out) {
    out = reinterpret_cast<F>(::dlsym(lib, name));
    return out != nullptr;
}

const Gio* gio() {
    static const std::optional<Gio> loaded = []() -> std::optional<Gio> {
        void* lib = ::dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr)
            return std::nullopt;
        Gio g{};
        const bool ok =
            bind(lib, "g_settings_schema_source_get_default", g.schema_source_get_default) &&
            bind(lib, "g_settings_schema_source_lookup", g.schema_source_lookup) &&
            bind(lib, "g_settings_schema_unref", g.schema_unref) &&
            bind(lib, "g_settings_new", g.settings_new) && bind(lib, "g_settings_get_child", g.get_child) &&
            bind(lib, "g_settings_get_string", g.get_string) && bind(lib, "g_settings_get_int", g.get_int) &&
            bind(lib, "g_settings_set_string", g.set_string) && bind(lib, "g_settings_set_int", g.set_int) &&
            bind(lib, "g_settings_reset", g.reset) && bind(lib, "g_settings_sync", g.sync) &&
            bind(lib, "g_object_unref", g.object_unref) && bind(lib, "g_free", g.free);
        if (!ok)
            return std::nullopt;
        return g;
    }();
    return loaded ? &*loaded : nullptr;
}

struct Unref {
    void operator()(gpointer p) const { gio()->object_unref(p); }
};
using SettingsPtr = std::unique_ptr<GSettings, Unref>;

struct Settings {
    SettingsPtr root, http, https, socks;
};

std::optional<Settings> open() {
    if (!available())
        return std::nullopt;
    const Gio& g = *gio();
    Settings s;
    s.root.reset(g.settings_new(kSchema));
    s.http.reset(g.get_child(s.root.get(), "http"));
    s.https.reset(g.get_child(s.root.get(), "https"));
    s.socks.reset(g.get_child(s.root.get(), "socks"));
    return s;
}

std::string get_string(GSettings* s, const char* key) {
    gchar* v = gio()->get_string(s, key);
    std::string out = v != nullptr ? v : "";
    gio()->free(v);
    return out;
}

GnomeValues read_values(const Settings& s) {
    GnomeValues v;
    v.mode = get_string(s.root.get(), "mode");
    v.autoconfig_url = get_string(s.root.get(), "autoconfig-url");
    v.http_host = get_string(s.http.get(), "host");
    v.http_port = gio()->get_int(s.http.get(), "port");
    v.https_host = get_string(s.https.get(), "host");
    v.https_port = gio()->get_int(s.https.get(), "port");
    v.socks_host = get_string(s.socks.get(), "host");
    v.socks_port = gio()->get_int(s.socks.get(), "port");
    return v;
}

bool write_kind(GSettings* s, const std::optional<std::pair<std::string, int>>& address) {
    if (!address) {
        gio()->reset(s, "host");
        gio()->reset(s, "port");
        return true;
    }
    return gio()->set_string(s, "host", address->first.c_str()) && gio()->set_int(s, "port", address->second);
}

std::optional<std::pair<std::string, int>> address_of(const ProxySetting& p, bool manual) {
    // In manual mode GNOME uses every kind that has a host, so a kind that is off must show none.
    if ((manual && !p.enabled) || (p.server.empty() && p.port == 0))
        return std::nullopt;
    return std::make_pair(p.server, static_cast<int>(p.port));
}

}  // namespace

std::optional<Target> derive(const State& state) {
    for (const auto& s : state.services) {
        if (!s.enabled)
            continue;
        Target t;
        const bool manual = s.http.enabled || s.https.enabled || s.socks.enabled;
        if (manual) {
            t.mode = "manual";
        } else if (s.auto_proxy.enabled) {
            t.mode = "auto";
            t.autoconfig_url = s.auto_proxy.url;
        } else {
            t.mode = "none";
        }
        t.http = address_of(s.http, manual);
        t.https = address_of(s.https, manual);
        t.socks = address_of(s.socks, manual);
        return t;
    }
    return std::nullopt;
}

void import_into(State& state, const GnomeValues& v) {
    const bool manual = v.mode == "manual";
    auto setting = [&](const std::string& host, int port) {
        return ProxySetting{manual && !host.empty(), host,
                            static_cast<std::uint16_t>(port >= 0 && port <= 65535 ? port : 0)};
    };
    for (auto& s : state.services) {
        s.http = setting(v.http_host, v.http_port);
        s.https = setting(v.https_host, v.https_port);
        s.socks = setting(v.socks_host, v.socks_port);
        s.auto_proxy = AutoProxy{v.mode == "auto", v.autoconfig_url};
    }
}

bool available() {
    const Gio* g = gio();
    if (g == nullptr)
        return false;
    GSettingsSchemaSource* source = g->schema_source_get_default();
    if (source == nullptr)
        return false;
    GSettingsSchema* schema = g->schema_source_lookup(source, kSchema, TRUE);
    if (schema == nullptr)
        return false;
    g->schema_unref(schema);
    return true;
}

base::Result<GnomeValues, std::string> read() {
    auto s = open();
    if (!s)
        return base::err(std::string("GNOME proxy settings (org.gnome.system.proxy) are not installed"));
    return read_values(*s);
}

base::Result<GnomeValues, std::string> write(const Target& target) {
    auto s = open();
    if (!s)
        return base::err(std::string("GNOME proxy settings (org.gnome.system.proxy) are not installed"));
    bool ok = write_kind(s->http.get(), target.http) && write_kind(s->https.get(), target.https) &&
              write_kind(s->socks.get(), target.socks);
    if (target.autoconfig_url)
        ok = gio()->set_string(s->root.get(), "autoconfig-url", target.autoconfig_url->c_str()) && ok;
    // The mode last: a watcher that reacts to it finds the addresses already in place.
    ok = gio()->set_string(s->root.get(), "mode", target.mode.c_str()) && ok;
    gio()->sync();
    if (!ok)
        return base::err(std::string("GNOME refused the proxy settings"));
    return read_values(*s);
}

}  // namespace tolm::platform::networksetup::gnome
