#include "testing/build_tree.hpp"

#include <cstdlib>

namespace tolm::testing {

namespace fs = std::filesystem;

fs::path build_dir() {
    if (const char* b = std::getenv("TOLM_BUILD_DIR"))
        return b;
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path();
}

fs::path standin_core() {
    if (const char* p = std::getenv("TOLM_SINGBOX"))
        return p;
    return build_dir() / "platform/proxy-core/sing-box";
}

}  // namespace tolm::testing
