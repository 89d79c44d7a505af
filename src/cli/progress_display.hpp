// Log lines and progress on standard error. On a terminal the status and fraction show as one
// bar line that log lines scroll above; elsewhere (a log file, a pipe) plain lines only.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "analysis/run/analysis.hpp"
#include "core/errors.hpp"

namespace elvora::cli {

class Interrupts;

class ProgressDisplay {
  public:
    ProgressDisplay();
    void message(const std::string& text);
    void status(const std::string& text);
    void fraction(double value);
    // Clears the bar before the result is printed.
    void finish();

  private:
    void clear_bar();
    void draw_bar();

    const bool terminal_;
    std::mutex mutex_;
    std::string status_;
    std::optional<double> fraction_;
    bool bar_shown_ = false;
};

// The callbacks of a run shown on this display and stopped by Ctrl-C.
orchestrator::AnalyzeCallbacks display_callbacks(ProgressDisplay& display,
                                                 const Interrupts& interrupts);

// Runs the job with the display; the bar is cleared on every way out, and with verbose a
// failed program's command line is logged before the failure goes on.
template <typename Job>
auto run_with_display(ProgressDisplay& display, bool verbose, Job&& job) {
    try {
        auto result = job();
        display.finish();
        return result;
    } catch (const ProcessFailure& e) {
        if (verbose)
            display.message("The command that failed: " + describe_command(e.command()));
        display.finish();
        throw;
    }
}

}  // namespace elvora::cli
