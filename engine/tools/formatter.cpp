/*
 * Builds the command line for one path from the matching configured entry, then runs it and waits.
 * formatter_command returns the vector with the program first, and try_format_file splits the
 * program off again; with no match, nothing is started.
 */
#include "engine/tools/formatter.hpp"

#include <algorithm>

#include "base/process.hpp"
#include "base/utf8.hpp"
#include "engine/tools/path_names.hpp"

namespace ostrel::tools {

std::optional<std::vector<std::string>> formatter_command(const std::string& path,
                                                          const core::Config& config) {
    if (config.formatter.empty())
        return std::nullopt;
    const auto extension = path_extension(std::filesystem::path(path));
    const std::string dotted =
        extension && tolm::base::utf8::is_valid(*extension) ? "." + *extension : std::string();
    // Entries are tried in the map's iteration order; a disabled or commandless one is passed
    // over, so a later entry can still claim the extension.
    for (const auto& [name, entry] : config.formatter) {
        if (entry.disabled || entry.command.empty())
            continue;
        if (std::find(entry.extensions.begin(), entry.extensions.end(), dotted) == entry.extensions.end())
            continue;
        std::vector<std::string> argv{entry.command.front()};
        if (entry.command.size() == 1) {
            argv.push_back(path);
            return argv;
        }
        // Only an argument that is wholly a placeholder is replaced: for /w/x.go, both {"fmt",
        // "-w", "$FILE"} and {"fmt", "-w"} give fmt -w /w/x.go. "--in={file}" stays as written,
        // with the path appended.
        bool placed = false;
        for (std::size_t i = 1; i < entry.command.size(); ++i) {
            const std::string& arg = entry.command[i];
            if (arg == "$FILE" || arg == "{file}") {
                argv.push_back(path);
                placed = true;
            } else {
                argv.push_back(arg);
            }
        }
        if (!placed)
            argv.push_back(path);
        return argv;
    }
    return std::nullopt;
}

void try_format_file(const std::string& path, const core::Config& config,
                     const tolm::base::CancellationToken& cancel, std::chrono::milliseconds limit) {
    auto argv = formatter_command(path, config);
    if (!argv)
        return;
    tolm::base::ProcessOptions options;
    options.search_path = tolm::base::search_path_from_env();
    options.stdout_cap = 64 * 1024;
    options.stderr_cap = 64 * 1024;
    options.timeout = limit;
    options.cancel = cancel;
    const std::string program = argv->front();
    // The name was copied out first, since this erase destroys the element it came from.
    argv->erase(argv->begin());
    (void)tolm::base::run(program, *argv, options);
}

}  // namespace ostrel::tools
