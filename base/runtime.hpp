// The task runtime: a pool of worker threads for tasks and a separate, larger pool for blocking work (system
// commands, file hashing, name look-ups). Code is written synchronously; a spawned task returns a Task<T>
// handle that can be waited on, with a time-out and a token, for the value or the exception the task threw.
// Dropping a handle detaches the task; it still runs to completion.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "base/cancel.hpp"
#include "base/result.hpp"
#include "base/sync.hpp"

namespace tolm::base {

// Thrown out of Task::get() for a task spawned on a runtime that was already shut down.
class RuntimeShutDown : public std::runtime_error {
  public:
    RuntimeShutDown() : std::runtime_error("runtime is shut down") {}
};

enum class TaskErrorKind { timed_out, cancelled, failed };

struct TaskError {
    TaskErrorKind kind = TaskErrorKind::failed;
    std::string message;           // the exception's what() for `failed`
    std::exception_ptr exception;  // set for `failed`
};

namespace detail {

// A move-only, type-erased job (std::function needs copyable callables; tasks often own move-only state).
class Job {
  public:
    Job() = default;
    template <class F>
    explicit Job(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
    explicit operator bool() const { return impl_ != nullptr; }
    void operator()() { impl_->run(); }

  private:
    struct Base {
        virtual ~Base() = default;
        virtual void run() = 0;
    };
    template <class F>
    struct Impl final : Base {
        explicit Impl(F fn) : f(std::move(fn)) {}
        void run() override { f(); }
        F f;
    };
    std::unique_ptr<Base> impl_;
};

struct TaskStateBase {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;

    void fail(std::exception_ptr e) {
        {
            std::lock_guard lock(mu);
            error = std::move(e);
            done = true;
        }
        cv.notify_all();
    }
};

template <class T>
struct TaskState : TaskStateBase {
    std::optional<T> value;
    bool taken = false;
    template <class F>
    void run(F& f) {
        try {
            auto v = f();
            {
                std::lock_guard lock(mu);
                value.emplace(std::move(v));
                done = true;
            }
            cv.notify_all();
        } catch (...) {
            fail(std::current_exception());
        }
    }
};

template <>
struct TaskState<void> : TaskStateBase {
    bool taken = false;
    template <class F>
    void run(F& f) {
        try {
            f();
            {
                std::lock_guard lock(mu);
                done = true;
            }
            cv.notify_all();
        } catch (...) {
            fail(std::current_exception());
        }
    }
};

std::string describe_exception(const std::exception_ptr& e);

}  // namespace detail

template <class T>
class Task {
  public:
    Task() = default;
    bool valid() const { return state_ != nullptr; }

    bool is_finished() const {
        std::lock_guard lock(state_->mu);
        return state_->done;
    }

    // Blocks until the task has finished (true), the time-out passes or the token fires (false).
    bool wait_for(std::chrono::milliseconds timeout,
                  const CancellationToken& token = CancellationToken::none()) const {
        auto reg = notify_on_cancel(token, state_->mu, state_->cv);
        std::unique_lock lock(state_->mu);
        return wait_until(lock, state_->cv, deadline_after(timeout), token, [&] { return state_->done; }) ==
               WaitStatus::ready;
    }

    void wait() const {
        std::unique_lock lock(state_->mu);
        state_->cv.wait(lock, [&] { return state_->done; });
    }

    // Waits for the task and hands over its value, or rethrows its exception. Call it once.
    T get() {
        wait();
        std::lock_guard lock(state_->mu);
        if (state_->error)
            std::rethrow_exception(state_->error);
        if (state_->taken)
            throw std::logic_error("Task::get() called twice");
        state_->taken = true;
        if constexpr (!std::is_void_v<T>)
            return std::move(*state_->value);
    }

    // Like get(), without throwing: the value, or why there is none (time-out, cancel, the task's exception).
    // After a time-out or a cancel the task keeps running and join() may be called again.
    Result<T, TaskError> join(std::chrono::milliseconds timeout = kForever,
                              const CancellationToken& token = CancellationToken::none()) {
        auto reg = notify_on_cancel(token, state_->mu, state_->cv);
        std::unique_lock lock(state_->mu);
        auto st = wait_until(lock, state_->cv, deadline_after(timeout), token, [&] { return state_->done; });
        if (st == WaitStatus::timed_out)
            return err(TaskError{TaskErrorKind::timed_out, "task timed out", {}});
        if (st == WaitStatus::cancelled)
            return err(TaskError{TaskErrorKind::cancelled, "task cancelled", {}});
        if (state_->error) {
            return err(
                TaskError{TaskErrorKind::failed, detail::describe_exception(state_->error), state_->error});
        }
        if (state_->taken) {
            return err(TaskError{TaskErrorKind::failed, "task value already taken", {}});
        }
        state_->taken = true;
        if constexpr (std::is_void_v<T>) {
            return {};
        } else {
            return std::move(*state_->value);
        }
    }

  private:
    friend class Runtime;
    explicit Task(std::shared_ptr<detail::TaskState<T>> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::TaskState<T>> state_;
};

struct RuntimeOptions {
    std::string name = "tolm";
    // Task workers kept alive while idle; 0 picks the number of CPUs (at least 2).
    std::size_t worker_threads = 0;
    // Tasks may block (the program is written synchronously), so the task pool grows past its core size
    // instead of letting queued tasks starve behind blocked ones.
    std::size_t max_worker_threads = 256;
    std::size_t max_blocking_threads = 512;
    // Threads above the core size retire after this long without work.
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(10);
};

class Runtime {
  public:
    explicit Runtime(RuntimeOptions options = {});
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    // Shuts down (see shutdown()).
    ~Runtime();

    template <class F>
    auto spawn(F&& f) -> Task<std::invoke_result_t<std::decay_t<F>&>> {
        return submit_task(false, std::forward<F>(f));
    }

    template <class F>
    auto spawn_blocking(F&& f) -> Task<std::invoke_result_t<std::decay_t<F>&>> {
        return submit_task(true, std::forward<F>(f));
    }

    // Stops taking new work (later spawns give tasks that fail with RuntimeShutDown), lets the queued and
    // running tasks finish, and joins the threads. Cancel the tasks' tokens first when they may wait long.
    void shutdown();

    // Threads alive now in each pool (for tests and diagnostics).
    std::size_t worker_count() const;
    std::size_t blocking_count() const;

    // The application's shared runtime. It is never destroyed, so tasks may still run during exit.
    static Runtime& global();

  private:
    struct Pool;

    template <class F>
    auto submit_task(bool blocking, F&& f) -> Task<std::invoke_result_t<std::decay_t<F>&>> {
        using T = std::invoke_result_t<std::decay_t<F>&>;
        auto state = std::make_shared<detail::TaskState<T>>();
        detail::Job job([state, fn = std::decay_t<F>(std::forward<F>(f))]() mutable { state->run(fn); });
        if (!submit(blocking, std::move(job)))
            state->fail(std::make_exception_ptr(RuntimeShutDown()));
        return Task<T>(std::move(state));
    }

    bool submit(bool blocking, detail::Job job);

    std::shared_ptr<Pool> tasks_;
    std::shared_ptr<Pool> blocking_;
};

// Shorthands for the global runtime.
template <class F>
auto spawn(F&& f) {
    return Runtime::global().spawn(std::forward<F>(f));
}
template <class F>
auto spawn_blocking(F&& f) {
    return Runtime::global().spawn_blocking(std::forward<F>(f));
}

}  // namespace tolm::base
