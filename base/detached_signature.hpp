// Detached Ed25519 signatures of files, the Linux form of a code signature: "<file>.sig" beside the file
// holds the standard base64 of a 64-byte signature over the file's exact bytes, and the signer must be one of
// a list of trusted public keys (64 hex digits each, comma-separated, blanks around the commas allowed). A
// malformed key list trusts nothing. The signature is looked at before the file is read, and no file larger
// than kMaxSignedFileBytes is read at all. The plain checks read the files afresh on every call; the cached
// ones remember each verdict for as long as the file and its signature stay the same. A file is read in
// pieces, so what a check holds does not grow with the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tolm::base {

// A file above this is refused unread. Read in pieces, a file costs its reader time rather than memory: one
// core hashes some 0.5 to 1 GB a second, so this is a few seconds of a thread of the helper or the service
// manager for a program they have not seen before (a program with its debug information, or a sanitized
// one, is a few hundred MB).
inline constexpr std::uintmax_t kMaxSignedFileBytes = 4ull * 1024 * 1024 * 1024;

// The file that carries a file's detached signature.
std::filesystem::path detached_signature_path(const std::filesystem::path& file);

// The check; every failure is one of these texts (the numbers are the codes the same failures carry on
// macOS, so that logs read alike):
//   "读不到代码签名（OSStatus -67068）"       the file is missing, unreadable, not a regular file or larger
//                                              than kMaxSignedFileBytes
//   "签名要求字符串无效（OSStatus -67052）"    the key list is empty or malformed
//   "签名不满足我们的要求（OSStatus -67062）"  there is no signature file
//   "签名不满足我们的要求（OSStatus -67061）"  the signature is unreadable, malformed, or verifies under no
//                                              trusted key
Result<void, std::string> detached_signature_check(const std::filesystem::path& file,
                                                   std::string_view trusted_keys);
// The same for a file the caller holds open (`fd`, read from its start whatever happens to the name
// meanwhile); `file` names it, and its signature lies beside that name.
Result<void, std::string> detached_signature_check_fd(int fd, const std::filesystem::path& file,
                                                      std::string_view trusted_keys);

// The same checks with a process-wide memory of verdicts, keyed by the key list and by the device, inode,
// size, modification and change times of the file and of its signature file: an unchanged program is read
// and verified once per process, and any write to either file (which moves its change time) makes the next
// call verify afresh. Any thread.
Result<void, std::string> detached_signature_check_cached(const std::filesystem::path& file,
                                                          std::string_view trusted_keys);
Result<void, std::string> detached_signature_check_cached_fd(int fd, const std::filesystem::path& file,
                                                             std::string_view trusted_keys);

}  // namespace tolm::base
