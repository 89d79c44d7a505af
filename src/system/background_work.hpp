// Work on a thread of its own while the caller goes on, such as an encode beside the picture.
// Its programs join a run group of their own: leaving the scope without wait() (an error
// elsewhere) stops them and waits for the thread, so nothing outlives the caller's work.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "system/subprocess_tracker.hpp"

namespace elvora::subprocess_tracker {

class BackgroundWork {
  public:
    // stop: while wait() waits, the work's programs are stopped as soon as it is requested.
    BackgroundWork(std::function<void(RunGroup*)> work, StopCheck stop);
    ~BackgroundWork();
    BackgroundWork(const BackgroundWork&) = delete;
    BackgroundWork& operator=(const BackgroundWork&) = delete;

    // Waits for the work to end; its failure is thrown here.
    void wait();

  private:
    StopCheck stop_;
    RunGroup group_;
    std::exception_ptr failure_;  // written by the thread, read after joining it
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread thread_;  // last: it starts once the members above exist
};

}  // namespace elvora::subprocess_tracker
