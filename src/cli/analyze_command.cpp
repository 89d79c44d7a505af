#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "analysis/analysis.hpp"
#include "cli/command.hpp"
#include "cli/interrupts.hpp"
#include "core/errors.hpp"

namespace elvora::cli {

namespace {

namespace fs = std::filesystem;

// Log lines and progress on standard error. On a terminal the status and fraction show as one
// bar line that log lines scroll above; elsewhere (a log file, a pipe) plain lines only.
class ProgressDisplay {
  public:
    ProgressDisplay() : terminal_(isatty(STDERR_FILENO) != 0) {}

    void message(const std::string& text) {
        std::lock_guard lock(mutex_);
        clear_bar();
        std::fprintf(stderr, "%s\n", text.c_str());
        draw_bar();
    }
    void status(const std::string& text) {
        std::lock_guard lock(mutex_);
        status_ = text;
        if (terminal_)
            draw_bar();
    }
    void fraction(double value) {
        std::lock_guard lock(mutex_);
        fraction_ = value;
        if (terminal_) {
            draw_bar();
        } else {
            std::fprintf(stderr, "Progress: %d%%\n", static_cast<int>(value * 100 + 0.5));
        }
    }
    void finish() {
        std::lock_guard lock(mutex_);
        clear_bar();
        fraction_.reset();
    }

  private:
    void clear_bar() {
        if (terminal_ && bar_shown_) {
            std::fputs("\r\033[K", stderr);
            bar_shown_ = false;
        }
    }
    void draw_bar() {
        if (!terminal_ || !fraction_)
            return;
        const int width = 30;
        const int filled = static_cast<int>(*fraction_ * width);
        std::fprintf(stderr, "\r\033[K[%s%s] %3d%% %s", std::string(filled, '#').c_str(),
                     std::string(width - filled, ' ').c_str(),
                     static_cast<int>(*fraction_ * 100 + 0.5), status_.c_str());
        std::fflush(stderr);
        bar_shown_ = true;
    }

    const bool terminal_;
    std::mutex mutex_;
    std::string status_;
    std::optional<double> fraction_;
    bool bar_shown_ = false;
};

// One video to its review document; the document's path on standard output.
class AnalyzeCommand : public Command {
  public:
    void add_options(CLI::App& app) override {
        app.add_option("VIDEO", video_, "The video to describe")->required();
        app.add_option("--mode", mode_, "standard, extended or both")
            ->check(CLI::IsMember({"standard", "extended", "both"}))
            ->default_val("standard");
        app.add_option("--out", out_, "The output folder (default: the video's folder)");
        app.add_option("--model", model_, "The Gemini model (default: the GEMINI_MODEL setting)");
        app.add_flag("--verbose", verbose_, "Also log frame extraction's own progress");
    }
    int run(Interrupts& interrupts) override {
        const fs::path output = out_.empty() ? fs::absolute(video_).parent_path() : fs::path(out_);
        std::optional<std::string> model;
        if (!model_.empty())
            model = model_;
        ProgressDisplay display;
        orchestrator::AnalyzeCallbacks callbacks;
        callbacks.message = [&](const std::string& text) { display.message(text); };
        callbacks.status = [&](const std::string& text) { display.status(text); };
        callbacks.fraction = [&](double value) { display.fraction(value); };
        callbacks.cancel = [&] { return interrupts.cancel_requested(); };
        purge_old_workspaces();
        fs::path review;
        try {
            review = orchestrator::analyze(video_, mode_, output, std::nullopt, model, verbose_,
                                           callbacks);
        } catch (const ProcessFailure& e) {
            if (verbose_)
                display.message("The command that failed: " + describe_command(e.command()));
            display.finish();
            throw;
        }
        display.finish();
        std::cout << review.string() << std::endl;
        return interrupts.cancel_requested() ? kExitCancelled : 0;
    }

  private:
    std::string video_;
    std::string mode_;
    std::string out_;
    std::string model_;
    bool verbose_ = false;
};

}  // namespace

std::unique_ptr<Command> make_analyze_command() {
    return std::make_unique<AnalyzeCommand>();
}

}  // namespace elvora::cli
