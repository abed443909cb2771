// Detached Ed25519 signatures of files, the Linux form of a code signature: "<file>.sig" beside the file
// holds the standard base64 of a 64-byte signature over the file's exact bytes, and the signer must be one of
// a list of trusted public keys (64 hex digits each, comma-separated, blanks around the commas allowed). A
// malformed key list trusts nothing. Every call reads the files afresh.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tolm::base {

// The file that carries a file's detached signature.
std::filesystem::path detached_signature_path(const std::filesystem::path& file);

// The check; every failure is one of these texts (the numbers are the codes the same failures carry on
// macOS, so that logs read alike):
//   "读不到代码签名（OSStatus -67068）"       the file is missing, unreadable or not a regular file
//   "签名要求字符串无效（OSStatus -67052）"    the key list is empty or malformed
//   "签名不满足我们的要求（OSStatus -67062）"  there is no signature file
//   "签名不满足我们的要求（OSStatus -67061）"  the signature is unreadable, malformed, or verifies under no
//                                              trusted key
Result<void, std::string> detached_signature_check(const std::filesystem::path& file,
                                                   std::string_view trusted_keys);

}  // namespace tolm::base
