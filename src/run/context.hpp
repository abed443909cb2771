// The shell context the program is built from, assembled from literals on a thread of its own with an 8 MiB
// stack: the configuration record (product, version, identifier, the main window, development address,
// bundle icons, the updater's feed and key, the page's content-security policy), the package information,
// the window icon, the command authority of the main window and the page's assets.
#pragma once

#include <memory>

#include "platform/shell/context.hpp"

namespace tolm::run {

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// The configuration record.
shell::AppConfig app_config();
// The plugin commands the main window's page may run (95 keys), with the opener's URL scope.
shell::CommandAuthority command_authority();
// The thread body: the whole context, with the assets moved in. Throws when a literal does not parse.
shell::ShellContext build_context(std::shared_ptr<const shell::AssetSource> assets);

// Builds the context on a thread named "gen-context" with an 8 MiB stack and waits for it. When the thread
// cannot be created the process stops with "unable to create thread with 8MiB stack: {}"; when building
// throws, one line goes to the standard error stream and the process exits with status 101.
shell::ShellContext inner(std::shared_ptr<const shell::AssetSource> assets);

}  // namespace tolm::run
