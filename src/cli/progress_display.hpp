// Log lines and progress on standard error. On a terminal the status and fraction show as one
// bar line that log lines scroll above; elsewhere (a log file, a pipe) plain lines only.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace elvora::cli {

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

}  // namespace elvora::cli
