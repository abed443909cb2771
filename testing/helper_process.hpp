// Helper processes for tests that need several processes at once (file locks, crashes, races): the test
// program starts copies of itself that each run one disabled test (named DISABLED_...) which does the
// helper's part. Arguments reach the helper through environment variables.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/process.hpp"

namespace tolm::testing {

// Starts this test program running only `test` ("Suite.DISABLED_Name"), with `env` added to its environment.
base::Result<base::Child, base::ProcessError> spawn_helper(
    std::string_view test, const std::vector<std::pair<std::string, std::string>>& env,
    base::ProcessOptions options = {});

// The value of an environment variable a helper was given ("" when unset).
std::string helper_arg(const char* name);

}  // namespace tolm::testing
