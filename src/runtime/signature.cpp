#include "src/runtime/signature.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "base/base64.hpp"
#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/ids.hpp"
#include "base/utf8.hpp"
// The build writes the default key list here (TOLM_CORE_SIGNING_KEYS, or the development key's public half).

namespace tolm::runtime::signature {

namespace fs = std::filesystem;

namespace {

// The codes the same failures carry on macOS (Security framework, code-signing errors).
constexpr int kStaticCodeNotFound = -67068;
constexpr int kUnsigned = -67062;
constexpr int kSignatureFailed = -67061;
constexpr int kRequirementInvalid = -67052;

// A signature file is 88 characters of base64 and perhaps a line break; anything far larger is not one.
constexpr std::uintmax_t kMaxSignatureFileBytes = 4096;

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

std::string unreadable() {
    return "读不到代码签名（OSStatus " + std::to_string(kStaticCodeNotFound) + "）";
}
std::string requirement_invalid() {
    return "签名要求字符串无效（OSStatus " + std::to_string(kRequirementInvalid) + "）";
}
std::string not_satisfied(int status) {
    return "签名不满足我们的要求（OSStatus " + std::to_string(status) + "）";
}

// The "requirement" of this platform: the list of trusted keys. Nothing when it is empty or any entry is
// not 64 hex digits, so that a mistyped build setting fails closed instead of trusting fewer keys silently.
std::optional<std::vector<PublicKey>> parse_keys(std::string_view text) {
    std::vector<PublicKey> keys;
    while (true) {
        const auto comma = text.find(',');
        const auto entry = base::utf8::trim(text.substr(0, comma));
        if (entry.size() != 64)
            return std::nullopt;
        const auto bytes = base::hex_decode(entry);
        if (!bytes || bytes->size() != 32)
            return std::nullopt;
        PublicKey key{};
        std::copy(bytes->begin(), bytes->end(), key.begin());
        keys.push_back(key);
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    return keys;
}

}  // namespace

SignaturePolicy SignaturePolicy::built_in() {
    return SignaturePolicy{std::string(builtin_core_signing_keys())};
}

fs::path signature_path(const fs::path& executable) {
    fs::path sig = executable;
    sig += ".sig";
    return sig;
}

base::Result<void, std::string> detached_signature_check(const fs::path& path,
                                                         const SignaturePolicy& policy) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        return base::err(unreadable());
    // Ed25519 signs the message in one piece, so the executable is read whole (a few megabytes).
    auto code = base::read_file(path);
    if (!code)
        return base::err(unreadable());

    const auto keys = parse_keys(policy.trusted_keys);
    if (!keys)
        return base::err(requirement_invalid());

    const fs::path sig_path = signature_path(path);
    if (!fs::exists(fs::symlink_status(sig_path, ec)))
        return base::err(not_satisfied(kUnsigned));
    if (!fs::is_regular_file(sig_path, ec) || fs::file_size(sig_path, ec) > kMaxSignatureFileBytes || ec)
        return base::err(not_satisfied(kSignatureFailed));
    auto sig_text = base::read_file(sig_path);
    if (!sig_text)
        return base::err(not_satisfied(kSignatureFailed));
    auto sig_bytes = base::base64::decode_trimmed(*sig_text);
    if (!sig_bytes || sig_bytes->size() != 64)
        return base::err(not_satisfied(kSignatureFailed));
    Signature sig{};
    std::copy(sig_bytes->begin(), sig_bytes->end(), reinterpret_cast<char*>(sig.data()));

    for (const auto& key : *keys)
        if (base::ed25519_verify(key, std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size()),
                                 *code))
            return {};
    return base::err(not_satisfied(kSignatureFailed));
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
