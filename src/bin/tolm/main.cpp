// tolm: the desktop application. Everything happens in run::run, which never returns.
#include <string>
#include <vector>

#include "platform/shell/assets.hpp"
#include "src/commands/bodies.hpp"
#include "src/commands/dispatch.hpp"
#include "src/run/run.hpp"

int main(int argc, char** argv) {
    tolm::run::Options options;
    options.assets = tolm::shell::packed_assets();
    options.argv.assign(argv, argv + argc);
    // The page's commands go through the one command table; the connection commands answer not_built until
    // start-up hands the service object over.
    options.invoke = [](const tolm::run::InvokeContext& context) {
        return tolm::shell::InvokeHandler(tolm::commands::shell_handler(
            tolm::commands::built_registry(), tolm::commands::Context{context.state, nullptr, context.app}));
    };
#ifdef TOLM_ALLOW_AUTOMATION
    options.allow_automation = true;
#endif
    tolm::run::run(std::move(options));
}
