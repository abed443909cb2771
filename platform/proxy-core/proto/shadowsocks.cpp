#include "platform/proxy-core/proto/shadowsocks.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <stdexcept>

namespace tolm::proxycore::proto::shadowsocks {
namespace {

constexpr std::size_t kNonceLen = 12;

// Fetched once: with OpenSSL 3 every implicit fetch walks the provider tables, which costs more than sealing
// a small request.
const EVP_CIPHER* evp(Cipher c) {
    static const EVP_CIPHER* const ciphers[] = {
        EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr),
        EVP_CIPHER_fetch(nullptr, "AES-192-GCM", nullptr),
        EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr),
        EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr),
    };
    return ciphers[static_cast<int>(c)];
}

EVP_KDF* hkdf() {
    static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    return kdf;
}

std::vector<std::uint8_t> subkey(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt) {
    std::vector<std::uint8_t> out(key.size());
    EVP_KDF_CTX* ctx = hkdf() != nullptr ? EVP_KDF_CTX_new(hkdf()) : nullptr;
    char digest[] = "SHA1";
    char info[] = "ss-subkey";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()),
                                          key.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()),
                                          salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, std::strlen(info)),
        OSSL_PARAM_construct_end(),
    };
    int ok = ctx != nullptr && EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
    EVP_KDF_CTX_free(ctx);
    if (!ok)
        throw std::runtime_error("HKDF-SHA1 unavailable");
    return out;
}

void increment(std::array<std::uint8_t, kNonceLen>& nonce) {
    for (auto& b : nonce) {
        if (++b != 0)
            break;
    }
}

// One AEAD context keyed once with the session subkey; each chunk only changes the nonce.
struct Aead {
    EVP_CIPHER_CTX* ctx = nullptr;
    std::array<std::uint8_t, kNonceLen> nonce{};

    Aead(Cipher c, std::span<const std::uint8_t> key, bool encrypt) {
        ctx = EVP_CIPHER_CTX_new();
        if (ctx == nullptr ||
            EVP_CipherInit_ex(ctx, evp(c), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, kNonceLen, nullptr) != 1 ||
            EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nullptr, -1) != 1)
            throw std::runtime_error("AEAD cipher unavailable");
    }
    ~Aead() { EVP_CIPHER_CTX_free(ctx); }
    Aead(const Aead&) = delete;
    Aead& operator=(const Aead&) = delete;

    // out receives len bytes of ciphertext followed by the tag.
    void seal(const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
        int n = 0;
        EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), -1);
        EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(len));
        EVP_CipherFinal_ex(ctx, out + n, &n);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagLen, out + len);
        increment(nonce);
    }
    // in holds len bytes of ciphertext followed by the tag.
    bool open(const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
        int n = 0;
        EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), -1);
        EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(len));
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagLen, const_cast<std::uint8_t*>(in + len));
        bool ok = EVP_CipherFinal_ex(ctx, out + n, &n) == 1;
        increment(nonce);
        return ok;
    }
};

}  // namespace

std::optional<CipherInfo> find_cipher(std::string_view method) {
    if (method == "aes-128-gcm")
        return CipherInfo{Cipher::Aes128Gcm, 16};
    if (method == "aes-192-gcm")
        return CipherInfo{Cipher::Aes192Gcm, 24};
    if (method == "aes-256-gcm")
        return CipherInfo{Cipher::Aes256Gcm, 32};
    if (method == "chacha20-ietf-poly1305")
        return CipherInfo{Cipher::Chacha20IetfPoly1305, 32};
    return std::nullopt;
}

std::vector<std::uint8_t> password_key(std::string_view password, std::size_t key_len) {
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> prev;
    while (key.size() < key_len) {
        std::vector<std::uint8_t> input = prev;
        input.insert(input.end(), password.begin(), password.end());
        std::array<std::uint8_t, 16> md{};
        unsigned int md_len = 0;
        EVP_Digest(input.data(), input.size(), md.data(), &md_len, EVP_md5(), nullptr);
        prev.assign(md.begin(), md.end());
        key.insert(key.end(), md.begin(), md.end());
    }
    key.resize(key_len);
    return key;
}

struct Sealer::State {
    std::vector<std::uint8_t> salt;
    std::unique_ptr<Aead> aead;
    bool salt_sent = false;
};

Sealer::Sealer(CipherInfo info, std::span<const std::uint8_t> master_key, std::span<const std::uint8_t> salt)
    : s_(std::make_unique<State>()) {
    if (salt.empty()) {
        s_->salt.resize(info.key_len);
        RAND_bytes(s_->salt.data(), static_cast<int>(s_->salt.size()));
    } else {
        s_->salt.assign(salt.begin(), salt.end());
    }
    s_->aead = std::make_unique<Aead>(info.cipher, subkey(master_key, s_->salt), true);
}

Sealer::~Sealer() = default;

void Sealer::seal(std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& out) {
    if (!s_->salt_sent) {
        out.insert(out.end(), s_->salt.begin(), s_->salt.end());
        s_->salt_sent = true;
    }
    std::size_t chunks = (plain.size() + kMaxPayload - 1) / kMaxPayload;
    std::size_t start = out.size();
    out.resize(start + plain.size() + chunks * (2 + 2 * kTagLen));
    std::uint8_t* dst = out.data() + start;
    for (std::size_t off = 0; off < plain.size(); off += kMaxPayload) {
        std::size_t len = std::min(kMaxPayload, plain.size() - off);
        std::uint8_t be[2] = {static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
        s_->aead->seal(be, 2, dst);
        dst += 2 + kTagLen;
        s_->aead->seal(plain.data() + off, len, dst);
        dst += len + kTagLen;
    }
}

struct Opener::State {
    CipherInfo info;
    std::vector<std::uint8_t> key;
    std::unique_ptr<Aead> aead;
    std::vector<std::uint8_t> pending;
    std::size_t payload_len = 0;  // 0: the next thing to read is a length block
    bool failed = false;
    std::string error;
};

Opener::Opener(CipherInfo info, std::span<const std::uint8_t> master_key) : s_(std::make_unique<State>()) {
    s_->info = info;
    s_->key.assign(master_key.begin(), master_key.end());
}

Opener::~Opener() = default;

const std::string& Opener::error() const {
    return s_->error;
}

bool Opener::mid_chunk() const {
    return !s_->pending.empty() || s_->payload_len != 0 || !s_->aead;
}

bool Opener::open(std::span<const std::uint8_t> sealed, std::vector<std::uint8_t>& plain) {
    State& s = *s_;
    if (s.failed)
        return false;
    // Work straight from the caller's buffer when nothing is pending; copy only the unfinished tail.
    std::span<const std::uint8_t> in = sealed;
    if (!s.pending.empty()) {
        s.pending.insert(s.pending.end(), sealed.begin(), sealed.end());
        in = s.pending;
    }
    std::size_t pos = 0;
    if (!s.aead) {
        if (in.size() < s.info.key_len) {
            if (s.pending.empty())
                s.pending.assign(in.begin(), in.end());
            return true;
        }
        s.aead = std::make_unique<Aead>(s.info.cipher, subkey(s.key, in.subspan(0, s.info.key_len)), false);
        pos = s.info.key_len;
    }
    while (true) {
        if (s.payload_len == 0) {
            if (in.size() - pos < 2 + kTagLen)
                break;
            std::uint8_t be[2];
            if (!s.aead->open(in.data() + pos, 2, be)) {
                s.failed = true;
                s.error = "length block failed authentication (wrong password or damaged stream)";
                return false;
            }
            std::size_t len = (std::size_t{be[0]} << 8) | be[1];
            if (len == 0 || len > kMaxPayload) {
                s.failed = true;
                s.error = "chunk length out of range";
                return false;
            }
            s.payload_len = len;
            pos += 2 + kTagLen;
        }
        if (in.size() - pos < s.payload_len + kTagLen)
            break;
        std::size_t at = plain.size();
        plain.resize(at + s.payload_len);
        if (!s.aead->open(in.data() + pos, s.payload_len, plain.data() + at)) {
            plain.resize(at);
            s.failed = true;
            s.error = "payload failed authentication";
            return false;
        }
        pos += s.payload_len + kTagLen;
        s.payload_len = 0;
    }
    std::vector<std::uint8_t> rest(in.begin() + static_cast<std::ptrdiff_t>(pos), in.end());
    s.pending.swap(rest);
    return true;
}

}  // namespace tolm::proxycore::proto::shadowsocks
