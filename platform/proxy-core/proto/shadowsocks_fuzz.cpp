// The Shadowsocks stream under every cipher, around plaintext taken from the input: what is sealed in any
// number of calls opens back to the same bytes in pieces of any size, copying or in place, and nothing of
// an unfinished chunk is left over at the end. A flipped bit anywhere in an AEAD stream fails the chunk that
// holds it, and what was opened before it is a part of the plaintext; in a stream cipher's it flips the same
// bit of the plaintext and nothing else. The raw input opened as a stream is refused or opened, never more.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/proxy-core/proto/shadowsocks.hpp"
#include "testing/fuzz_check.hpp"

namespace ss = tolm::proxycore::proto::shadowsocks;

using tolm::testing::fuzz_check;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr const char* kMethods[] = {
    "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
    "aes-128-ctr", "aes-192-ctr", "aes-256-ctr"};

// Opens `wire` fed in pieces of `piece` bytes; false once the opener refuses. A whole stream leaves no part
// of a chunk behind.
bool open_all(const ss::CipherInfo& info, const Bytes& key, const Bytes& wire, std::size_t piece, Bytes& out,
              bool whole = true) {
    ss::Opener opener(info, key);
    for (std::size_t at = 0; at < wire.size(); at += piece) {
        if (!opener.open(std::span(wire).subspan(at, std::min(piece, wire.size() - at)), out)) {
            fuzz_check(!opener.error().empty());
            return false;
        }
    }
    fuzz_check(!whole || !opener.mid_chunk());
    return true;
}

Bytes open_in_place(const ss::CipherInfo& info, const Bytes& key, const Bytes& wire, std::size_t piece) {
    ss::Opener opener(info, key);
    Bytes buf, out;
    for (std::size_t at = 0; at < wire.size(); at += piece) {
        buf.insert(buf.end(), wire.begin() + static_cast<long>(at),
                   wire.begin() + static_cast<long>(std::min(at + piece, wire.size())));
        std::size_t opened = 0, used = 0;
        fuzz_check(opener.open_in_place(buf, opened, used));
        fuzz_check(opened <= used && used <= buf.size());
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(opened));
        buf.erase(buf.begin(), buf.begin() + static_cast<long>(used));
    }
    fuzz_check(buf.empty() && !opener.mid_chunk());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Cipher, piece size, two seal splits, the flipped bit; then the plaintext.
    if (size < 6)
        return 0;
    const auto info = ss::find_cipher(kMethods[data[0] % 8]).value();
    const Bytes key = ss::password_key("fuzz", info.key_len);
    const std::size_t piece = 1 + data[1] % 64 + (data[1] >= 192 ? 16400 : 0);
    const Bytes plain(data + 6, data + size);

    Bytes salt(info.salt_len, data[0]);
    ss::Sealer sealer(info, key, salt);
    Bytes wire;
    const std::size_t cut1 = std::min<std::size_t>(data[2] * 37, plain.size());
    const std::size_t cut2 = std::min<std::size_t>(cut1 + data[3] * 113, plain.size());
    sealer.seal(std::span(plain).first(cut1), wire);
    sealer.seal(std::span(plain).subspan(cut1, cut2 - cut1), wire);
    sealer.seal(std::span(plain).subspan(cut2), wire);
    fuzz_check(wire.size() >= info.salt_len + plain.size());
    fuzz_check(std::equal(salt.begin(), salt.end(), wire.begin()));

    Bytes out;
    fuzz_check(open_all(info, key, wire, piece, out));
    fuzz_check(out == plain);
    fuzz_check(open_in_place(info, key, wire, piece) == plain);

    if (!wire.empty()) {
        const std::size_t at = (std::size_t{data[4]} << 8 | data[5]) % wire.size();
        Bytes tampered = wire;
        tampered[at] ^= static_cast<std::uint8_t>(1u << (data[5] % 8));
        Bytes opened;
        const bool ok = open_all(info, key, tampered, piece, opened);
        if (info.aead) {
            fuzz_check(!ok || tampered.size() == info.salt_len);
            fuzz_check(opened.size() <= plain.size() &&
                       std::equal(opened.begin(), opened.end(), plain.begin()));
        } else if (at >= info.salt_len) {
            fuzz_check(ok && opened.size() == plain.size());
            for (std::size_t i = 0; i < plain.size(); ++i)
                fuzz_check(opened[i] ==
                           (i == at - info.salt_len ? plain[i] ^ (1u << (data[5] % 8)) : plain[i]));
        }
    }

    Bytes any;
    if (!open_all(info, key, Bytes(data, data + size), piece, any, false))
        fuzz_check(info.aead);
    return 0;
}
