// The start-up wiring of the desktop program: the connection services, the one command table, the scheduled
// node refresh and the self-update manager the program runs with. `tolm` runs it as it is; the test program
// runs the same wiring after pointing the control-plane client at a test server.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "src/run/run.hpp"

namespace tolm::program {

// The program's options over `assets` (the page it shows). Installs the node refresh's seams for the
// process, so it is called once, before run::run.
run::Options program_options(std::vector<std::string> argv, std::shared_ptr<const shell::AssetSource> assets);

}  // namespace tolm::program
