// A machine kept busy for a benchmark whose goal holds "with the machine busy": one spinning thread per CPU
// this process may use (TOLM_BENCH_LOAD sets another count, 0 none), at the ordinary priority, so that every
// process the benchmark times competes for a CPU as it would beside a build or a video call.
#pragma once

#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

namespace tolm::bench {

class BusyMachine {
  public:
    BusyMachine() {
        cpu_set_t set;
        CPU_ZERO(&set);
        sched_getaffinity(0, sizeof set, &set);
        long count = CPU_COUNT(&set);
        if (const char* given = std::getenv("TOLM_BENCH_LOAD"); given != nullptr && *given != '\0')
            count = std::strtol(given, nullptr, 10);
        for (long i = 0; i < count; ++i) {
            threads_.emplace_back([this] {
                unsigned long spins = 0;
                while (!stop_.load(std::memory_order_relaxed))
                    spins = spins * 31 + 7;
                sink_ = spins;
            });
        }
    }
    ~BusyMachine() {
        stop_ = true;
        for (auto& t : threads_)
            t.join();
    }
    BusyMachine(const BusyMachine&) = delete;
    BusyMachine& operator=(const BusyMachine&) = delete;
    std::size_t threads() const { return threads_.size(); }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<unsigned long> sink_{0};
    std::vector<std::thread> threads_;
};

}  // namespace tolm::bench
