/*
 * Keeps one redrawn bar line at the bottom of a terminal while log lines scroll above it, and
 * writes plain lines elsewhere. The public methods take the mutex, so callbacks from several
 * threads do not mix their output; clear_bar and draw_bar expect it to be held already and must
 * not lock it, as std::mutex is not recursive.
 */
#include "cli/progress_display.hpp"

#include <unistd.h>

#include <cstdio>

#include "cli/interrupts.hpp"

namespace elvora::cli {

// Standard error is tested, not standard output, so the bar stays when the results are redirected
// to a file.
ProgressDisplay::ProgressDisplay() : terminal_(isatty(STDERR_FILENO) != 0) {}

void ProgressDisplay::message(const std::string& text) {
    std::lock_guard lock(mutex_);
    clear_bar();
    std::fprintf(stderr, "%s\n", text.c_str());
    draw_bar();
}

void ProgressDisplay::status(const std::string& text) {
    std::lock_guard lock(mutex_);
    status_ = text;
    if (terminal_) {
        draw_bar();
    }
}

void ProgressDisplay::fraction(double value) {
    std::lock_guard lock(mutex_);
    fraction_ = value;
    if (terminal_) {
        draw_bar();
    } else {
        std::fprintf(stderr, "Progress: %d%%\n", static_cast<int>(value * 100 + 0.5));
    }
}

void ProgressDisplay::finish() {
    std::lock_guard lock(mutex_);
    clear_bar();
    // Without a fraction draw_bar does nothing, so a message after this point does not bring the
    // bar back.
    fraction_.reset();
}

void ProgressDisplay::clear_bar() {
    if (terminal_ && bar_shown_) {
        std::fputs("\r\033[K", stderr);
        bar_shown_ = false;
    }
}

void ProgressDisplay::draw_bar() {
    if (!terminal_ || !fraction_)
        return;
    const int width = 30;
    // The fraction must lie between 0 and 1, or one of the two string lengths below would be
    // negative. Filled cells are cut down while the percentage is rounded: 0.996 gives 29 of 30
    // cells beside 100%.
    const int filled = static_cast<int>(*fraction_ * width);
    std::fprintf(stderr, "\r\033[K[%s%s] %3d%% %s", std::string(filled, '#').c_str(),
                 std::string(width - filled, ' ').c_str(), static_cast<int>(*fraction_ * 100 + 0.5),
                 status_.c_str());
    std::fflush(stderr);
    bar_shown_ = true;
}

// The callbacks keep references, so the display and the interrupts must outlive every copy of
// them.
orchestrator::AnalyzeCallbacks display_callbacks(ProgressDisplay& display,
                                                 const Interrupts& interrupts) {
    orchestrator::AnalyzeCallbacks callbacks;
    callbacks.message = [&display](const std::string& text) { display.message(text); };
    callbacks.status = [&display](const std::string& text) { display.status(text); };
    callbacks.fraction = [&display](double value) { display.fraction(value); };
    callbacks.cancel = [&interrupts] { return interrupts.cancel_requested(); };
    return callbacks;
}

}  // namespace elvora::cli
