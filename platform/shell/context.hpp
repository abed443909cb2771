// The shell context: everything the shell is built from, assembled once before its event loop starts and
// owned by the shell afterwards. The configuration record (product, version, identifier, the windows,
// development address, bundle icons, plugin settings, the page's content-security policy), the package
// information, the default window icon, the command authority that gates the page's plugin commands, and the
// page's assets.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace tolm::shell {

struct WindowConfig {
    std::string label;
    std::string title;
    std::string content = "index.html";  // a page of the asset table
    int width = 800;                     // inner size, logical pixels
    int height = 600;
    std::optional<int> min_width;
    std::optional<int> min_height;
    bool visible = true;
    bool resizable = true;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    std::string dev_url;        // the development server, whose origin the page may come from in dev mode
    std::string frontend_dist;  // where the build takes the page from, relative to the configuration
    std::vector<std::string> icons;
    nlohmann::ordered_json plugins = nlohmann::ordered_json::object();
    // Sent with every document; the asset table's script digests are added to its script-src directive.
    std::string csp;
};

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    bool operator==(const SemanticVersion&) const = default;
};
// "1.1.5" -> 1.1.5; anything but three decimal numbers joined by "." fails.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// Raw RGBA, four bytes a pixel, rows from the top. The bytes live for the whole process.
struct RgbaIcon {
    int width = 0;
    int height = 0;
    std::string_view rgba;
};

// ---- Command authority of the plugin commands

struct ResolvedEntry {
    bool local = true;  // the program's own page; otherwise a remote page matching remote_url
    std::string remote_url;
    std::vector<std::string> window_patterns;
    std::vector<std::string> webview_patterns;
    std::optional<std::uint64_t> scope_id;
};

struct ScopeRecord {
    std::vector<nlohmann::json> allow;
    std::vector<nlohmann::json> deny;
};

struct CommandAuthority {
    std::map<std::string, std::vector<ResolvedEntry>> allowed;
    std::map<std::string, std::vector<ResolvedEntry>> denied;
    std::map<std::uint64_t, ScopeRecord> scopes;
    bool check_app_commands = false;

    // May the page in window `label` (the program's own page when `local`) run the plugin command `key`
    // ("plugin:opener|open_url")? The scope of the entry that allows it (an empty one when the entry names
    // none), or the refusal "Command {key} not allowed by ACL".
    base::Result<ScopeRecord, std::string> check(std::string_view key, std::string_view window_label,
                                                 bool local) const;
};

// "Command {} not allowed by ACL".
std::string not_allowed_by_acl_text(std::string_view key);

// A glob where "*" stands for any run of characters ("/" included) and "?" for one character.
bool glob_match(std::string_view pattern, std::string_view text);

// ---- The page's files

struct CspDigest {
    enum class Kind { Script, Style };
    Kind kind = Kind::Script;
    std::string value;  // "'sha256-...'"
};

class AssetSource {
  public:
    virtual ~AssetSource() = default;
    // The plain bytes of the entry with exactly this key ("/index.html"), or nothing.
    virtual std::optional<std::string> get(std::string_view key) const = 0;
    // Every entry as (key, stored size).
    virtual std::vector<std::pair<std::string, std::size_t>> list() const = 0;
    // The digests a policy would allow for the document `key`: the global ones, then the document's own.
    virtual std::vector<CspDigest> script_digests(std::string_view key) const = 0;
};

struct ShellContext {
    AppConfig config;
    PackageInfo package;
    RgbaIcon default_icon;
    CommandAuthority authority;
    std::shared_ptr<const AssetSource> assets;
    // Development builds may load the page from the development server instead.
    bool dev = false;
};

}  // namespace tolm::shell
