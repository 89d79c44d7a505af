/*
 * Makes a sample meeting video, runs the whole describe-and-mix job on it in mode "both" and
 * prints the resulting paths on standard output. The job runs inside run_with_display, which hands
 * back the list of paths once the bar is cleared, so progress stays on standard error and the
 * paths follow it. The callbacks refer to the display and the interrupts, which both outlive the
 * job.
 */
#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "analysis/describers/local_describer.hpp"
#include "cli/command.hpp"
#include "cli/interrupts.hpp"
#include "cli/progress_display.hpp"
#include "core/config.hpp"
#include "demo/sample_meeting.hpp"
#include "render/mix_run.hpp"

namespace elvora::cli {

namespace {

namespace fs = std::filesystem;

// The whole main job on a meeting made here: nothing to download, no key, nothing sent.
class DemoCommand : public Command {
  public:
    void add_options(CLI::App& app) override {
        app.add_option("DIR", folder_, "Where the sample meeting and its deliverables go")
            ->default_val("elvora-demo");
        app.add_flag("--verbose", verbose_, "Also log frame extraction and each clip");
    }
    // The describer is set here, after main has applied the saved settings, --set and --describer,
    // so "--describer gemini" does not change what this command uses.
    int run(Interrupts& interrupts) override {
        // The demo shows what runs on this computer alone.
        config::DESCRIBER = "local";
        ProgressDisplay display;
        const auto callbacks = display_callbacks(display, interrupts);
        purge_old_workspaces();
        const auto made = run_with_display(display, verbose_, [&] {
            const fs::path video = demo::make_sample_meeting(folder_, callbacks.message);
            callbacks.message(fmt::format("Sample meeting: {}", video.string()));
            auto paths = orchestrator::process(video.string(), "both", folder_, std::nullopt,
                                               local_describer::LOCAL_MODEL, verbose_, callbacks);
            // The video leads the list, so its path is printed first.
            paths.insert(paths.begin(), video);
            const fs::path log = fs::path(folder_) / (orchestrator::_base_name(video.string()) +
                                                      std::string(orchestrator::LOG_FILE));
            // The log is listed when the run left one beside the deliverables.
            if (fs::exists(log))
                paths.push_back(log);
            return paths;
        });
        for (const auto& path : made)
            std::cout << path.string() << "\n";
        std::cout.flush();
        // A Ctrl-C that did not make the job throw still changes the exit status, after the
        // returned paths are printed.
        return interrupts.cancel_requested() ? kExitCancelled : 0;
    }

  private:
    std::string folder_;
    bool verbose_ = false;
};

}  // namespace

std::unique_ptr<Command> make_demo_command() {
    return std::make_unique<DemoCommand>();
}

}  // namespace elvora::cli
