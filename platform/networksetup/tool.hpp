// The verbs of the networksetup stand-in, run on the model: what a run prints and its exit status, and the
// test faults that replace a run's answer. No files and no processes here (main.cpp does those).
#pragma once

#include <string>
#include <vector>

#include "platform/networksetup/state.hpp"

namespace tolm::platform::networksetup {

struct Answer {
    std::string out;  // standard output
    std::string err;  // standard error
    int status = 0;
    bool changed = false;  // the model was changed
};

// The first fault that matches this run, counted down (removed once used up); nullopt when none does.
std::optional<Fault> take_fault(State& state, const std::vector<std::string>& args);
// What a fault that is not a hang answers.
Answer fault_answer(const Fault& fault);

// One run of the tool with `args` (verb first) on `state`.
Answer run_verb(State& state, const std::vector<std::string>& args);

}  // namespace tolm::platform::networksetup
