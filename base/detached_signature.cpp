#include "base/detached_signature.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <system_error>
#include <vector>

#include "base/base64.hpp"
#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/ids.hpp"
#include "base/utf8.hpp"

namespace tolm::base {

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
        const auto entry = utf8::trim(text.substr(0, comma));
        if (entry.size() != 64)
            return std::nullopt;
        const auto bytes = hex_decode(entry);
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

fs::path detached_signature_path(const fs::path& file) {
    fs::path sig = file;
    sig += ".sig";
    return sig;
}

Result<void, std::string> detached_signature_check(const fs::path& path, std::string_view trusted_keys) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        return err(unreadable());
    // Ed25519 signs the message in one piece, so the executable is read whole (a few megabytes).
    auto code = read_file(path);
    if (!code)
        return err(unreadable());

    const auto keys = parse_keys(trusted_keys);
    if (!keys)
        return err(requirement_invalid());

    const fs::path sig_path = detached_signature_path(path);
    if (!fs::exists(fs::symlink_status(sig_path, ec)))
        return err(not_satisfied(kUnsigned));
    if (!fs::is_regular_file(sig_path, ec) || fs::file_size(sig_path, ec) > kMaxSignatureFileBytes || ec)
        return err(not_satisfied(kSignatureFailed));
    auto sig_text = read_file(sig_path);
    if (!sig_text)
        return err(not_satisfied(kSignatureFailed));
    auto sig_bytes = base64::decode_trimmed(*sig_text);
    if (!sig_bytes || sig_bytes->size() != 64)
        return err(not_satisfied(kSignatureFailed));
    Signature sig{};
    std::copy(sig_bytes->begin(), sig_bytes->end(), reinterpret_cast<char*>(sig.data()));

    for (const auto& key : *keys)
        if (ed25519_verify(key, std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size()),
                           *code))
            return {};
    return err(not_satisfied(kSignatureFailed));
}

}  // namespace tolm::base
