// The engine's two process-wide plugin slots: the hooks plugins contribute (PLUGIN_HOOKS, read by the hook
// runner beside the configured hooks) and the registry of loaded plugins (read by the sub-agent tool for the
// agent directories of enabled plugins). Both start empty and hold immutable shared values behind a
// read-write lock, so a reader keeps its view when the slot is replaced; loading plugins is not built, so
// only tests install anything here.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/core/config.hpp"

namespace ostrel::core {

// The shared plugin hook map, or nothing.
std::shared_ptr<const HookMap> plugin_hooks();
void install_plugin_hooks(std::shared_ptr<const HookMap> hooks);

struct LoadedPlugin {
    std::optional<std::filesystem::path> agents_dir;
};

struct PluginRegistry {
    std::map<std::string, LoadedPlugin> plugins;
    std::set<std::string> enabled;

    // The agents directories of the enabled plugins that have one (callers must not rely on the order).
    std::vector<std::filesystem::path> all_agent_paths() const;
};

// The installed registry, or nothing.
std::shared_ptr<const PluginRegistry> global_plugin_registry();
void install_plugin_registry(std::shared_ptr<const PluginRegistry> registry);

}  // namespace ostrel::core
