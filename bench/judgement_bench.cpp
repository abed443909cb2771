// The cost of the look that the helper and the service manager take at a peer's threads (whether another
// process of its user may steer it, base/process_hold.hpp) against the number of threads the peer runs: a
// closed child of this program with that many threads that stay, and with some besides that start and end
// threads without pause. Each figure is the time of one look and what it found ("served" or "refused").
// The peer's user may raise it only so far: past kMaxJudgedThreads a look reads no thread, and none takes
// much longer than kJudgementBudget.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "base/guard.hpp"
#include "base/process_hold.hpp"
#include "testing/thread_churn.hpp"

namespace {

// A closed child of this program running `threads` threads besides its first and `churning` that come and
// go; ended when dropped.
class Peer {
  public:
    Peer(int threads, int churning) {
        int ready[2];
        if (::pipe(ready) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
            tolm::testing::start_idle_threads(threads);
            tolm::testing::start_churning_threads(churning);
            (void)!::write(ready[1], "r", 1);
            while (true)
                ::pause();
        }
        ::close(ready[1]);
        char c = 0;
        started_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
        proc_ = tolm::base::UniqueFd(
            ::open(("/proc/" + std::to_string(pid_)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    ~Peer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return started_ && proc_; }
    std::optional<std::string> look() const {
        return tolm::base::steerable_by_its_user(
            proc_.get(), pid_, std::chrono::steady_clock::now() + tolm::base::kJudgementBudget);
    }

  private:
    pid_t pid_ = -1;
    bool started_ = false;
    tolm::base::UniqueFd proc_;
};

void BM_LookAtThreads(benchmark::State& state) {
    const Peer peer(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    if (!peer.started()) {
        state.SkipWithError("the peer did not start");
        return;
    }
    std::optional<std::string> found;
    for (auto _ : state)
        found = peer.look();
    state.SetLabel(found ? "refused" : "served");
}
BENCHMARK(BM_LookAtThreads)
    ->ArgNames({"threads", "churning"})
    ->ArgsProduct({{10, 100, 1000, 2000, 4000}, {0}})
    ->ArgsProduct({{100, 1000}, {8}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
