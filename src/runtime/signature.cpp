/*
 * Gives the runtime code its own names for the detached-signature check in base: the policy
 * supplies the key list, and every verify function runs through detached_signature_check() with
 * the path and policy unchanged.
 */
#include "src/runtime/signature.hpp"

#include "base/detached_signature.hpp"

namespace tolm::runtime::signature {

namespace fs = std::filesystem;

// The key list arrives as a view and is copied into a string, so the policy owns its text and
// callers may alter or outlive it freely.
SignaturePolicy SignaturePolicy::built_in() {
    return SignaturePolicy{std::string(builtin_core_signing_keys())};
}

fs::path signature_path(const fs::path& executable) {
    return base::detached_signature_path(executable);
}

base::Result<void, std::string> detached_signature_check(const fs::path& path,
                                                         const SignaturePolicy& policy) {
    return base::detached_signature_check(path, policy.trusted_keys);
}

base::Result<void, std::string> verify_bundled_runtime(const fs::path& path, const SignaturePolicy& policy) {
    return detached_signature_check(path, policy);
}

base::Result<void, std::string> verify_downloaded_runtime(const fs::path& path,
                                                          const SignaturePolicy& policy) {
    return detached_signature_check(path, policy);
}

base::Result<void, std::string> verify_installed_runtime(const fs::path& path,
                                                         const SignaturePolicy& policy) {
    return detached_signature_check(path, policy);
}

}  // namespace tolm::runtime::signature
