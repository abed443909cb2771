/*
 * Both slots work alike: a reader copies the shared pointer under the lock and uses the value
 * after releasing it, while installing swaps the pointer and never touches the old value.
 */
#include "engine/core/plugins.hpp"

#include <mutex>
#include <shared_mutex>

namespace ostrel::core {

namespace {

template <class T>
struct SharedSlot {
    std::shared_mutex mu;
    std::shared_ptr<const T> value;

    std::shared_ptr<const T> read() {
        std::shared_lock lock(mu);
        return value;
    }
    void install(std::shared_ptr<const T> v) {
        std::unique_lock lock(mu);
        // If the slot held the last reference, the old value is destroyed here, with the lock
        // still held.
        value = std::move(v);
    }
};

SharedSlot<HookMap>& plugin_hook_slot() {
    // A function-local static is built on first use, so code running during static initialisation
    // can call this too.
    static SharedSlot<HookMap> slot;
    return slot;
}

SharedSlot<PluginRegistry>& plugin_registry_slot() {
    static SharedSlot<PluginRegistry> slot;
    return slot;
}

}  // namespace

std::shared_ptr<const HookMap> plugin_hooks() {
    return plugin_hook_slot().read();
}

void install_plugin_hooks(std::shared_ptr<const HookMap> hooks) {
    plugin_hook_slot().install(std::move(hooks));
}

std::vector<std::filesystem::path> PluginRegistry::all_agent_paths() const {
    std::vector<std::filesystem::path> out;
    // Walking the loaded plugins means that an enabled name with no loaded plugin adds nothing.
    for (const auto& [name, plugin] : plugins)
        if (enabled.count(name) && plugin.agents_dir)
            out.push_back(*plugin.agents_dir);
    return out;
}

std::shared_ptr<const PluginRegistry> global_plugin_registry() {
    return plugin_registry_slot().read();
}

void install_plugin_registry(std::shared_ptr<const PluginRegistry> registry) {
    plugin_registry_slot().install(std::move(registry));
}

}  // namespace ostrel::core
