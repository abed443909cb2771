// Hashing a long conversation for the session journal: 1,000 messages carrying 50 MB of tool output in
// all. The streaming HashWriter feeds the compact bytes straight into SipHash-1-3; the alternative builds
// the compact text first and hashes it. Both give the same hash; the counters report bytes per second and
// heap allocations per message.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "base/hash.hpp"
#include "engine/core/hash_writer.hpp"
#include "engine/core/types.hpp"

namespace {

// Builds one fixed conversation, then times three ways of turning each message into a SipHash-1-3
// value. The global operator new is replaced so that heap allocations bump a shared counter, and
// each benchmark adds up the counter's growth across its pass over the messages. The conversation
// and its compact size are built once and cached, so the three benchmarks work on the same data
// and report() divides by the same totals.
std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

// Replaces the allocator for the whole program, so the benchmark library's own allocations are
// counted too; the benchmarks therefore work with differences, not the absolute count. Relaxed
// order is enough because the counter guards no other data.
void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would be mistaken for exhaustion, so a zero-byte request
    // asks for one byte.
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
// Memory comes from malloc above, so both delete forms must hand it to free.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using namespace ostrel::core;

const std::vector<Message>& history() {
    static const std::vector<Message> messages = [] {
        std::vector<Message> out;
        constexpr std::size_t kMessages = 1000;
        // Only every second message carries output: 50,000,000 / 500 gives 100,000 bytes per
        // result.
        constexpr std::size_t kOutputPerResult = 50 * 1000 * 1000 / (kMessages / 2);
        // Tool output as tools print it: lines of text with tabs, quotes and some non-ASCII.
        std::string line =
            "drwxr-xr-x  2 user user  4096 Dec 16 \"src\"\tr\xC3\xA9sum\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87\n";
        std::string output;
        while (output.size() < kOutputPerResult)
            output += line;
        // The loop stops at or past the target by up to one line; cutting the excess keeps the
        // payload size exact.
        output.resize(kOutputPerResult);
        for (std::size_t i = 0; i < kMessages; ++i) {
            if (i % 2 == 0) {
                Message m = Message::assistant(
                    {ContentBlock::text("Let me look at the directory."),
                     ContentBlock::ToolUse{
                         "toolu_" + std::to_string(i), "Bash", {{"command", "ls -la"}}, {}}});
                m.uuid = "uuid-" + std::to_string(i);
                m.cost = MessageCost{1200, 80, 0, 1100, 0.0123};
                out.push_back(std::move(m));
            } else {
                Message m;
                m.role = Role::User;
                m.content = std::vector<ContentBlock>{ContentBlock::ToolResult{
                    "toolu_" + std::to_string(i - 1), ToolResultContent(output), false}};
                out.push_back(std::move(m));
            }
        }
        return out;
    }();
    return messages;
}

// Sums the compact size of the messages, not the raw tool output, so the reported rate covers the
// bytes that are hashed.
std::int64_t total_bytes() {
    static const std::int64_t bytes = [] {
        std::int64_t n = 0;
        for (const auto& m : history()) {
            std::string s;
            (void)write_compact(m, s);
            n += static_cast<std::int64_t>(s.size());
        }
        return n;
    }();
    return bytes;
}

// Takes the allocations summed over all iterations, hence the division by iterations times
// messages: 6,000 allocations in 3 iterations over 1,000 messages give 2 per message.
void report(benchmark::State& state, std::uint64_t allocations) {
    state.SetBytesProcessed(state.iterations() * total_bytes());
    state.counters["allocs_per_msg"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations() * history().size());
}

void BM_StreamingHashWriter(benchmark::State& state) {
    const auto& msgs = history();
    total_bytes();
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        auto before = g_allocations.load();
        std::uint64_t acc = 0;
        for (const auto& m : msgs) {
            // A new writer per message keeps each hash independent of the messages before it.
            HashWriter h;
            write_hash(m, h);
            // Folding every hash into one value that reaches DoNotOptimize stops the compiler from
            // dropping the work.
            acc ^= h.finish();
        }
        allocations += g_allocations.load() - before;
        benchmark::DoNotOptimize(acc);
    }
    report(state, allocations);
}
BENCHMARK(BM_StreamingHashWriter)->Unit(benchmark::kMillisecond);

// The compact text built into one buffer reused across messages, then hashed.
void BM_CompactThenHashReusedBuffer(benchmark::State& state) {
    const auto& msgs = history();
    total_bytes();
    std::uint64_t allocations = 0;
    // Declared outside the loop because clear() keeps the capacity in practice: growth is paid
    // mainly in the first pass and averages out over later ones.
    std::string buf;
    for (auto _ : state) {
        auto before = g_allocations.load();
        std::uint64_t acc = 0;
        for (const auto& m : msgs) {
            buf.clear();
            (void)write_compact(m, buf);
            acc ^= tolm::base::siphash13(buf);
        }
        allocations += g_allocations.load() - before;
        benchmark::DoNotOptimize(acc);
    }
    report(state, allocations);
}
BENCHMARK(BM_CompactThenHashReusedBuffer)->Unit(benchmark::kMillisecond);

// The usual way: a fresh text per message.
void BM_CompactThenHashFreshText(benchmark::State& state) {
    const auto& msgs = history();
    total_bytes();
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        auto before = g_allocations.load();
        std::uint64_t acc = 0;
        for (const auto& m : msgs) {
            // Starts empty for each message, so the growth of the text is paid, and counted, every
            // time.
            std::string text;
            (void)write_compact(m, text);
            acc ^= tolm::base::siphash13(text);
        }
        allocations += g_allocations.load() - before;
        benchmark::DoNotOptimize(acc);
    }
    report(state, allocations);
}
BENCHMARK(BM_CompactThenHashFreshText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
