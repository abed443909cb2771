// Rule-set files in the proxy core's binary layout, as the stand-in core loads and matches them. Goals:
//   BM_LoadDomainSet: reading a domain set of about 40 KB (10,000 names and suffixes, written by our
//     packer's writer) under 20 ms; the loaded set kept within 3x the file's inflated size.
//   BM_LookupName: one name in that set under 1 us (hits and misses alike, across names of 2 to 5 labels).
//   BM_LookupAddress: one address in the published geoip-jp file (17 KB, thousands of ranges) under 200 ns.
//   BM_LoadPublished/...: the published files as they come, for the same memory figure.
// Counters: file_KB and inflated_KB of the file, kept_KB that the loaded set holds on the heap, and
// kept_per_inflated, the memory goal's ratio. Run with --benchmark_repetitions to read medians.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <random>

#include "platform/ruleset/ruleset.hpp"

namespace {

// Heap bytes in use, counted at the allocator so that what the reader's libraries hold counts too.
std::atomic<std::int64_t> g_live{0};

void release(void* p) {
    if (p != nullptr)
        g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}

}  // namespace

void* operator new(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (p == nullptr)
        throw std::bad_alloc();
    g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    return p;
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}

namespace {

using namespace tolm::ruleset;

const std::filesystem::path kPublished =
    std::filesystem::path(TOLM_SOURCE_DIR) / "platform/ruleset/testdata/published";

std::vector<std::uint8_t> read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::size_t inflated_size(const std::vector<std::uint8_t>& file) {
    std::vector<std::uint8_t> out(64u << 20);
    uLongf size = out.size();
    if (uncompress(out.data(), &size, file.data() + 4, file.size() - 4) != Z_OK)
        std::abort();
    return size;
}

// Words made of common syllables, as brand and host names often are: a list of them compresses about as
// well as a published one.
std::string word(std::mt19937& rng, int min, int max) {
    static const char* kSyllables[] = {"a",    "ka",  "to",   "ne",     "shop",   "cloud", "api",  "cdn",
                                       "ma",   "ri",  "go",   "ya",     "net",    "app",   "play", "web",
                                       "mail", "mo",  "zu",   "static", "in",     "ex",    "ter",  "on",
                                       "pay",  "img", "news", "tv",     "stream", "lab"};
    std::string w;
    for (int n = std::uniform_int_distribution<int>(min, max)(rng); n > 0; --n)
        w += kSyllables[rng() % std::size(kSyllables)];
    if (rng() % 4 == 0)
        w += std::to_string(rng() % 100);
    return w;
}

// Names shaped like a published domain list: a few entries per brand (the brand under two endings, and
// hosts below the first), most written as suffixes. Probes: half of them names the set holds (the entry
// itself or a host below a suffix), half names it does not (other hosts, other brands).
struct DomainSet {
    RuleSet source;
    std::vector<std::string> probes;
};

const DomainSet& domain_set() {
    static const DomainSet set = [] {
        static const char* kEndings[] = {"com",   "net",    "org", "io", "cn",
                                         "co.uk", "com.cn", "jp",  "de", "app"};
        static const char* kHosts[] = {"www", "api", "cdn", "static", "img", "m", "login", "video"};
        std::mt19937 rng(62);
        DomainSet s;
        auto ending = [&] { return std::string(kEndings[rng() % std::size(kEndings)]); };
        for (int brand = 0; brand < 2'500; ++brand) {
            const std::string name = word(rng, 2, 3);
            const std::string home = name + "." + ending();
            const std::string entries[] = {home, name + "." + ending(),
                                           std::string(kHosts[rng() % 4]) + "." + home,
                                           std::string(kHosts[4 + rng() % 4]) + "." + home};
            for (const auto& e : entries) {
                if (rng() % 4 == 0) {
                    s.source.domain.push_back(e);
                    s.probes.push_back(e);
                } else {
                    s.source.domain_suffix.push_back(e);
                    s.probes.push_back("x." + e);
                }
                s.probes.push_back(word(rng, 1, 2) + "." + word(rng, 2, 3) + "." + ending());
            }
        }
        std::shuffle(s.probes.begin(), s.probes.end(), rng);
        return s;
    }();
    return set;
}

void report(benchmark::State& state, const std::vector<std::uint8_t>& file) {
    const std::int64_t before = g_live.load();
    auto m = decode(file);
    const std::int64_t kept = g_live.load() - before;
    if (!m)
        state.SkipWithError(m.error().message().c_str());
    const std::size_t inflated = inflated_size(file);
    state.counters["file_KB"] = static_cast<double>(file.size()) / 1024;
    state.counters["inflated_KB"] = static_cast<double>(inflated) / 1024;
    state.counters["kept_KB"] = static_cast<double>(kept) / 1024;
    state.counters["kept_per_inflated"] = static_cast<double>(kept) / static_cast<double>(inflated);
}

void BM_LoadDomainSet(benchmark::State& state) {
    const auto file = encode(domain_set().source);
    for (auto _ : state)
        benchmark::DoNotOptimize(decode(file));
    report(state, file);
}
BENCHMARK(BM_LoadDomainSet)->Unit(benchmark::kMillisecond);

void BM_LoadPublished(benchmark::State& state, const char* name) {
    const auto file = read(kPublished / name);
    for (auto _ : state)
        benchmark::DoNotOptimize(decode(file));
    report(state, file);
}
BENCHMARK_CAPTURE(BM_LoadPublished, geosite_google, "geosite-google.srs")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadPublished, geoip_jp, "geoip-jp.srs")->Unit(benchmark::kMillisecond);

void BM_LookupName(benchmark::State& state) {
    const auto m = decode(encode(domain_set().source)).value();
    const auto& probes = domain_set().probes;
    std::size_t i = 0, hits = 0;
    for (auto _ : state) {
        hits += m.matches(Connection{probes[i], {}, {}, {}});
        i = i + 1 == probes.size() ? 0 : i + 1;
    }
    state.counters["hit_share"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LookupName);

void BM_LookupAddress(benchmark::State& state) {
    const auto m = decode(read(kPublished / "geoip-jp.srs")).value();
    std::mt19937 rng(62);
    std::vector<Address> probes(4096);
    for (auto& a : probes) {
        a.v6 = rng() % 4 == 0;
        for (std::size_t b = 0; b < (a.v6 ? 16u : 4u); ++b)
            a.bytes[b] = static_cast<std::uint8_t>(rng());
        if (a.v6)
            a.bytes[0] = 0x20, a.bytes[1] = 0x01;  // inside 2001::/16, where many of the set's ranges lie
    }
    std::size_t i = 0, hits = 0;
    for (auto _ : state) {
        hits += m.matches(Connection{{}, std::span(&probes[i], 1), {}, {}});
        i = (i + 1) % probes.size();
    }
    state.counters["hit_share"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LookupAddress);

}  // namespace

BENCHMARK_MAIN();
