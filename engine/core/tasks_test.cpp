/*
 * Tests the task registry in two ways: single-threaded cases pin down exact line counts, statuses
 * and order, and threaded cases run the same methods from many threads and check totals that hold
 * for every interleaving. A test reads results through get() or list(), which return copies, so it
 * has to fetch the task again after each change. The cases use registries of their own, except the
 * last one, which is about the global one.
 */
#include "engine/core/tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/guard.hpp"

namespace ostrel::core::tasks {
namespace {

TEST(TaskRegistry, OutputIsBoundedByCount) {
    TaskRegistry r;
    const auto id = r.register_task(BackgroundTask::make("bg: x"));
    // 6000 lines are exactly the limit, so nothing is dropped yet; the next append triggers the
    // cut.
    for (int i = 1; i <= 6000; ++i)
        r.append_output(id, std::to_string(i));
    EXPECT_EQ(r.get(id)->lines_dropped, 0u);
    r.append_output(id, "6001");
    auto t = r.get(id);
    ASSERT_EQ(t->output_lines.size(), 4000u);
    EXPECT_EQ(t->lines_dropped, 2001u);
    EXPECT_EQ(t->output_lines[1999], "2000");
    EXPECT_EQ(t->output_lines[2000], "4002");
    std::string head, tail;
    for (int i = 1; i <= 2000; ++i)
        head += (i > 1 ? "\n" : "") + std::to_string(i);
    for (int i = 4002; i <= 6001; ++i)
        tail += (i > 4002 ? "\n" : "") + std::to_string(i);
    // The note says 2001, the registry's own count, so the render windows must hold both halves of
    // 2000 short lines without cutting more.
    EXPECT_EQ(t->render_output(), head + "\n\n... (2001 lines omitted) ...\n\n" + tail);
    // 2001 more lines take the list from 4000 to 6001 and cause a second cut. Of 8002 lines in
    // all, 4000 stay and 4002 are dropped, and the tail now begins at 6003.
    for (int i = 6002; i <= 8002; ++i)
        r.append_output(id, std::to_string(i));
    t = r.get(id);
    EXPECT_EQ(t->lines_dropped, 4002u);
    EXPECT_EQ(t->output_lines[2000], "6003");
}

TEST(TaskRegistry, StatusFileAndRender) {
    TaskRegistry r;
    auto task = BackgroundTask::make("bg: y");
    // A UUID in text form is 32 hex digits and 4 hyphens.
    EXPECT_EQ(task.id.size(), 36u);
    const auto id = r.register_task(std::move(task));
    EXPECT_EQ(r.get(id)->render_output(), "");
    for (auto line : {"a", "b", "c"})
        r.append_output(id, line);
    r.set_output_file(id, "/h/tool-output/y.txt", false);
    EXPECT_EQ(r.get(id)->render_output(), "a\nb\nc\n\nFull output: /h/tool-output/y.txt");
    // The same path is set again; only the flag differs, and it alone changes the label.
    r.set_output_file(id, "/h/tool-output/y.txt", true);
    EXPECT_TRUE(r.get(id)->render_output().ends_with("Partial output: /h/tool-output/y.txt"));

    r.complete(id);
    const auto finished = r.get(id)->finished_at;
    ASSERT_TRUE(finished);
    // Cancelling after completion still changes the status, but the finish time stays that of the
    // completion. The failure that comes later changes neither.
    r.cancel(id);
    r.update_status(id, TaskStatus::failed("late"));
    EXPECT_EQ(r.get(id)->status.display(), "cancelled");
    EXPECT_EQ(r.get(id)->finished_at, finished);
    EXPECT_EQ(TaskStatus::failed("boom").display(), "failed: boom");

    // Calls for an id that was never registered do nothing and do not create a task.
    r.append_output("unknown", "x");
    r.cancel("unknown");
    EXPECT_FALSE(r.get("unknown"));
}

TEST(TaskRegistry, CancelFiresTheTokenAndListIsOldestFirst) {
    TaskRegistry r;
    auto b = BackgroundTask::make("B");
    auto a = BackgroundTask::make("A");
    // A full second apart, so the order does not hang on the clock's resolution. A is registered
    // last but must be listed first.
    a.started_at = b.started_at - std::chrono::seconds(1);
    tolm::base::CancellationToken token;
    // The task holds a copy of the token, and the local one must still see the cancellation, so
    // copies share their state.
    b.cancel_token = token;
    const auto b_id = r.register_task(b);
    r.register_task(a);
    const auto all = r.list();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].description, "A");
    EXPECT_EQ(all[1].description, "B");
    r.cancel(b_id);
    EXPECT_TRUE(token.is_cancelled());
    EXPECT_TRUE(r.get(b_id)->status.is_cancelled());
}

TEST(TaskRegistry, ManyThreadsAtOnce) {
    TaskRegistry r;
    std::vector<std::string> ids;
    for (int i = 0; i < 8; ++i)
        ids.push_back(r.register_task(BackgroundTask::make("t")));
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // Each thread walks round all 8 tasks and gives each 250 lines, which makes 2000
                // per task. That is below the limit, so no line is dropped and the sizes alone
                // must add up to 16000.
                r.append_output(ids[(t + i) % 8], "line");
                if (i % 100 == 0)
                    (void)r.list();
            }
        });
    }
    for (auto& th : threads)
        th.join();
    std::size_t total = 0;
    for (const auto& id : ids)
        total += r.get(id)->output_lines.size();
    EXPECT_EQ(total, 16000u);
}

// Writers, readers and cancellers on the same tasks at once (run under ThreadSanitizer too): every cancel
// fires its token exactly once, a cancelled task stays cancelled whatever status arrives later, no appended
// line is lost from the count, and copies of the registry handle share one map.
TEST(TaskRegistry, WritersReadersAndCancelsAtOnce) {
    TaskRegistry r;
    TaskRegistry shared_handle = r;  // a copy of the handle: the same map
    constexpr int kTasks = 4;
    // Four writers spread 7000 appends each over 4 tasks, so every task receives 7000 lines. One
    // cut takes 2001 of them and 4999 remain.
    constexpr int kAppends = 7000;  // past the 6000-line bound on every task
    std::vector<std::string> ids;
    std::vector<tolm::base::CancellationToken> tokens(kTasks);
    std::atomic<int> fired{0};
    std::vector<tolm::base::CancelRegistration> registrations;
    for (int i = 0; i < kTasks; ++i) {
        auto task = BackgroundTask::make("bg: " + std::to_string(i));
        task.cancel_token = tokens[static_cast<std::size_t>(i)];
        // Each callback adds one to the shared counter, so a token that fired twice would push the
        // total above the number of tasks.
        registrations.push_back(tokens[static_cast<std::size_t>(i)].on_cancel([&] { ++fired; }));
        ids.push_back(shared_handle.register_task(std::move(task)));
    }

    std::atomic<bool> go{false};
    std::vector<std::jthread> threads;
    // Also when a thread cannot be started: those started then end, and can be joined.
    const auto start = tolm::base::make_scope_guard([&] { go = true; });
    for (int w = 0; w < 4; ++w) {
        threads.emplace_back([&, w] {
            // Holding every thread here until all are started makes their work overlap.
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < kAppends; ++i) {
                const auto& id = ids[static_cast<std::size_t>((w + i) % kTasks)];
                r.append_output(id, "line " + std::to_string(i));
                if (i % 7 == 0)
                    r.set_pid(id, static_cast<std::uint32_t>(1000 + i));
                if (i % 11 == 0)
                    r.set_output_file(id, "/tmp/out-" + std::to_string(w), i % 2 == 0);
                if (i % 13 == 0)
                    r.update_status(id, i % 2 == 0 ? TaskStatus::completed() : TaskStatus::failed("x"));
            }
        });
    }
    for (int reader = 0; reader < 2; ++reader) {
        threads.emplace_back([&] {
            while (!go.load())
                std::this_thread::yield();
            // Readers render copies while the writers go on, so this would expose a copy taken
            // without the lock.
            for (int i = 0; i < 50; ++i) {
                for (const auto& task : r.list())
                    (void)task.render_output();
                if (auto one = r.get(ids[static_cast<std::size_t>(i % kTasks)]))
                    (void)one->status.display();
            }
        });
    }
    // Two threads cancel every task, so each token is cancelled twice while its callback may run
    // only once.
    for (int c = 0; c < 2; ++c) {
        threads.emplace_back([&] {
            while (!go.load())
                std::this_thread::yield();
            for (const auto& id : ids)
                r.cancel(id);
        });
    }
    go = true;
    for (auto& th : threads)
        th.join();
    // A last attempt to revive the tasks after all threads have ended; it must have no effect.
    for (const auto& id : ids)
        r.update_status(id, TaskStatus::running());

    EXPECT_EQ(fired.load(), kTasks);
    std::uint64_t lines = 0;
    for (const auto& id : ids) {
        const auto task = r.get(id);
        ASSERT_TRUE(task);
        EXPECT_TRUE(task->status.is_cancelled()) << task->status.display();
        EXPECT_TRUE(task->finished_at);
        // Stored and dropped lines are added together because the cut moves lines from one count
        // to the other without changing the sum.
        lines += task->output_lines.size() + task->lines_dropped;
    }
    EXPECT_EQ(lines, 4u * kAppends);
}

TEST(TaskRegistry, TheGlobalRegistryIsOneFromEveryThread) {
    std::vector<TaskRegistry*> seen(8);
    std::vector<std::jthread> threads;
    // The vector has its full size beforehand and each thread writes only its own element, so no
    // lock is needed; the joins make the writes visible below.
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = &global_registry(); });
    for (auto& th : threads)
        th.join();
    for (auto* p : seen)
        EXPECT_EQ(p, &global_registry());
}

}  // namespace
}  // namespace ostrel::core::tasks
