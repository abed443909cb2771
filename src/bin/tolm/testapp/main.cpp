// tolm-test-app: the program as the window tests run it (see test_app.hpp).
#include "src/bin/tolm/test_app.hpp"

int main(int argc, char** argv) {
    tolm::run::run(tolm::test_app::options(std::vector<std::string>(argv, argv + argc)));
}
