/*
 * Implements the analyze subcommand: the parser fills the members through add_options(), then
 * run() turns them into one call of the orchestrator under a progress display. Standard output
 * receives just the path of the review, so a script can read it.
 */
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>

#include <fmt/format.h>

#include "analysis/run/analysis.hpp"
#include "cli/command.hpp"
#include "cli/interrupts.hpp"
#include "cli/progress_display.hpp"
#include "core/errors.hpp"

namespace elvora::cli {

namespace {

namespace fs = std::filesystem;

// One video to its review document; the document's path on standard output.
class AnalyzeCommand : public Command {
  public:
    void add_options(CLI::App& app) override {
        app.add_option("VIDEO", video_, "The video to describe")->required();
        // Other values are refused while parsing, so run() sees one of these three.
        app.add_option("--mode", mode_, "standard, extended or both")
            ->check(CLI::IsMember({"standard", "extended", "both"}))
            ->default_val("standard");
        app.add_option("--out", out_, "The output folder (default: the video's folder)");
        app.add_option("--model", model_, "The Gemini model (default: the GEMINI_MODEL setting)");
        app.add_flag("--verbose", verbose_, "Also log frame extraction's own progress");
    }
    int run(Interrupts& interrupts) override {
        // The path is made absolute first because a bare "clip.mp4" has an empty parent; from
        // /work it becomes /work/clip.mp4 and gives /work.
        const fs::path output = out_.empty() ? fs::absolute(video_).parent_path() : fs::path(out_);
        // Left empty without --model, so that the choice falls to the analysis.
        std::optional<std::string> model;
        if (!model_.empty())
            model = model_;
        ProgressDisplay display;
        const auto callbacks = display_callbacks(display, interrupts);
        purge_old_workspaces();
        const fs::path review = run_with_display(display, verbose_, [&] {
            return orchestrator::analyze(video_, mode_, output, std::nullopt, model, verbose_,
                                         callbacks);
        });
        std::cout << review.string() << std::endl;
        // A cancelled run that still returns a review prints its path too; the exit status tells
        // the two apart.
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
