// Secure random bytes and the text forms of random identifiers (hex, UUID v4).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolm::base {

using Bytes = std::vector<std::uint8_t>;

// Fills `out` from the kernel's CSPRNG (getrandom, falling back to OpenSSL's RAND_bytes). A CSPRNG that
// cannot deliver is not something a caller can recover from, so this aborts instead of returning weak bytes.
void fill_random(void* out, std::size_t n);
Bytes random_bytes(std::size_t n);
std::uint64_t random_u64();

// Lower-case hex of bytes.
std::string hex_encode(std::span<const std::uint8_t> data);
std::string hex_encode(std::string_view data);
// Upper- or lower-case hex to bytes; an odd length or a non-hex character gives nothing.
std::optional<Bytes> hex_decode(std::string_view text);

// `n` random bytes as 2n lower-case hex characters.
std::string random_hex(std::size_t n);

// A random (version 4, RFC 4122 variant) UUID in lower-case 8-4-4-4-12 form.
std::string uuid_v4();
// True for the 8-4-4-4-12 hex form (either case), any version.
bool is_uuid_text(std::string_view text);

// An id that sorts roughly by creation and never repeats within the process: `prefix`, the nanoseconds since
// the Unix epoch in lower-case hex without leading zeros ("0" before the epoch), "_", and the counter's value
// in decimal, taken with one atomic increment. Each kind of id keeps its own counter.
std::string nanos_counter_id(std::string_view prefix, std::atomic<std::uint64_t>& counter);
// The same clock part alone: `prefix` and the nanoseconds in lower-case hex.
std::string nanos_id(std::string_view prefix);

}  // namespace tolm::base
