// Shadow snapshots of a workspace of 50,000 committed files against git doing the same by hand. The first
// track stages everything into a fresh shadow repository; later tracks and patches stage only what git
// reports as changed or new (here: 20 files changed, 20 new). The yardstick is `git add -A && git
// write-tree` with an index of its own, first from scratch, then again after the same changes.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fstream>
#include <string>

#include "base/process.hpp"
#include "engine/core/snapshot/shadow.hpp"
#include "testing/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using ostrel::core::snapshot::ShadowSnapshot;

// Times both ways of snapshotting over one workspace that all four benchmarks share and that is
// built once, outside the timed loops. What one benchmark changes stays there for the next, so the
// order of registration decides how many files each one meets. Setup and file changes run with the
// timer paused.
constexpr int kFiles = 50'000;

// False both when git could not be run and when it exits with a failure; `env` is how callers
// point git at another index.
bool git(const fs::path& cwd, const std::vector<std::string>& args,
         const std::vector<std::pair<std::string, std::string>>& env = {}) {
    tolm::base::ProcessOptions options;
    options.search_path = {"/usr/bin", "/bin"};
    options.cwd = cwd.string();
    options.set_env = env;
    options.stdout_mode = tolm::base::Output::null;
    auto out = tolm::base::run("git", args, options);
    return out && out->status.success();
}

struct Workspace {
    tolm::testing::TempDir dir;
    fs::path work = dir.path() / "work";
    int round = 0;

    Workspace() {
        for (int i = 0; i < kFiles; ++i) {
            // 500 files to a directory and 64 to 575 filler characters: file 1000 lands in d2 with
            // 64 + 488 = 552.
            const fs::path p = work / fmt::format("d{}", i / 500) / fmt::format("f{}.txt", i);
            fs::create_directories(p.parent_path());
            std::ofstream(p) << "file " << i << "\n"
                             << std::string(static_cast<std::size_t>(64 + i % 512), 'x') << "\n";
        }
        git(work, {"init", "-q"});
        git(work, {"add", "-A"});
        git(work, {"-c", "user.name=b", "-c", "user.email=b@b", "commit", "-q", "-m", "files"});
    }
    // 20 files changed and 20 new, different ones each round.
    void change() {
        // Raised first, since the number makes both the rewritten text and the new names differ
        // from the last round; the rewritten files are f0 to f19 every time.
        ++round;
        for (int i = 0; i < 20; ++i) {
            std::ofstream(work / "d0" / fmt::format("f{}.txt", i)) << "round " << round << "\n";
            std::ofstream(work / fmt::format("new-{}-{}.txt", round, i)) << "new\n";
        }
    }
};

Workspace& workspace() {
    static Workspace w;
    return w;
}

void BM_FirstTrack(benchmark::State& state) {
    auto& w = workspace();
    for (auto _ : state) {
        state.PauseTiming();
        // A new base for each iteration, so that track() finds no earlier shadow repository to
        // build on.
        const fs::path base =
            w.dir.path() / ("shadow-" + std::to_string(w.round) + "-" + std::to_string(rand()));
        auto snap = ShadowSnapshot::for_session_in(w.work, base);
        state.ResumeTiming();
        if (!snap || !snap->track())
            state.SkipWithError("track failed");
    }
}
BENCHMARK(BM_FirstTrack)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TrackThenPatchAfterChanges(benchmark::State& state) {
    auto& w = workspace();
    auto snap = ShadowSnapshot::for_session_in(w.work, w.dir.path() / "steady");
    if (!snap || !snap->track()) {
        state.SkipWithError("first track failed");
        return;
    }
    for (auto _ : state) {
        // Must come before change(): the patch is taken against this hash, and 20 rewritten plus
        // 20 new files give the 40 checked below. From the second iteration on, this track also
        // takes in the previous round's changes.
        auto hash = snap->track();
        state.PauseTiming();
        w.change();
        state.ResumeTiming();
        auto patch = snap->patch(*hash);
        if (patch.files.size() != 40)
            state.SkipWithError("unexpected patch");
    }
}
// The fixed count bounds the growth of the shared workspace: 5 rounds leave 100 more files.
BENCHMARK(BM_TrackThenPatchAfterChanges)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_GitAddAllAndWriteTreeFromScratch(benchmark::State& state) {
    auto& w = workspace();
    for (auto _ : state) {
        state.PauseTiming();
        // An index file that does not exist yet makes git read and hash every file, though the
        // committed contents are already in its object store.
        const std::string index = (w.dir.path() / ("scratch-" + std::to_string(rand()) + ".index")).string();
        state.ResumeTiming();
        const std::vector<std::pair<std::string, std::string>> env = {{"GIT_INDEX_FILE", index}};
        if (!git(w.work, {"add", "-A"}, env) || !git(w.work, {"write-tree"}, env))
            state.SkipWithError("git failed");
    }
}
BENCHMARK(BM_GitAddAllAndWriteTreeFromScratch)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_GitAddAllAndWriteTreeAfterChanges(benchmark::State& state) {
    auto& w = workspace();
    const std::vector<std::pair<std::string, std::string>> env = {
        {"GIT_INDEX_FILE", (w.dir.path() / "steady.index").string()}};
    // Fills the index untimed, so the loop pays only for checking the files and adding each
    // round's changes.
    git(w.work, {"add", "-A"}, env);
    for (auto _ : state) {
        state.PauseTiming();
        w.change();
        state.ResumeTiming();
        if (!git(w.work, {"add", "-A"}, env) || !git(w.work, {"write-tree"}, env))
            state.SkipWithError("git failed");
    }
}
BENCHMARK(BM_GitAddAllAndWriteTreeAfterChanges)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
