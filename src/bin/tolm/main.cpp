// tolm: the desktop application. Everything happens in run::run, which never returns.
#include <string>
#include <vector>

#include "platform/shell/assets.hpp"
#include "src/run/run.hpp"

int main(int argc, char** argv) {
    tolm::run::Options options;
    options.assets = tolm::shell::packed_assets();
    options.argv.assign(argv, argv + argc);
#ifdef TOLM_ALLOW_AUTOMATION
    options.allow_automation = true;
#endif
    tolm::run::run(std::move(options));
}
