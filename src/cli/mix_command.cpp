/*
 * Turns a review document into its deliverables by handing the parsed options to
 * orchestrator::mix. Two wrappers surround that call: the inner one, run_with_display, clears the
 * bar on success and on a failed program, and the outer one receives the paths and gives the exit
 * status. The display and its callbacks are locals of run, captured by reference, so they must
 * stay alive until both wrappers have returned.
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

// A reviewed document to its deliverables; each deliverable's path on standard output.
class MixCommand : public Command {
  public:
    void add_options(CLI::App& app) override {
        app.add_option("REVIEW", review_, "The review document (…_elvora_review.json)")->required();
        app.add_option("--out", out_, "The output folder (default: the review's folder)");
        add_exports_option(app, exports_, exports_given_);
        app.add_option("--captions", captions_,
                       "The video's captions (WebVTT or SubRip): carried in the standard video, "
                       "re-timed for the extended one");
        app.add_flag("--verbose", verbose_, "Also log each description's speech");
    }
    int run(Interrupts& interrupts) override {
        // Stays empty without --out, so that mix gets no folder rather than an empty path.
        std::optional<fs::path> output;
        if (!out_.empty())
            output = fs::path(out_);
        ProgressDisplay display;
        const auto shown = display_callbacks(display, interrupts);
        purge_old_workspaces();
        return run_printing_deliverables(
            [&] {
                return run_with_display(display, verbose_, [&] {
                    // The fraction callback is not among those passed. The display draws its bar
                    // once it has a fraction, so this command shows log lines and no bar.
                    return orchestrator::mix(
                        review_, output, verbose_, {shown.message, shown.cancel, shown.status},
                        chosen_exports(exports_, exports_given_), chosen_captions(captions_));
                });
            },
            interrupts);
    }

  private:
    std::string review_;
    std::string out_;
    std::vector<std::string> exports_;
    // Set by the --exports callback during parsing; chosen_exports needs it beside the list.
    bool exports_given_ = false;
    std::string captions_;
    bool verbose_ = false;
};

}  // namespace

std::unique_ptr<Command> make_mix_command() {
    return std::make_unique<MixCommand>();
}

}  // namespace elvora::cli
