// Ctrl-C for the command line: the first press asks the run to stop at its next cancel point,
// the second kills every tracked child process, as the window's Cancel does.
#pragma once

#include <atomic>

namespace elvora::cli {

class Interrupts {
  public:
    // Blocks SIGINT and SIGTERM in this thread (so in every thread started after it) and
    // starts the thread that handles them. Call before any other thread starts.
    Interrupts();

    // True once Ctrl-C was pressed: the cancel check of a run.
    bool cancel_requested() const { return presses_.load() > 0; }
    // True once a second press forced the stop.
    bool forced() const { return presses_.load() > 1; }

  private:
    std::atomic<int> presses_{0};
};

}  // namespace elvora::cli
