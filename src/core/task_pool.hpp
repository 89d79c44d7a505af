// A small pool of worker threads over numbered tasks, for work whose pieces are independent
// (hashing frames, describing frames, speaking descriptions, encoding pieces of a video).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace elvora {

// Runs task(0) ... task(count-1), started in that order, on up to `workers` threads (at least
// one, never more than there are tasks); the caller's thread hears of each task that ends
// through wait_next(). After stop() no further task starts; the ones running finish. The
// destructor stops and joins, so a pool never outlives the data its tasks use.
class TaskPool {
  public:
    TaskPool(std::size_t count, std::size_t workers, std::function<void(std::size_t)> task);
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Runs every task and returns when all have ended.
    static void run_all(std::size_t count, std::size_t workers,
                        std::function<void(std::size_t)> task);

    // Waits until a task has ended that the caller has not heard of; false once every worker
    // has ended and nothing is left to hear.
    bool wait_next();

    // No task starts after this; running ones finish.
    void stop();

    // Waits for every worker to end.
    void join();

  private:
    void work();

    const std::size_t count_;
    std::function<void(std::size_t)> task_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::size_t next_ = 0;
    std::size_t ended_ = 0;
    std::size_t heard_ = 0;
    std::size_t running_ = 0;
    bool stopped_ = false;
};

// The number of cores the calling thread may run on (its affinity), at least one.
std::size_t core_count();

}  // namespace elvora
