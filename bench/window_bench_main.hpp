// The main() of the benchmarks that drive the program's real window as the window tests do
// (src/bin/tolm/real_window_test_support.hpp), as GoogleTest programs: the test support finds the build's
// stand-ins from the build tree, and these programs live in <build>/bench.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace tolm::bench {

inline int run_window_bench(int argc, char** argv) {
    const auto build = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
    ::setenv("TOLM_BUILD_DIR", build.c_str(), 0);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

}  // namespace tolm::bench
