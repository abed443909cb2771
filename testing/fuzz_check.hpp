// A fuzz target's check of what a parser must answer: a failure names its file and line and aborts, which
// libFuzzer and the suite's replay of a corpus both count as a finding.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace tolm::testing {

inline void fuzz_check(bool ok, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    if (ok)
        return;
    std::fprintf(stderr, "%s:%d: check failed\n", file, line);
    std::abort();
}

}  // namespace tolm::testing
