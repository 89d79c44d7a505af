/*
 * Runs analysis and mix on one video through orchestrator::process. Options left out become either
 * a default worked out here, as for the output folder, or an empty optional, as for the model, the
 * exports and the captions. The job is wrapped twice: run_with_display looks after the bar, and
 * run_printing_deliverables around it receives the paths and gives the exit status. Ctrl-C reaches
 * the job through the cancel callback made by display_callbacks.
 */
#include <filesystem>
#include <iostream>
#include <optional>

#include "cli/command.hpp"
#include "cli/export_keys_option.hpp"
#include "cli/interrupts.hpp"
#include "cli/progress_display.hpp"
#include "core/errors.hpp"
#include "render/mix_run.hpp"

namespace elvora::cli {

namespace {

namespace fs = std::filesystem;

// Analysis and mix in one go, without review; each deliverable's path on standard output.
class ProcessCommand : public Command {
  public:
    void add_options(CLI::App& app) override {
        app.add_option("VIDEO", video_, "The video to describe")->required();
        // The check turns any other mode into a usage error at parse time, before a run starts.
        app.add_option("--mode", mode_, "standard, extended or both")
            ->check(CLI::IsMember({"standard", "extended", "both"}))
            ->default_val("standard");
        app.add_option("--out", out_, "The output folder (default: the video's folder)");
        add_exports_option(app, exports_, exports_given_);
        app.add_option("--captions", captions_,
                       "The video's captions (WebVTT or SubRip): carried in the standard video, "
                       "re-timed for the extended one");
        app.add_option("--model", model_, "The Gemini model (default: the GEMINI_MODEL setting)");
        app.add_flag("--verbose", verbose_, "Also log frame extraction and each clip");
    }
    int run(Interrupts& interrupts) override {
        // The path is made absolute before its parent is taken, because a bare file name has an
        // empty parent. Run from /work, "talk.mp4" becomes /work/talk.mp4 and the output folder is
        // /work.
        const fs::path output = out_.empty() ? fs::absolute(video_).parent_path() : fs::path(out_);
        // An empty --model counts as not given, so the name passed on is never an empty string.
        std::optional<std::string> model;
        if (!model_.empty())
            model = model_;
        ProgressDisplay display;
        // The callbacks refer to the display and must not be used after run returns.
        const auto callbacks = display_callbacks(display, interrupts);
        purge_old_workspaces();
        return run_printing_deliverables(
            [&] {
                return run_with_display(display, verbose_, [&] {
                    return orchestrator::process(video_, mode_, output, std::nullopt, model, verbose_,
                                                 callbacks, chosen_exports(exports_, exports_given_),
                                                 chosen_captions(captions_));
                });
            },
            interrupts);
    }

  private:
    std::string video_;
    std::string mode_;
    std::string out_;
    std::vector<std::string> exports_;
    bool exports_given_ = false;
    std::string captions_;
    std::string model_;
    bool verbose_ = false;
};

}  // namespace

std::unique_ptr<Command> make_process_command() {
    return std::make_unique<ProcessCommand>();
}

}  // namespace elvora::cli
