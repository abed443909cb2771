#include "platform/proxy-core/proto/shadowsocks.hpp"

#include <errno.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "platform/proxy-core/crypto/aes.hpp"
#include "platform/proxy-core/crypto/chacha_poly.hpp"
#include "platform/proxy-core/crypto/classic_digests.hpp"

namespace tolm::proxycore::proto::shadowsocks {
namespace {

using crypto::Md5Digest;
using crypto::Sha1;
using crypto::Sha1Digest;

// The longest AEAD nonce (XChaCha20-Poly1305's); the others take 12 bytes.
constexpr std::size_t kMaxNonce = 24;

struct Method {
    std::string_view name;
    CipherInfo info;
    const char* evp_name;  // the crypto library's name for it, when that library has it
};

// The salt of an AEAD method is as long as its key; every stream cipher here takes a 16-byte IV.
constexpr Method kMethods[] = {
    {"aes-128-gcm", {Cipher::Aes128Gcm, 16, 16, true}, "AES-128-GCM"},
    {"aes-192-gcm", {Cipher::Aes192Gcm, 24, 24, true}, "AES-192-GCM"},
    {"aes-256-gcm", {Cipher::Aes256Gcm, 32, 32, true}, "AES-256-GCM"},
    {"chacha20-ietf-poly1305", {Cipher::Chacha20IetfPoly1305, 32, 32, true}, "ChaCha20-Poly1305"},
    {"xchacha20-ietf-poly1305", {Cipher::Xchacha20IetfPoly1305, 32, 32, true}, nullptr},
    {"aes-128-ctr", {Cipher::Aes128Ctr, 16, 16, false}, "AES-128-CTR"},
    {"aes-192-ctr", {Cipher::Aes192Ctr, 24, 16, false}, "AES-192-CTR"},
    {"aes-256-ctr", {Cipher::Aes256Ctr, 32, 16, false}, "AES-256-CTR"},
};
constexpr std::size_t kCipherCount = std::size(kMethods);

// Fetched once: with OpenSSL 3 every implicit fetch walks the provider tables, which costs more than sealing
// a small request.
const EVP_CIPHER* evp(Cipher c) {
    static const auto fetched = [] {
        std::array<const EVP_CIPHER*, kCipherCount> all{};
        for (const Method& m : kMethods) {
            if (m.evp_name != nullptr)
                all[static_cast<std::size_t>(m.info.cipher)] = EVP_CIPHER_fetch(nullptr, m.evp_name, nullptr);
        }
        return all;
    }();
    return fetched[static_cast<std::size_t>(c)];
}

constexpr std::size_t kSha1Len = std::tuple_size_v<Sha1Digest>;

// HMAC-SHA1 with its two padded keys hashed once, so that each MAC under the key costs only its own
// blocks.
class HmacSha1 {
  public:
    explicit HmacSha1(std::span<const std::uint8_t> key) {
        std::array<std::uint8_t, Sha1::kBlock> pad{};
        if (key.size() > Sha1::kBlock) {
            Sha1 c;
            c.update(key);
            Sha1Digest d = c.finish();
            std::copy(d.begin(), d.end(), pad.begin());
            OPENSSL_cleanse(d.data(), d.size());
        } else {
            std::copy(key.begin(), key.end(), pad.begin());
        }
        for (auto& b : pad)
            b ^= 0x36;
        inner_.update(pad);
        for (auto& b : pad)
            b ^= 0x36 ^ 0x5c;
        outer_.update(pad);
        OPENSSL_cleanse(pad.data(), pad.size());
    }
    ~HmacSha1() {
        inner_.wipe();
        outer_.wipe();
    }
    HmacSha1(const HmacSha1&) = delete;
    HmacSha1& operator=(const HmacSha1&) = delete;

    // The MAC of the concatenated `parts`.
    void mac(std::initializer_list<std::span<const std::uint8_t>> parts, std::uint8_t* out) const {
        Sha1 c = inner_;
        for (const auto& part : parts)
            c.update(part);
        Sha1Digest digest = c.finish();
        c = outer_;
        c.update(digest);
        Sha1Digest mac = c.finish();
        std::copy(mac.begin(), mac.end(), out);
        OPENSSL_cleanse(digest.data(), digest.size());
        OPENSSL_cleanse(mac.data(), mac.size());
    }

  private:
    Sha1 inner_;
    Sha1 outer_;
};

// The longest key of the methods this core speaks; no salt or IV is longer either.
constexpr std::size_t kMaxKey = 32;
static_assert(kMaxSalt == kMaxKey);

// A key or salt held inline: every connection has a few, and none is longer than kMaxKey.
struct KeyBytes {
    std::array<std::uint8_t, kMaxKey> bytes{};
    std::size_t len = 0;

    void resize(std::size_t n) {
        if (n > kMaxKey)
            throw std::invalid_argument("shadowsocks: key longer than 32 bytes");
        len = n;
    }
    void assign(std::span<const std::uint8_t> from) {
        resize(from.size());
        std::copy(from.begin(), from.end(), bytes.begin());
    }
    std::span<const std::uint8_t> span() const { return {bytes.data(), len}; }
    std::span<std::uint8_t> span() { return {bytes.data(), len}; }
};

// The session subkey: HKDF-SHA1 (RFC 5869) of the master key with the salt and the info "ss-subkey", as
// long as the master key.
KeyBytes subkey(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt) {
    static constexpr std::uint8_t kInfo[] = {'s', 's', '-', 's', 'u', 'b', 'k', 'e', 'y'};
    KeyBytes out;
    out.resize(key.size());
    std::array<std::uint8_t, kSha1Len> prk{}, block{};
    HmacSha1(salt).mac({key}, prk.data());
    const HmacSha1 expand(prk);
    std::span<const std::uint8_t> previous;
    for (std::size_t done = 0, counter = 1; done < out.len; done += kSha1Len, ++counter) {
        auto c = static_cast<std::uint8_t>(counter);
        expand.mac({previous, kInfo, std::span(&c, 1)}, block.data());
        std::copy_n(block.begin(), std::min(kSha1Len, out.len - done), out.bytes.begin() + done);
        previous = block;
    }
    OPENSSL_cleanse(prk.data(), prk.size());
    OPENSSL_cleanse(block.data(), block.size());
    return out;
}

// The kernel's random bytes, all of them or an exception.
void kernel_random(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        ssize_t n = ::getrandom(out.data(), out.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("random generator failed");
        out = out.subspan(static_cast<std::size_t>(n));
    }
}

// Salts are drawn from the kernel a few dozen at a time, sparing each connection a system call. Each byte
// is handed out once; salts are sent in the clear, so keeping a batch in memory reveals nothing.
void fresh_salt(std::span<std::uint8_t> out) {
    static thread_local std::array<std::uint8_t, 1024> batch;
    static thread_local std::size_t left = 0;
    if (out.size() > batch.size()) {
        kernel_random(out);
        return;
    }
    if (left < out.size()) {
        kernel_random(batch);
        left = batch.size();
    }
    std::copy_n(batch.data() + batch.size() - left, out.size(), out.data());
    left -= out.size();
}

// The core's own AVX2 code for the two ChaCha methods (libsodium's AEAD calls on a processor without AVX2)
// and its own AES instructions for the AES ones:
// they take the key state and nonce directly, where each EVP call costs a walk over the provider's
// parameter tables (about half of the stand-in's user-space work for a short request went there), and
// neither loads the crypto library, whose tables would stay resident. The EVP context serves the AES methods
// only on a processor without AES instructions.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

bool is_chacha(Cipher c) {
    return c == Cipher::Chacha20IetfPoly1305 || c == Cipher::Xchacha20IetfPoly1305;
}

static_assert(crypto_aead_chacha20poly1305_ietf_NPUBBYTES == crypto::AesGcm::kNonceLen);
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kMaxNonce);
static_assert(crypto_aead_chacha20poly1305_ietf_ABYTES == kTagLen &&
              crypto_aead_xchacha20poly1305_ietf_ABYTES == kTagLen && crypto::AesGcm::kTagLen == kTagLen);
static_assert(crypto_aead_chacha20poly1305_ietf_KEYBYTES == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);

// One AEAD context keyed once with the session subkey; each chunk only changes the nonce, a little-endian
// counter. Both EVP ciphers take a 12-byte nonce by default, so the length is not set. Sealing and opening
// work in place (out == in) as well as between distinct buffers.
struct Aead {
    Cipher cipher;
    bool sodium = false;
    EVP_CIPHER_CTX* ctx = nullptr;
    // On the heap and only for the AES methods: a held connection keeps two of these, and a ChaCha
    // connection would otherwise carry the AES key schedule unused.
    std::unique_ptr<crypto::AesGcm> aes;                                                // AES instructions
    std::unique_ptr<crypto::ChachaPoly> chacha;                                         // AVX2 (X)ChaCha20
    std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_KEYBYTES> chacha_key{};  // sodium, (X)ChaCha20
    std::array<std::uint8_t, kMaxNonce> nonce{};
    std::size_t nonce_len = 12;

    Aead(Cipher c, std::span<const std::uint8_t> key, bool encrypt) : cipher(c) {
        if (c == Cipher::Xchacha20IetfPoly1305)
            nonce_len = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
        if (is_chacha(c)) {
            if (!sodium_ready() || key.size() != chacha_key.size())
                throw std::runtime_error("AEAD cipher unavailable");
            if (crypto::avx2()) {
                chacha =
                    std::make_unique<crypto::ChachaPoly>(key.first<32>(), c == Cipher::Xchacha20IetfPoly1305);
                return;
            }
            sodium = true;
            std::copy(key.begin(), key.end(), chacha_key.begin());
            return;
        }
        if (crypto::aes_instructions()) {
            aes = std::make_unique<crypto::AesGcm>(key);
            return;
        }
        if (evp(c) == nullptr)
            throw std::runtime_error("AEAD cipher unavailable");
        ctx = EVP_CIPHER_CTX_new();
        if (ctx == nullptr ||
            EVP_CipherInit_ex(ctx, evp(c), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
            EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nullptr, -1) != 1) {
            EVP_CIPHER_CTX_free(ctx);
            throw std::runtime_error("AEAD cipher unavailable");
        }
    }
    ~Aead() {
        EVP_CIPHER_CTX_free(ctx);
        sodium_memzero(chacha_key.data(), chacha_key.size());
    }
    Aead(const Aead&) = delete;
    Aead& operator=(const Aead&) = delete;

    // out receives len bytes of ciphertext followed by the tag.
    void seal(const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
        if (aes) {
            aes->seal(nonce.data(), in, len, out, out + len);
        } else if (chacha) {
            chacha->seal(nonce.data(), in, len, out, out + len);
        } else if (sodium && cipher == Cipher::Xchacha20IetfPoly1305) {
            crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out, out + len, nullptr, in, len, nullptr, 0,
                                                                nullptr, nonce.data(), chacha_key.data());
        } else if (sodium) {
            crypto_aead_chacha20poly1305_ietf_encrypt_detached(out, out + len, nullptr, in, len, nullptr, 0,
                                                               nullptr, nonce.data(), chacha_key.data());
        } else {
            int n = 0;
            EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), -1);
            EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(len));
            EVP_CipherFinal_ex(ctx, out + n, &n);
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagLen, out + len);
        }
        increment();
    }
    // in holds len bytes of ciphertext followed by the tag.
    bool open(const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
        bool ok = false;
        if (aes) {
            ok = aes->open(nonce.data(), in, len, in + len, out);
        } else if (chacha) {
            ok = chacha->open(nonce.data(), in, len, in + len, out);
        } else if (sodium && cipher == Cipher::Xchacha20IetfPoly1305) {
            ok = crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out, nullptr, in, len, in + len, nullptr,
                                                                     0, nonce.data(), chacha_key.data()) == 0;
        } else if (sodium) {
            ok = crypto_aead_chacha20poly1305_ietf_decrypt_detached(out, nullptr, in, len, in + len, nullptr,
                                                                    0, nonce.data(), chacha_key.data()) == 0;
        } else {
            int n = 0;
            EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), -1);
            EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(len));
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagLen, const_cast<std::uint8_t*>(in + len));
            ok = EVP_CipherFinal_ex(ctx, out + n, &n) == 1;
        }
        increment();
        return ok;
    }
    // Whether open() may write to a buffer that starts before its input (the ChaCha methods' own code),
    // which spares moving each opened chunk down over the framing.
    bool opens_downward() const { return chacha != nullptr; }

  private:
    void increment() {
        for (std::size_t i = 0; i < nonce_len; ++i) {
            if (++nonce[i] != 0)
                break;
        }
    }
};

// The round keys of the master key, shared by every stream cipher keyed with it: a node's connections all
// use its password's key, and expanding it anew took a tenth of a short request's user-space work. The last
// key asked for is kept, so a node's next connection finds it.
std::shared_ptr<const crypto::AesKey> master_round_keys(std::span<const std::uint8_t> key) {
    static thread_local KeyBytes last_key;
    static thread_local std::shared_ptr<const crypto::AesKey> last;
    if (!last || last_key.len != key.size() || !std::equal(key.begin(), key.end(), last_key.bytes.begin())) {
        last = std::make_shared<const crypto::AesKey>(key);
        last_key.assign(key);
    }
    return last;
}

// A stream cipher keyed with the master key and the connection's IV; the counter runs on across calls, so
// each byte is encrypted or decrypted once, in order, in place or not.
struct StreamCipher {
    std::optional<crypto::AesCtr> aes;  // AES instructions
    EVP_CIPHER_CTX* ctx = nullptr;

    StreamCipher(Cipher c, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                 bool encrypt) {
        if (iv.size() != 16)
            throw std::invalid_argument("shadowsocks: stream cipher IV of other than 16 bytes");
        if (crypto::aes_instructions()) {
            aes.emplace(master_round_keys(key), iv.first<16>());
            return;
        }
        ctx = EVP_CIPHER_CTX_new();
        if (ctx == nullptr || evp(c) == nullptr ||
            EVP_CipherInit_ex(ctx, evp(c), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1) {
            EVP_CIPHER_CTX_free(ctx);
            throw std::runtime_error("stream cipher unavailable");
        }
    }
    ~StreamCipher() { EVP_CIPHER_CTX_free(ctx); }
    StreamCipher(const StreamCipher&) = delete;
    StreamCipher& operator=(const StreamCipher&) = delete;

    void apply(const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
        if (aes) {
            aes->apply(in, len, out);
            return;
        }
        int n = 0;
        if (len > 0)
            EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(len));
    }
};

// One chunk: the sealed length at `out`, then the sealed payload (which may already sit in place there).
void seal_chunk(Aead& aead, const std::uint8_t* payload, std::size_t len, std::uint8_t* out) {
    std::uint8_t be[2] = {static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
    aead.seal(be, 2, out);
    aead.seal(payload, len, out + kLengthBlock);
}

}  // namespace

std::optional<CipherInfo> find_cipher(std::string_view method) {
    for (const Method& m : kMethods) {
        if (m.name == method)
            return m.info;
    }
    return std::nullopt;
}

std::vector<std::uint8_t> password_key(std::string_view password, std::size_t key_len) {
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> input;
    while (key.size() < key_len) {
        input.clear();
        if (!key.empty())
            input.insert(input.end(), key.end() - 16, key.end());
        input.insert(input.end(), password.begin(), password.end());
        Md5Digest md = crypto::md5(input);
        key.insert(key.end(), md.begin(), md.end());
    }
    OPENSSL_cleanse(input.data(), input.size());
    key.resize(key_len);
    return key;
}

// The cipher of one direction: an AEAD context keyed with the session subkey, or a stream cipher keyed with
// the master key and the IV. Each on the heap, as large as it is: a held connection keeps two.
struct Keyed {
    std::unique_ptr<Aead> aead;
    std::unique_ptr<StreamCipher> stream;

    Keyed(CipherInfo info, std::span<const std::uint8_t> master_key, std::span<const std::uint8_t> salt,
          bool encrypt) {
        if (!info.aead) {
            stream = std::make_unique<StreamCipher>(info.cipher, master_key, salt, encrypt);
            return;
        }
        KeyBytes key = subkey(master_key, salt);
        aead = std::make_unique<Aead>(info.cipher, key.span(), encrypt);
        OPENSSL_cleanse(key.bytes.data(), key.bytes.size());
    }
};

struct Sealer::State {
    bool aead;
    KeyBytes salt;
    std::optional<Keyed> keyed;
    bool salt_sent = false;
};

Sealer::Sealer(CipherInfo info, std::span<const std::uint8_t> master_key, std::span<const std::uint8_t> salt)
    : s_(std::make_unique<State>()) {
    s_->aead = info.aead;
    if (salt.empty()) {
        s_->salt.resize(info.salt_len);
        fresh_salt(s_->salt.span());
    } else {
        s_->salt.assign(salt);
    }
    s_->keyed.emplace(info, master_key, s_->salt.span(), true);
}

Sealer::~Sealer() = default;

void Sealer::seal(std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& out) {
    std::size_t chunks = s_->aead ? (plain.size() + kMaxPayload - 1) / kMaxPayload : 0;
    out.reserve(out.size() + pending_salt() + plain.size() + chunks * kChunkOverhead);
    if (!s_->salt_sent) {
        auto salt = s_->salt.span();
        out.insert(out.end(), salt.begin(), salt.end());
        s_->salt_sent = true;
    }
    std::size_t start = out.size();
    out.resize(start + plain.size() + chunks * kChunkOverhead);
    std::uint8_t* dst = out.data() + start;
    if (!s_->aead) {
        s_->keyed->stream->apply(plain.data(), plain.size(), dst);
        return;
    }
    for (std::size_t off = 0; off < plain.size(); off += kMaxPayload) {
        std::size_t len = std::min(kMaxPayload, plain.size() - off);
        seal_chunk(*s_->keyed->aead, plain.data() + off, len, dst);
        dst += kChunkOverhead + len;
    }
}

std::size_t Sealer::pending_salt() const {
    return s_->salt_sent ? 0 : s_->salt.len;
}

std::size_t Sealer::payload_offset(std::size_t slot) const {
    if (!s_->aead)
        return pending_salt() + slot * kMaxPayload;
    return pending_salt() + slot * (kMaxPayload + kChunkOverhead) + kLengthBlock;
}

std::size_t Sealer::seal_in_place(std::span<std::uint8_t> frame, std::size_t plain_len) {
    std::size_t off = pending_salt();
    if (off > 0) {
        std::copy_n(s_->salt.bytes.begin(), off, frame.data());
        s_->salt_sent = true;
    }
    if (!s_->aead) {
        s_->keyed->stream->apply(frame.data() + off, plain_len, frame.data() + off);
        return off + plain_len;
    }
    while (plain_len > 0) {
        std::size_t len = std::min(kMaxPayload, plain_len);
        seal_chunk(*s_->keyed->aead, frame.data() + off + kLengthBlock, len, frame.data() + off);
        off += kChunkOverhead + len;
        plain_len -= len;
    }
    return off;
}

struct Opener::State {
    CipherInfo info;
    KeyBytes key;
    std::optional<Keyed> keyed;  // once the salt has arrived
    std::vector<std::uint8_t> pending;
    std::size_t payload_len = 0;  // 0: the next thing to read is a length block
    bool failed = false;
    std::string error;
};

Opener::Opener(CipherInfo info, std::span<const std::uint8_t> master_key) : s_(std::make_unique<State>()) {
    s_->info = info;
    s_->key.assign(master_key);
}

Opener::~Opener() = default;

const std::string& Opener::error() const {
    return s_->error;
}

bool Opener::mid_chunk() const {
    return !s_->pending.empty() || s_->payload_len != 0 || !s_->keyed;
}

bool Opener::open(std::span<const std::uint8_t> sealed, std::vector<std::uint8_t>& plain) {
    State& s = *s_;
    s.pending.insert(s.pending.end(), sealed.begin(), sealed.end());
    std::size_t opened = 0, used = 0;
    if (!open_in_place(s.pending, opened, used))
        return false;
    plain.insert(plain.end(), s.pending.begin(), s.pending.begin() + static_cast<std::ptrdiff_t>(opened));
    s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<std::ptrdiff_t>(used));
    return true;
}

bool Opener::open_in_place(std::span<std::uint8_t> data, std::size_t& plain, std::size_t& used) {
    State& s = *s_;
    plain = used = 0;
    if (s.failed)
        return false;
    std::uint8_t* in = data.data();
    std::size_t pos = 0;
    if (!s.keyed) {
        if (data.size() < s.info.salt_len)
            return true;
        s.keyed.emplace(s.info, s.key.span(), data.subspan(0, s.info.salt_len), false);
        pos = s.info.salt_len;
    }
    if (!s.info.aead) {
        // Decrypted where it lies (the library refuses overlapping buffers), then moved past the IV.
        plain = data.size() - pos;
        s.keyed->stream->apply(in + pos, plain, in + pos);
        if (pos > 0)
            std::memmove(in, in + pos, plain);
        used = data.size();
        return true;
    }
    Aead& aead = *s.keyed->aead;
    while (true) {
        if (s.payload_len == 0) {
            if (data.size() - pos < kLengthBlock)
                break;
            std::uint8_t be[2];
            if (!aead.open(in + pos, 2, be)) {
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
            pos += kLengthBlock;
        }
        if (data.size() - pos < s.payload_len + kTagLen)
            break;
        std::uint8_t* dst = aead.opens_downward() ? in + plain : in + pos;
        if (!aead.open(in + pos, s.payload_len, dst)) {
            s.failed = true;
            s.error = "payload failed authentication";
            return false;
        }
        if (dst != in + plain)
            std::memmove(in + plain, dst, s.payload_len);
        plain += s.payload_len;
        pos += s.payload_len + kTagLen;
        s.payload_len = 0;
    }
    used = pos;
    return true;
}

}  // namespace tolm::proxycore::proto::shadowsocks
