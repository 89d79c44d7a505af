/*
 * Runs the given work on its own thread and brings its failure back: the thread stores any
 * exception, sets done_ under the mutex and signals, then wait() joins and rethrows.
 */
#include "system/background_work.hpp"

#include <chrono>

namespace elvora::subprocess_tracker {

BackgroundWork::BackgroundWork(std::function<void(RunGroup*)> work, StopCheck stop)
    : stop_(std::move(stop)), thread_([this, work = std::move(work)] {
          try {
              work(&group_);
          } catch (...) {
              failure_ = std::current_exception();
          }
          std::lock_guard lock(mutex_);
          done_ = true;
          ended_.notify_all();
      }) {}

BackgroundWork::~BackgroundWork() {
    if (thread_.joinable()) {
        group_.stop();
        thread_.join();
    }
}

void BackgroundWork::wait() {
    {
        std::unique_lock lock(mutex_);
        // Nothing signals a stop request, so the wait wakes every 100 ms to look for one.
        while (!ended_.wait_for(lock, std::chrono::milliseconds(100), [this] { return done_; })) {
            if (stop_.requested())
                group_.stop();
        }
    }
    thread_.join();
    if (failure_)
        std::rethrow_exception(failure_);
}

}  // namespace elvora::subprocess_tracker
