/*
 * Draws random bytes and turns bytes, UUIDs and clock readings into text ids. fill_random is the
 * one source of randomness here: random_bytes, random_u64, random_hex and uuid_v4 get their bytes
 * through it, and the random text forms go on through hex_encode. nanos_id and nanos_counter_id
 * use the system clock and a caller's counter instead, so they carry no randomness.
 */
#include "base/ids.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace tolm::base {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool is_hex(char c) {
    return hex_value(c) >= 0;
}

}  // namespace

void fill_random(void* out, std::size_t n) {
    auto* p = static_cast<unsigned char*>(out);
    std::size_t done = 0;
    while (done < n) {
        // getrandom may return fewer bytes than asked for, so done counts what has arrived and the
        // next call asks for the rest. A signal shows up as EINTR and is retried.
        const ssize_t got = getrandom(p + done, n - done, 0);
        if (got > 0) {
            done += static_cast<std::size_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        break;  // ENOSYS and friends: hand the rest to OpenSSL
    }
    if (done < n && RAND_bytes(p + done, static_cast<int>(n - done)) != 1) {
        std::fputs("tolm: no secure random source available\n", stderr);
        std::abort();
    }
}

Bytes random_bytes(std::size_t n) {
    Bytes out(n);
    // An empty vector may hand out a null data(), so a request for zero bytes skips the fill.
    if (n > 0)
        fill_random(out.data(), n);
    return out;
}

std::uint64_t random_u64() {
    std::uint64_t v = 0;
    fill_random(&v, sizeof v);
    return v;
}

std::string hex_encode(std::span<const std::uint8_t> data) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(data.size() * 2, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        out[2 * i] = kDigits[data[i] >> 4];
        out[2 * i + 1] = kDigits[data[i] & 0x0f];
    }
    return out;
}

std::string hex_encode(std::string_view data) {
    return hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::optional<Bytes> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0)
        return std::nullopt;
    Bytes out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = hex_value(text[2 * i]);
        const int lo = hex_value(text[2 * i + 1]);
        // One bad digit drops the whole result; no partial bytes reach the caller.
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

std::string random_hex(std::size_t n) {
    return hex_encode(random_bytes(n));
}

std::string uuid_v4() {
    std::uint8_t b[16];
    fill_random(b, sizeof b);
    // The high half of byte 6 becomes version 4 and the top two bits of byte 8 become binary 10:
    // 0xff turns into 0x4f in the first and 0xbf in the second. The other 122 bits stay random.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    const std::string hex = hex_encode(std::span<const std::uint8_t>(b, sizeof b));
    std::string out;
    out.reserve(36);
    // Cuts the 32 digits at 8, 12, 16 and 20, which with four dashes gives the 36 reserved
    // characters.
    out.append(hex, 0, 8).push_back('-');
    out.append(hex, 8, 4).push_back('-');
    out.append(hex, 12, 4).push_back('-');
    out.append(hex, 16, 4).push_back('-');
    out.append(hex, 20, 12);
    return out;
}

bool is_uuid_text(std::string_view text) {
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash_here = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash_here ? text[i] != '-' : !is_hex(text[i]))
            return false;
    }
    return true;
}

std::string nanos_id(std::string_view prefix) {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return fmt::format("{}{:x}", prefix, nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos));
}

std::string nanos_counter_id(std::string_view prefix, std::atomic<std::uint64_t>& counter) {
    // fetch_add returns the value before the increment, so a counter starting at 0 gives ids
    // ending in _0, then _1.
    auto n = counter.fetch_add(1);
    return fmt::format("{}_{}", nanos_id(prefix), n);
}

}  // namespace tolm::base
