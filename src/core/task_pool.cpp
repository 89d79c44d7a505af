/*
 * Worker threads draw task numbers from a shared counter and run the tasks outside the lock, so
 * tasks overlap while the counters stay consistent under one mutex. Each finished task and each
 * ending worker wakes wait_next(), which hands the caller one finished task per call.
 */
#include "core/task_pool.hpp"

#include <sched.h>

#include <algorithm>

namespace elvora {

TaskPool::TaskPool(std::size_t count, std::size_t workers, std::function<void(std::size_t)> task)
    : count_(count), task_(std::move(task)) {
    // Three tasks and eight workers give three threads; no tasks still give one, which ends at
    // once.
    workers = std::max<std::size_t>(1, std::min(workers, std::max<std::size_t>(count, 1)));
    running_ = workers;
    for (std::size_t w = 0; w < workers; ++w)
        threads_.emplace_back([this] { work(); });
}

TaskPool::~TaskPool() {
    stop();
    join();
}

void TaskPool::run_all(std::size_t count, std::size_t workers,
                       std::function<void(std::size_t)> task) {
    TaskPool pool(count, workers, std::move(task));
    pool.join();
}

bool TaskPool::wait_next() {
    std::unique_lock lock(mutex_);
    // Testing both conditions lets tasks that ended before the last worker left still be reported
    // one by one.
    cv_.wait(lock, [this] { return heard_ < ended_ || running_ == 0; });
    if (heard_ < ended_) {
        ++heard_;
        return true;
    }
    return false;
}

void TaskPool::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
}

void TaskPool::join() {
    for (auto& thread : threads_) {
        // Makes a second join harmless, as when the destructor follows run_all().
        if (thread.joinable())
            thread.join();
    }
}

void TaskPool::work() {
    while (true) {
        std::size_t index = 0;
        {
            std::lock_guard lock(mutex_);
            if (stopped_ || next_ >= count_)
                break;
            index = next_++;
        }
        // The task must not throw: an exception leaving a thread's function terminates the
        // program.
        task_(index);
        {
            std::lock_guard lock(mutex_);
            ++ended_;
        }
        cv_.notify_all();
    }
    {
        std::lock_guard lock(mutex_);
        --running_;
    }
    cv_.notify_all();
}

std::size_t core_count() {
    // The cores this process may run on: a container or `taskset` grants fewer than the
    // machine has, and a worker per core it cannot use only costs memory.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        return static_cast<std::size_t>(CPU_COUNT(&allowed));
    // hardware_concurrency() may return 0 when the count is unknown.
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace elvora
