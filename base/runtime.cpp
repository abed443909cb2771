/*
 * Runs jobs on two thread pools, one for ordinary tasks and one for blocking work. A job is
 * wrapped so that its thread knows which pool it runs for, then queued under that pool's mutex,
 * where it either starts a thread or wakes an idle one. Workers take jobs from the front of the
 * queue until they retire or the pool stops. After shutdown begins, a pool refuses new jobs.
 */
#include "base/runtime.hpp"

#include <pthread.h>

#include <deque>
#include <thread>

namespace tolm::base {

namespace detail {

std::string describe_exception(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace detail

// One elastic thread pool. Threads start on demand when every live thread is busy, up to `max_threads`;
// those above `core_threads` retire after `idle_timeout` without work. The state is shared with the
// threads, which are detached, so it outlives the Runtime object until the last thread leaves.
struct Runtime::Pool {
    std::string name;
    std::size_t core_threads = 0;
    std::size_t max_threads = 1;
    std::chrono::milliseconds idle_timeout{};

    mutable std::mutex mu;
    std::condition_variable work_cv;
    std::condition_variable exit_cv;
    std::deque<detail::Job> queue;
    std::size_t threads = 0;
    std::size_t idle = 0;
    std::size_t started = 0;
    bool stopping = false;

    static bool submit(const std::shared_ptr<Pool>& self, detail::Job job) {
        std::unique_lock lock(self->mu);
        if (self->stopping)
            return false;
        self->queue.push_back(std::move(job));
        // A notified thread stays in idle until it has woken, so the whole queue is weighed
        // against that count: with one idle thread, the first job wakes it, and a second job
        // queued before it wakes starts another thread.
        if (self->queue.size() > self->idle && self->threads < self->max_threads) {
            start_thread_locked(self);
        } else {
            self->work_cv.notify_one();
        }
        return true;
    }

    static void start_thread_locked(const std::shared_ptr<Pool>& self) {
        ++self->threads;
        auto index = self->started++;
        try {
            std::thread([self, index] { self->work(index); }).detach();
        } catch (...) {
            // Out of threads: the queued job waits for a busy thread instead.
            --self->threads;
            if (self->threads == 0)
                throw;
        }
    }

    void work(std::size_t index) {
        // Linux allows a thread name 15 bytes and a terminator: ten of the name, a dash and up to
        // four digits just fit.
        auto thread_name = name.substr(0, 10) + "-" + std::to_string(index % 10000);
        pthread_setname_np(pthread_self(), thread_name.c_str());
        std::unique_lock lock(mu);
        for (;;) {
            // Tested before stopping, so that jobs already queued still run during a shutdown.
            if (!queue.empty()) {
                auto job = std::move(queue.front());
                queue.pop_front();
                lock.unlock();
                job();  // jobs catch everything themselves
                // Destroys what the job captured while the lock is free; a destructor that submits
                // to this pool would otherwise wait for a mutex its own thread holds.
                job = detail::Job();
                lock.lock();
                continue;
            }
            if (stopping)
                break;
            ++idle;
            bool woke = work_cv.wait_for(lock, idle_timeout, [&] { return !queue.empty() || stopping; });
            --idle;
            // A timeout alone does not end a thread: at or below core_threads it waits again. With
            // core_threads at 0, as in the blocking pool, any thread that times out leaves.
            if (!woke && threads > core_threads)
                break;
        }
        --threads;
        exit_cv.notify_all();
    }

    void shutdown() {
        std::unique_lock lock(mu);
        stopping = true;
        work_cv.notify_all();
        // A task that shuts down its own runtime cannot wait for itself.
        std::size_t self_count = current_pool == this ? 1 : 0;
        exit_cv.wait(lock, [&] { return threads <= self_count; });
    }

    static thread_local Pool* current_pool;
};

thread_local Runtime::Pool* Runtime::Pool::current_pool = nullptr;

namespace {

std::size_t default_workers() {
    auto n = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the number is not known.
    return n < 2 ? 2 : n;
}

}  // namespace

Runtime::Runtime(RuntimeOptions options)
    : tasks_(std::make_shared<Pool>()), blocking_(std::make_shared<Pool>()) {
    tasks_->name = options.name;
    tasks_->core_threads = options.worker_threads == 0 ? default_workers() : options.worker_threads;
    tasks_->max_threads = std::max(tasks_->core_threads, options.max_worker_threads);
    tasks_->idle_timeout = options.idle_timeout;
    blocking_->name = options.name + "-blk";
    blocking_->core_threads = 0;
    blocking_->max_threads = std::max<std::size_t>(1, options.max_blocking_threads);
    blocking_->idle_timeout = options.idle_timeout;
}

Runtime::~Runtime() {
    shutdown();
}

bool Runtime::submit(bool blocking, detail::Job job) {
    auto& pool = blocking ? blocking_ : tasks_;
    // The mark lasts as long as the job, and by it the pool's shutdown leaves the calling thread
    // out of its wait.
    detail::Job tagged([p = pool.get(), job = std::move(job)]() mutable {
        Pool::current_pool = p;
        job();
        Pool::current_pool = nullptr;
    });
    return Pool::submit(pool, std::move(tagged));
}

void Runtime::shutdown() {
    // Tasks go first, so that while they drain the blocking pool still accepts the jobs they hand
    // it.
    tasks_->shutdown();
    blocking_->shutdown();
}

std::size_t Runtime::worker_count() const {
    std::lock_guard lock(tasks_->mu);
    return tasks_->threads;
}

std::size_t Runtime::blocking_count() const {
    std::lock_guard lock(blocking_->mu);
    return blocking_->threads;
}

Runtime& Runtime::global() {
    // Never deleted, so no destructor waits for running jobs at program exit.
    static Runtime* runtime = new Runtime(RuntimeOptions{});
    return *runtime;
}

}  // namespace tolm::base
