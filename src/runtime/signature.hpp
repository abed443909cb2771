// Proof that a sing-box executable was signed by us before it is installed, taken from the app bundle or run.
// On Linux the code signature is detached: "<executable>.sig" beside the executable holds the standard base64
// of a 64-byte Ed25519 signature over the executable's exact bytes, and the signer must be one of the trusted
// public keys of the policy. The check keeps no state: every call reads the files and the key list afresh.
// Failures come back as a text for the caller to log or wrap; the "OSStatus" numbers in them are the codes
// the same failure has on macOS, so that logs read alike on both systems.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tolm::runtime::signature {

// Who may sign proxy-core executables: raw 32-byte Ed25519 public keys written as 64 hex digits,
// comma-separated (blanks around the commas are allowed). The build setting TOLM_CORE_SIGNING_KEYS is the
// default; tests pass keys of their own.
struct SignaturePolicy {
    std::string trusted_keys;

    // The key list compiled into the program.
    static SignaturePolicy built_in();
};

// The build's key list itself, defined in a generated source that tolm_runtime_builtin compiles: only
// executables link it, so that no library waits for the build's key generation.
std::string_view builtin_core_signing_keys();

// The file that carries an executable's detached signature.
std::filesystem::path signature_path(const std::filesystem::path& executable);

// The general check: the executable at `path` must be a readable regular file whose detached signature
// verifies under one of the policy's keys. Every failure is one of the fixed texts below:
//   "读不到代码签名（OSStatus -67068）"           the executable is missing, unreadable or not a regular file
//   "签名要求字符串无效（OSStatus -67052）"        the key list is empty or malformed
//   "签名不满足我们的要求（OSStatus -67062）"      there is no signature file
//   "签名不满足我们的要求（OSStatus -67061）"      the signature is unreadable, malformed, or verifies under
//   no
//                                                  trusted key (a changed byte or a foreign signer)
base::Result<void, std::string> detached_signature_check(const std::filesystem::path& path,
                                                         const SignaturePolicy& policy);

// One behaviour under three names, which say where the executable comes from: the copy shipped with the
// application, a freshly unpacked release, and an executable already in the runtime store.
base::Result<void, std::string> verify_bundled_runtime(
    const std::filesystem::path& path, const SignaturePolicy& policy = SignaturePolicy::built_in());
base::Result<void, std::string> verify_downloaded_runtime(
    const std::filesystem::path& path, const SignaturePolicy& policy = SignaturePolicy::built_in());
base::Result<void, std::string> verify_installed_runtime(
    const std::filesystem::path& path, const SignaturePolicy& policy = SignaturePolicy::built_in());

}  // namespace tolm::runtime::signature
