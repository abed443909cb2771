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
    bool changed = false;      // the model was changed
    bool faults_used = false;  // a counted test fault fired: the model's fault list changed
    bool hang = false;         // a test fault says to never answer
};

inline constexpr const char* kBatchVerb = "-batch";

// The first fault that matches this run, counted down (removed once used up); nullopt when none does.
std::optional<Fault> take_fault(State& state, const std::vector<std::string>& args);
// What a fault that is not a hang answers.
Answer fault_answer(const Fault& fault);

// One run of the tool with `args` (verb first) on `state`.
Answer run_verb(State& state, const std::vector<std::string>& args);

// "-batch COMMANDS": COMMANDS is a JSON array of commands, each an array of argument texts (verb first). They
// run in order on the one model, each as a run of its own would (its test faults included), and the answer is
// a JSON array with one {"status", "out", "err"} per command run. The batch stops after the first command
// that failed (a non-zero status, or output that begins with "** Error").
Answer run_batch(State& state, const std::vector<std::string>& args);

}  // namespace tolm::platform::networksetup
