// The trusted proxy-core signing keys of this build, from the header the build generates. Compiled into
// tolm_runtime_builtin (with the built-in manifest), which only executables link.
#include "core_signing_keys.hpp"
#include "src/runtime/signature.hpp"

namespace tolm::runtime::signature {

std::string_view builtin_core_signing_keys() {
    return TOLM_CORE_SIGNING_KEYS_BUILTIN;
}

}  // namespace tolm::runtime::signature
