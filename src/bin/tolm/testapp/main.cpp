// tolm-test-app: the program as the window tests run it (see test_app.hpp).
#include "platform/shell/assets.hpp"
#include "src/bin/tolm/test_app.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    if (tolm::test_app::settings_from_environment().mode == "program")
        tolm::run::run(tolm::test_app::program_options(std::move(args), tolm::shell::packed_assets()));
    tolm::run::run(tolm::test_app::options(std::move(args)));
}
