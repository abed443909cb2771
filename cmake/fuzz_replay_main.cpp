// Runs a libFuzzer target without libFuzzer, so that the ordinary test build exercises every fuzz target:
// each file of the given corpus folders as it is, then a bounded, seeded set of mutations of them (bit flips,
// truncations, splices, random bytes). The same seed gives the same inputs, so a failure reproduces; the
// input that fails is also written to "<target>.failure" in the working folder, to be run again alone (or
// with the fuzz build's program) and kept in the corpus once mended.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Input = std::vector<std::uint8_t>;

const Input* current = nullptr;
std::string failure_path;

// Writes the input being run when the target fails (only what a dying process may do).
void on_failure(int sig) {
    if (current != nullptr) {
        const int fd = ::open(failure_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            (void)!::write(fd, current->data(), current->size());
            ::close(fd);
        }
        constexpr char kSaid[] = "fuzz replay: the failing input is in ";
        (void)!::write(2, kSaid, sizeof kSaid - 1);
        (void)!::write(2, failure_path.data(), failure_path.size());
        (void)!::write(2, "\n", 1);
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void run(const Input& in) {
    current = &in;
    LLVMFuzzerTestOneInput(in.data(), in.size());
    current = nullptr;
}

std::vector<Input> load(int argc, char** argv) {
    std::vector<Input> out;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path p(argv[i]);
        std::vector<std::filesystem::path> files;
        if (std::filesystem::is_directory(p)) {
            for (const auto& e : std::filesystem::directory_iterator(p))
                if (e.is_regular_file())
                    files.push_back(e.path());
        } else if (std::filesystem::is_regular_file(p)) {
            files.push_back(p);
        }
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            std::ifstream is(f, std::ios::binary);
            out.emplace_back(std::istreambuf_iterator<char>(is), std::istreambuf_iterator<char>());
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    failure_path = std::filesystem::path(argv[0]).filename().string() + ".failure";
    for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL})
        ::signal(sig, on_failure);
    const char* rounds_env = std::getenv("TOLM_FUZZ_ROUNDS");
    const long rounds = rounds_env ? std::strtol(rounds_env, nullptr, 10) : 20000;
    std::vector<Input> corpus = load(argc, argv);
    for (const auto& in : corpus)
        run(in);
    if (corpus.empty())
        corpus.push_back({});

    std::mt19937_64 rng(0x746f6c6d);
    auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
    for (long r = 0; r < rounds; ++r) {
        Input in = corpus[pick(corpus.size())];
        switch (rng() % 5) {
            case 0:  // flip a few bits
                for (int k = 0, n = 1 + static_cast<int>(rng() % 4); k < n && !in.empty(); ++k)
                    in[pick(in.size())] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
                break;
            case 1:  // cut short
                in.resize(pick(in.size() + 1));
                break;
            case 2: {  // splice with another input
                const Input& other = corpus[pick(corpus.size())];
                in.resize(pick(in.size() + 1));
                in.insert(in.end(), other.begin() + static_cast<long>(pick(other.size() + 1)), other.end());
                break;
            }
            case 3:  // overwrite with interesting bytes
                for (int k = 0, n = 1 + static_cast<int>(rng() % 8); k < n && !in.empty(); ++k) {
                    static const std::uint8_t kBytes[] = {0,   0x7f, 0x80, 0xff, '"',  '\\', '{', '[',
                                                          ':', '@',  '#',  '%',  '\n', 0xe4, 0xbd};
                    in[pick(in.size())] = kBytes[rng() % sizeof kBytes];
                }
                break;
            default:  // random bytes
                in.resize(pick(256));
                for (auto& b : in)
                    b = static_cast<std::uint8_t>(rng());
        }
        run(in);
    }
    std::printf("fuzz replay: %zu corpus inputs, %ld mutations, no failure\n", corpus.size(), rounds);
    return 0;
}
