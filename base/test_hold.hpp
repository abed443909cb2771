// A point where a test build's program can be held so that a test acts at that very moment (ends the
// program, presses a button): with the environment variable naming a file, the caller writes its note into
// the file and waits until the test removes it, at most ten minutes. Only code built with its module's test
// hooks calls it; release builds have none.
#pragma once

#include <filesystem>
#include <string_view>

namespace tolm::base {

// Nothing when `variable` is unset or empty, or when the file cannot be written.
void hold_for_test(const char* variable, std::string_view note);
// The same with the file named by the caller (a setting, for code that runs beside the test's own threads,
// whose environment the test must not change under them); nothing when `file` is empty.
void hold_at(const std::filesystem::path& file, std::string_view note);

}  // namespace tolm::base
