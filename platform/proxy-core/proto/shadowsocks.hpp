// Shadowsocks stream framing of the two classic kinds (not the 2022 construction). AEAD methods: a random
// salt, then chunks of [sealed 2-byte length][sealed payload], each sealed with a per-session subkey and a
// little-endian counter nonce. Stream ciphers: a random IV, then the bytes encrypted one for one under the
// master key. One Sealer per direction writes, one Opener per direction reads; neither touches a socket.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolm::proxycore::proto::shadowsocks {

enum class Cipher {
    Aes128Gcm,
    Aes192Gcm,
    Aes256Gcm,
    Chacha20IetfPoly1305,
    Xchacha20IetfPoly1305,
    Aes128Ctr,
    Aes192Ctr,
    Aes256Ctr,
};

struct CipherInfo {
    Cipher cipher;
    std::size_t key_len;
    std::size_t salt_len;  // an AEAD method's salt (as long as its key) or a stream cipher's IV
    bool aead;
};

// The methods this core can speak. Other names (the 2022 methods among them) give nothing.
std::optional<CipherInfo> find_cipher(std::string_view method);

// The master key derived from a password the classic way (repeated MD5, as OpenSSL's EVP_BytesToKey).
std::vector<std::uint8_t> password_key(std::string_view password, std::size_t key_len);

inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kMaxPayload = 0x3fff;
inline constexpr std::size_t kLengthBlock = 2 + kTagLen;
inline constexpr std::size_t kChunkOverhead = kLengthBlock + kTagLen;
// The longest salt or IV of any method.
inline constexpr std::size_t kMaxSalt = 32;

class Sealer {
  public:
    // `salt` empty: a fresh random one. Tests pass a fixed salt.
    Sealer(CipherInfo info, std::span<const std::uint8_t> master_key,
           std::span<const std::uint8_t> salt = {});
    ~Sealer();
    Sealer(const Sealer&) = delete;
    Sealer& operator=(const Sealer&) = delete;

    // Appends the sealed form of `plain` to `out` (the salt first, on the first call). An empty `plain`
    // writes nothing but the salt.
    void seal(std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& out);

    // Salt (or IV) bytes still to go out before the first payload: its length at first, then 0.
    std::size_t pending_salt() const;
    // In-place sealing lays a frame out as the salt (while it is still to be sent) followed by slots of
    // kMaxPayload bytes of plaintext each; the plaintext of slot i is read straight into frame[offset(i)].
    // An AEAD slot sits inside its chunk's framing (kLengthBlock before it, a tag after it); stream slots
    // follow each other directly.
    std::size_t payload_offset(std::size_t slot) const;
    // Seals `plain_len` bytes laid out in `frame` as payload_offset() says; every slot is full but the last.
    // Writes the salt, length blocks and tags around the payloads and returns the length of the frame to
    // send from frame[0]. `frame` must hold all the slots used.
    std::size_t seal_in_place(std::span<std::uint8_t> frame, std::size_t plain_len);

  private:
    struct State;
    std::unique_ptr<State> s_;
};

class Opener {
  public:
    Opener(CipherInfo info, std::span<const std::uint8_t> master_key);
    ~Opener();
    Opener(const Opener&) = delete;
    Opener& operator=(const Opener&) = delete;

    // Takes any number of received bytes and appends whatever whole chunks they complete to `plain`.
    // Returns false once the stream is known to be forged or damaged (a bad tag or length; a stream cipher
    // cannot tell); the connection must then be dropped. `error()` says why.
    bool open(std::span<const std::uint8_t> sealed, std::vector<std::uint8_t>& plain);
    // The same without copies: opens whatever whole chunks `data` starts with in place and joins their
    // plaintext at its front (`plain` bytes). `used` bytes were consumed; data[used..] starts an unfinished
    // chunk and must lead the next call's bytes. Not to be mixed with open() on one stream.
    bool open_in_place(std::span<std::uint8_t> data, std::size_t& plain, std::size_t& used);
    const std::string& error() const;
    // True while bytes of an unfinished chunk (or the salt) are held.
    bool mid_chunk() const;

  private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace tolm::proxycore::proto::shadowsocks
