// tolm: the desktop application. Everything happens in run::run, which never returns.
#include <string>
#include <vector>

#include "platform/shell/assets.hpp"
#include "src/run/run.hpp"

int main(int argc, char** argv) {
    tolm::run::Options options;
    options.assets = tolm::shell::packed_assets();
    options.argv.assign(argv, argv + argc);
    // The connection services' one service object, handed to the page's commands, which all go through the
    // one command table.
    options.services = tolm::run::wired_services;
    options.invoke = tolm::run::built_command_handler;
#ifdef TOLM_ALLOW_AUTOMATION
    options.allow_automation = true;
#endif
    tolm::run::run(std::move(options));
}
