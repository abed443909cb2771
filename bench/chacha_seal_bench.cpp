// Sealing and opening one Shadowsocks chunk (the largest payload, 16,383 bytes, and a two-byte length) with
// the core's own ChaCha20-Poly1305 and XChaCha20-Poly1305 next to libsodium's AEAD functions, and the parts
// the cost is made of: the keystream alone (libsodium's and the core's) and the hash alone. One CPU; pin it
// with taskset.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdint>
#include <vector>

#include "platform/proxy-core/crypto/chacha_poly.hpp"

namespace {

using tolm::proxycore::crypto::ChachaPoly;
using tolm::proxycore::crypto::Poly1305;

// Buffers shared by the benchmarks below, each of which builds its own Inputs before its timed
// loop so that allocation and filling stay out of the measurement. The 24-byte nonce suits the
// extended (XChaCha) form; the IETF form reads only its first 12 bytes.
struct Inputs {
    std::vector<std::uint8_t> key = std::vector<std::uint8_t>(32, 0x42);
    std::vector<std::uint8_t> nonce = std::vector<std::uint8_t>(24, 0x07);
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> tag = std::vector<std::uint8_t>(16);
    explicit Inputs(std::size_t len) : data(len, 0x5a) {
        // sodium_init returns 1 when the library is already set up, so building Inputs again for a
        // later run passes; only a negative result stops the program.
        if (sodium_init() < 0)
            std::abort();
    }
};

void BM_CoreSeal(benchmark::State& state) {
    Inputs in(static_cast<std::size_t>(state.range(0)));
    const bool extended = state.range(1) != 0;
    // Built once outside the loop, so the cost of construction is not part of the time per chunk.
    ChachaPoly aead(std::span<const std::uint8_t, 32>(in.key.data(), 32), extended);
    for (auto _ : state) {
        // Seals in place: each pass encrypts the output of the one before. The length never grows,
        // because the tag goes to its own buffer.
        aead.seal(in.nonce.data(), in.data.data(), in.data.size(), in.data.data(), in.tag.data());
        // Makes the compiler assume memory is read here, so the writes of this pass cannot be
        // dropped as unused.
        benchmark::ClobberMemory();
    }
    // Gives throughput in payload bytes; the 16-byte tag is not counted.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_CoreOpen(benchmark::State& state) {
    Inputs in(static_cast<std::size_t>(state.range(0)));
    const bool extended = state.range(1) != 0;
    ChachaPoly aead(std::span<const std::uint8_t, 32>(in.key.data(), 32), extended);
    std::vector<std::uint8_t> sealed(in.data.size()), out(in.data.size());
    // Sealed once, untimed, into a separate buffer. The loop opens into `out`, so the ciphertext
    // stays intact and the same tag verifies on every pass.
    aead.seal(in.nonce.data(), in.data.data(), in.data.size(), sealed.data(), in.tag.data());
    for (auto _ : state) {
        // A refusal is reported as an error, so that an early rejection does not pass for a fast
        // open.
        if (!aead.open(in.nonce.data(), sealed.data(), sealed.size(), in.tag.data(), out.data()))
            state.SkipWithError("refused its own seal");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_SodiumSeal(benchmark::State& state) {
    Inputs in(static_cast<std::size_t>(state.range(0)));
    const bool extended = state.range(1) != 0;
    for (auto _ : state) {
        // The null and zero arguments mean no tag length wanted, no associated data and no secret
        // nonce, which these constructions do not use.
        if (extended)
            crypto_aead_xchacha20poly1305_ietf_encrypt_detached(in.data.data(), in.tag.data(), nullptr,
                                                                in.data.data(), in.data.size(), nullptr, 0,
                                                                nullptr, in.nonce.data(), in.key.data());
        else
            crypto_aead_chacha20poly1305_ietf_encrypt_detached(in.data.data(), in.tag.data(), nullptr,
                                                               in.data.data(), in.data.size(), nullptr, 0,
                                                               nullptr, in.nonce.data(), in.key.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_SodiumOpen(benchmark::State& state) {
    Inputs in(static_cast<std::size_t>(state.range(0)));
    const bool extended = state.range(1) != 0;
    std::vector<std::uint8_t> sealed(in.data.size()), out(in.data.size());
    // Both variants share one signature, so the choice is made once, before timing.
    auto open = extended ? crypto_aead_xchacha20poly1305_ietf_decrypt_detached
                         : crypto_aead_chacha20poly1305_ietf_decrypt_detached;
    auto seal = extended ? crypto_aead_xchacha20poly1305_ietf_encrypt_detached
                         : crypto_aead_chacha20poly1305_ietf_encrypt_detached;
    seal(sealed.data(), in.tag.data(), nullptr, in.data.data(), in.data.size(), nullptr, 0, nullptr,
         in.nonce.data(), in.key.data());
    for (auto _ : state) {
        // libsodium returns 0 when the tag verifies, unlike the core's open, which is true on
        // success.
        if (open(out.data(), nullptr, sealed.data(), sealed.size(), in.tag.data(), nullptr, 0,
                 in.nonce.data(), in.key.data()) != 0)
            state.SkipWithError("refused its own seal");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The parts: libsodium's ChaCha20 keystream XORed in place, and the core's Poly1305 over the same bytes.
void BM_SodiumKeystream(benchmark::State& state) {
    Inputs in(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        // The block counter starts at 1 as in the AEAD, where block 0 yields the Poly1305 key.
        crypto_stream_chacha20_ietf_xor_ic(in.data.data(), in.data.data(), in.data.size(), in.nonce.data(), 1,
                                           in.key.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_CoreKeystream(benchmark::State& state) {
    Inputs in(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        tolm::proxycore::crypto::chacha20_xor(std::span<const std::uint8_t, 32>(in.key.data(), 32),
                                              in.nonce.data(), 1, in.data.data(), in.data.size(),
                                              in.data.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_CorePoly1305(benchmark::State& state) {
    // Rounded down to whole 16-byte Poly1305 blocks: 16,383 becomes 16,368, so blocks() is not
    // given a partial one.
    Inputs in(static_cast<std::size_t>(state.range(0)) & ~std::size_t{15});
    for (auto _ : state) {
        // Created inside the loop, since a Poly1305 key and state serve one message; key setup and
        // the final tag are therefore timed too.
        Poly1305 mac(std::span<const std::uint8_t, 32>(in.key.data(), 32));
        mac.blocks(in.data.data(), in.data.size());
        mac.finish(in.tag.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Registers four runs, in the order (2, 0), (16383, 0), (2, 1), (16383, 1); x = 1 selects the
// 24-byte nonce.
void chunk_sizes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"len", "x"});
    for (int extended : {0, 1})
        for (int len : {2, 16383})
            b->Args({len, extended});
}

BENCHMARK(BM_CoreSeal)->Apply(chunk_sizes);
BENCHMARK(BM_SodiumSeal)->Apply(chunk_sizes);
BENCHMARK(BM_CoreOpen)->Apply(chunk_sizes);
BENCHMARK(BM_SodiumOpen)->Apply(chunk_sizes);
// The partial benchmarks take the length alone, as they never read range(1).
BENCHMARK(BM_SodiumKeystream)->Arg(16383);
BENCHMARK(BM_CoreKeystream)->Arg(16383);
BENCHMARK(BM_CorePoly1305)->Arg(16383);

}  // namespace

BENCHMARK_MAIN();
