// What the program does with a failure it cannot go on from (a "panic"): the error line "panic: {}" in the
// log, the message on the standard error stream, the network given back (lifecycle/ending.hpp) and exit
// status 101. Escaping exceptions on any thread go the same way through the terminate handler installed at
// start-up, which then hands over to the previous handler.
#pragma once

#include <string>

namespace tolm::run {

[[noreturn]] void panic(const std::string& message);

// Wraps the current terminate handler: logs "panic: {}" with the escaping exception's text first.
void install_panic_hook();

}  // namespace tolm::run
