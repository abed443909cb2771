#include "platform/networksetup/gnome.hpp"

#include <gio/gio.h>

#include <memory>

namespace tolm::platform::networksetup::gnome {
namespace {

constexpr const char* kSchema = "org.gnome.system.proxy";

struct Unref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
using SettingsPtr = std::unique_ptr<GSettings, Unref>;

struct Settings {
    SettingsPtr root, http, https, socks;
};

std::optional<Settings> open() {
    if (!available())
        return std::nullopt;
    Settings s;
    s.root.reset(g_settings_new(kSchema));
    s.http.reset(g_settings_get_child(s.root.get(), "http"));
    s.https.reset(g_settings_get_child(s.root.get(), "https"));
    s.socks.reset(g_settings_get_child(s.root.get(), "socks"));
    return s;
}

std::string get_string(GSettings* s, const char* key) {
    gchar* v = g_settings_get_string(s, key);
    std::string out = v != nullptr ? v : "";
    g_free(v);
    return out;
}

GnomeValues read_values(const Settings& s) {
    GnomeValues v;
    v.mode = get_string(s.root.get(), "mode");
    v.autoconfig_url = get_string(s.root.get(), "autoconfig-url");
    v.http_host = get_string(s.http.get(), "host");
    v.http_port = g_settings_get_int(s.http.get(), "port");
    v.https_host = get_string(s.https.get(), "host");
    v.https_port = g_settings_get_int(s.https.get(), "port");
    v.socks_host = get_string(s.socks.get(), "host");
    v.socks_port = g_settings_get_int(s.socks.get(), "port");
    return v;
}

bool write_kind(GSettings* s, const std::optional<std::pair<std::string, int>>& address) {
    if (!address) {
        g_settings_reset(s, "host");
        g_settings_reset(s, "port");
        return true;
    }
    return g_settings_set_string(s, "host", address->first.c_str()) &&
           g_settings_set_int(s, "port", address->second);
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
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (source == nullptr)
        return false;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, kSchema, TRUE);
    if (schema == nullptr)
        return false;
    g_settings_schema_unref(schema);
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
        ok = g_settings_set_string(s->root.get(), "autoconfig-url", target.autoconfig_url->c_str()) && ok;
    // The mode last: a watcher that reacts to it finds the addresses already in place.
    ok = g_settings_set_string(s->root.get(), "mode", target.mode.c_str()) && ok;
    g_settings_sync();
    if (!ok)
        return base::err(std::string("GNOME refused the proxy settings"));
    return read_values(*s);
}

}  // namespace tolm::platform::networksetup::gnome
