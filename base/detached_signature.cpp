#include "base/detached_signature.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <tuple>
#include <vector>

#include "base/base64.hpp"
#include "base/fs.hpp"
#include "base/guard.hpp"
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
// Verdicts remembered at once: a process checks a handful of programs.
constexpr std::size_t kMaxVerdicts = 64;
// What the check holds of a signed file at once.
constexpr std::size_t kSignedFilePiece = 1 << 20;

using PublicKey = std::array<std::uint8_t, 32>;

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

// The signature bytes beside `file`, checked for form only.
Result<std::string, std::string> read_signature(const fs::path& file) {
    const fs::path sig_path = detached_signature_path(file);
    std::error_code ec;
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
    return std::string(reinterpret_cast<const char*>(sig_bytes->data()), sig_bytes->size());
}

// Ed25519 over a message read in pieces. The message enters the signature only through SHA-512(R || A || M),
// so that hash is the one pass over it; the rest is the usual equation on 32-byte values, [S]B = R + [k]A,
// checked as R == [S]B - [k]A on the encodings (OpenSSL's SHA-512, libsodium's group operations). S must
// be below the group's order, as every verifier of the standard form requires.
class PieceVerifier {
  public:
    PieceVerifier(const PublicKey& key, std::string_view signature) : key_(key) {
        std::memcpy(r_.data(), signature.data(), 32);
        std::memcpy(s_.data(), signature.data() + 32, 32);
        hashing_ = hash_ && EVP_DigestInit_ex(hash_.get(), EVP_sha512(), nullptr) == 1 &&
                   EVP_DigestUpdate(hash_.get(), r_.data(), r_.size()) == 1 &&
                   EVP_DigestUpdate(hash_.get(), key_.data(), key_.size()) == 1;
    }
    void update(std::span<const std::uint8_t> piece) {
        hashing_ = hashing_ && EVP_DigestUpdate(hash_.get(), piece.data(), piece.size()) == 1;
    }
    bool verified() {
        std::array<std::uint8_t, 64> digest{};
        if (!hashing_ || EVP_DigestFinal_ex(hash_.get(), digest.data(), nullptr) != 1)
            return false;
        // R is refused as the whole-message check refuses it: not canonical, or of small order.
        if (!below_order(s_) || crypto_core_ed25519_is_valid_point(key_.data()) != 1 ||
            crypto_core_ed25519_is_valid_point(r_.data()) != 1)
            return false;
        std::array<std::uint8_t, 32> k{}, sb{}, ka{}, r{};
        crypto_core_ed25519_scalar_reduce(k.data(), digest.data());
        return crypto_scalarmult_ed25519_base_noclamp(sb.data(), s_.data()) == 0 &&
               crypto_scalarmult_ed25519_noclamp(ka.data(), k.data(), key_.data()) == 0 &&
               crypto_core_ed25519_sub(r.data(), sb.data(), ka.data()) == 0 && r == r_;
    }

  private:
    // Little-endian: the order of the group, 2^252 + 27742317777372353535851937790883648493.
    static bool below_order(const std::array<std::uint8_t, 32>& s) {
        static constexpr std::array<std::uint8_t, 32> kOrder = {
            0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
        for (std::size_t i = s.size(); i-- > 0;)
            if (s[i] != kOrder[i])
                return s[i] < kOrder[i];
        return false;
    }

    PublicKey key_;
    std::array<std::uint8_t, 32> r_{}, s_{};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash_{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
    bool hashing_ = false;
};

// Which of `keys` signed the open regular file of `size` bytes, read from its start in pieces: only a piece
// is held at any time, whatever the size. A file that is not `size` bytes long by the time it is read is
// refused, as is one that cannot be read.
Result<bool, std::string> signed_by_any(int fd, std::size_t size, const std::vector<PublicKey>& keys,
                                        std::string_view signature) {
    static const bool sodium_ready = sodium_init() >= 0;
    if (!sodium_ready)
        return err(unreadable());
    std::vector<PieceVerifier> verifiers;
    verifiers.reserve(keys.size());
    for (const auto& key : keys)
        verifiers.emplace_back(key, signature);
    std::vector<std::uint8_t> piece(kSignedFilePiece);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n =
            ::pread(fd, piece.data(), std::min(piece.size(), size - got), static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return err(unreadable());
        for (auto& v : verifiers)
            v.update(std::span(piece.data(), static_cast<std::size_t>(n)));
        got += static_cast<std::size_t>(n);
    }
    char more = 0;
    if (::pread(fd, &more, 1, static_cast<off_t>(size)) != 0)
        return err(unreadable());
    return std::any_of(verifiers.begin(), verifiers.end(), [](PieceVerifier& v) { return v.verified(); });
}

Result<void, std::string> check_open(int fd, const fs::path& file, std::string_view trusted_keys) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<std::uintmax_t>(st.st_size) > kMaxSignedFileBytes)
        return err(unreadable());
    const auto keys = parse_keys(trusted_keys);
    if (!keys)
        return err(requirement_invalid());
    // Nothing of the file is read before a well-formed signature is found beside it.
    auto signature = read_signature(file);
    if (!signature)
        return err(std::move(signature).error());
    auto verified = signed_by_any(fd, static_cast<std::size_t>(st.st_size), *keys, *signature);
    if (!verified)
        return err(std::move(verified).error());
    if (*verified)
        return {};
    return err(not_satisfied(kSignatureFailed));
}

// What a verdict is remembered by: the file's and its signature file's identity and times, and the keys.
struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtime_sec = 0, mtime_nsec = 0, ctime_sec = 0, ctime_nsec = 0;
    bool operator==(const Stamp&) const = default;
};

Stamp stamp_of(const struct stat& st) {
    return Stamp{st.st_dev,          st.st_ino,         st.st_size,        st.st_mtim.tv_sec,
                 st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

std::optional<Stamp> stamp_fd(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return std::nullopt;
    return stamp_of(st);
}

std::optional<Stamp> stamp_path(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return stamp_of(st);
}

struct Verdict {
    Stamp file;
    Stamp signature;
    std::string keys;
    Result<void, std::string> outcome;
};

std::mutex verdicts_lock;
std::deque<Verdict> verdicts;

std::optional<Result<void, std::string>> remembered(const Stamp& file, const Stamp& signature,
                                                    std::string_view keys) {
    std::lock_guard lock(verdicts_lock);
    for (const auto& v : verdicts)
        if (v.file == file && v.signature == signature && v.keys == keys)
            return v.outcome;
    return std::nullopt;
}

void remember(Verdict verdict) {
    std::lock_guard lock(verdicts_lock);
    if (verdicts.size() >= kMaxVerdicts)
        verdicts.pop_front();
    verdicts.push_back(std::move(verdict));
}

}  // namespace

fs::path detached_signature_path(const fs::path& file) {
    fs::path sig = file;
    sig += ".sig";
    return sig;
}

Result<void, std::string> detached_signature_check(const fs::path& path, std::string_view trusted_keys) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd)
        return err(unreadable());
    return check_open(fd.get(), path, trusted_keys);
}

Result<void, std::string> detached_signature_check_fd(int fd, const fs::path& file,
                                                      std::string_view trusted_keys) {
    return check_open(fd, file, trusted_keys);
}

Result<void, std::string> detached_signature_check_cached_fd(int fd, const fs::path& file,
                                                             std::string_view trusted_keys) {
    const auto before = stamp_fd(fd);
    const auto signature = stamp_path(detached_signature_path(file));
    if (before && signature)
        if (auto known = remembered(*before, *signature, trusted_keys))
            return *known;
    auto outcome = check_open(fd, file, trusted_keys);
    // Only a verdict on files that stood still while they were read is worth keeping.
    if (before && signature && stamp_fd(fd) == before &&
        stamp_path(detached_signature_path(file)) == signature)
        remember(Verdict{*before, *signature, std::string(trusted_keys), outcome});
    return outcome;
}

Result<void, std::string> detached_signature_check_cached(const fs::path& file,
                                                          std::string_view trusted_keys) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd)
        return err(unreadable());
    return detached_signature_check_cached_fd(fd.get(), file, trusted_keys);
}

}  // namespace tolm::base
