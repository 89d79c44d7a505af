// The worker pool shared by frame hashing and frame description.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/task_pool.hpp"

namespace elvora {
namespace {

TEST(TaskPool, RunsEveryTaskOnceOnNoMoreThanItsWorkers) {
    struct Case {
        std::size_t count;
        std::size_t workers;
        // Upper bound on distinct threads: the smaller of count and workers, raised to 1 when that
        // is zero. {10, 3} gives 3 and {3, 0} gives 1.
        std::size_t most_threads;
    };
    // Never more threads than tasks, never fewer than one.
    for (const auto& c :
         std::vector<Case>{{0, 4, 1}, {1, 4, 1}, {10, 3, 3}, {3, 0, 1}, {50, 2, 2}}) {
        std::mutex mutex;
        std::vector<int> runs(c.count, 0);
        std::set<std::thread::id> threads;
        TaskPool::run_all(c.count, c.workers, [&](std::size_t i) {
            // Slept before taking the lock, so tasks overlap and several workers get a share; with
            // instant tasks one worker could drain the queue and hide a breach of the limit.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::lock_guard lock(mutex);
            ++runs[i];
            threads.insert(std::this_thread::get_id());
        });
        EXPECT_EQ(runs, std::vector<int>(c.count, 1)) << c.count << " tasks";
        EXPECT_LE(threads.size(), c.most_threads) << c.count << " tasks";
        EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    }
}

TEST(TaskPool, TasksStartInOrderAndEachEndIsHeardOnce) {
    std::mutex mutex;
    std::vector<std::size_t> started;
    // A single worker makes the order checkable: with two, tasks could reach the lock in another
    // order than they were started.
    TaskPool pool(20, 1, [&](std::size_t i) {
        std::lock_guard lock(mutex);
        started.push_back(i);
    });
    int heard = 0;
    while (pool.wait_next())
        ++heard;
    EXPECT_EQ(heard, 20);
    std::vector<std::size_t> expected(20);
    for (std::size_t i = 0; i < expected.size(); ++i)
        expected[i] = i;
    EXPECT_EQ(started, expected);
}

TEST(TaskPool, AfterStopNoNewTaskStartsAndRunningOnesFinish) {
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    std::atomic<bool> release{false};
    TaskPool pool(100, 2, [&](std::size_t) {
        ++started;
        // Both running tasks hold their workers here, leaving the other 98 unstarted until release
        // is set.
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++finished;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (started < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(started, 2);
    pool.stop();
    // Released only after stop(): the other way round, a freed worker could take a third task
    // first.
    release = true;
    pool.join();
    EXPECT_EQ(started, 2);
    EXPECT_EQ(finished, 2);
}

}  // namespace
// Under `taskset -c 0,1` or a container's cpuset, as on the two-core machines: two workers,
// not one per core of the machine.
TEST(CoreCount, IsTheCoresTheThreadMayRunOn) {
    cpu_set_t before;
    ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
    EXPECT_EQ(core_count(), static_cast<std::size_t>(CPU_COUNT(&before)));
    // Pid 0 means the calling thread, so the narrowed mask ends with this thread and the test's
    // own thread keeps its mask.
    std::thread([&before] {
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            // The CPU must come from the allowed set: with {2, 3} this picks 2, where a fixed CPU
            // 0 could be refused.
            if (CPU_ISSET(cpu, &before)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
        EXPECT_EQ(core_count(), 1u);
    }).join();
}

}  // namespace elvora
