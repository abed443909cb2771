// Shadowsocks AEAD stream framing (the original "AEAD" construction, not the 2022 one): a random salt, then
// chunks of [sealed 2-byte length][sealed payload], each sealed with a per-session subkey and a little-endian
// counter nonce. One Sealer per direction writes, one Opener per direction reads; neither touches a socket.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolm::proxycore::proto::shadowsocks {

enum class Cipher { Aes128Gcm, Aes192Gcm, Aes256Gcm, Chacha20IetfPoly1305 };

struct CipherInfo {
    Cipher cipher;
    std::size_t key_len;  // also the salt length
};

// The AEAD methods this core can speak. Other names (stream ciphers, 2022 methods) give nothing.
std::optional<CipherInfo> find_cipher(std::string_view method);

// The master key derived from a password the classic way (repeated MD5, as OpenSSL's EVP_BytesToKey).
std::vector<std::uint8_t> password_key(std::string_view password, std::size_t key_len);

inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kMaxPayload = 0x3fff;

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
    // Returns false once the stream is known to be forged or damaged (a bad tag or length); the connection
    // must then be dropped. `error()` says why.
    bool open(std::span<const std::uint8_t> sealed, std::vector<std::uint8_t>& plain);
    const std::string& error() const;
    // True while bytes of an unfinished chunk (or the salt) are held.
    bool mid_chunk() const;

  private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace tolm::proxycore::proto::shadowsocks
