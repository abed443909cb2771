// tolm: the desktop application. Everything happens in run::run, which never returns.
#include <string>
#include <vector>

#include "platform/shell/assets.hpp"
#include "src/bin/tolm/program.hpp"

int main(int argc, char** argv) {
    auto options = tolm::program::program_options(std::vector<std::string>(argv, argv + argc),
                                                  tolm::shell::packed_assets());
#ifdef TOLM_ALLOW_AUTOMATION
    options.allow_automation = true;
#endif
    tolm::run::run(std::move(options));
}
