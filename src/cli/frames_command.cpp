/*
 * Takes frames from a video into a new workspace, runs the selection steps on them and prints one
 * JSON object per candidate on standard output. Each step builds on the marks or values of the one
 * before, so their order matters: hashes, duplicates, similar runs, scene thinning, then cleanup.
 * Log lines go to standard error, which keeps standard output readable by another program.
 */
#include <cstdio>
#include <optional>

#include "analysis/frames/frames.hpp"
#include "cli/command.hpp"
#include "cli/interrupts.hpp"
#include "system/workspace.hpp"

namespace elvora::cli {

namespace {

// Extraction and the four selection steps, as an analysis run does them, in a private run
// workspace that is left for inspection (and purged like any other after 7 days).
class FramesCommand : public Command {
  public:
    void add_options(CLI::App& app) override {
        app.add_option("VIDEO", video_, "The video to take frames from")->required();
        // Without --interval the optional stays empty and extract_frames gets no value, which
        // leaves the choice of interval to it.
        app.add_option("--interval", interval_, "Seconds between frames (FRAME_INTERVAL_SECONDS)")
            ->check(CLI::PositiveNumber);
        app.add_option("--start-ms", start_ms_, "Where to start, in ms")
            ->check(CLI::NonNegativeNumber);
        app.add_option("--end-ms", end_ms_, "Where to end, in ms (default: the whole video)")
            ->check(CLI::NonNegativeNumber);
    }
    int run(Interrupts& interrupts) override {
        auto log = [](const std::string& message) {
            std::fprintf(stderr, "%s\n", message.c_str());
        };
        purge_old_workspaces();
        auto workspace = workspace::create_frames_workspace();
        log("Workspace: " + workspace.string());
        auto all = frames::extract_frames(video_, workspace, interval_, start_ms_, end_ms_, log);
        // Cancel is looked at once, between extraction and selection; a press during the later
        // steps does not stop them or change the exit status.
        if (interrupts.cancel_requested())
            return kExitCancelled;
        frames::compute_hashes(all);
        frames::deduplicate(all);
        auto unique = frames::get_unique_candidates(all);
        frames::group_similar_runs(unique);
        // The list is filtered again so that thinning works on what is left after grouping, not on
        // frames that grouping has just ruled out.
        unique = frames::get_unique_candidates(unique);
        frames::thin_scene_frames(unique);
        // Cleanup takes the full list and comes last, once all the selection steps have had their
        // say.
        frames::cleanup_duplicate_frames(all);
        log("Kept " + std::to_string(frames::get_unique_candidates(all).size()) + " of " +
            std::to_string(all.size()) + " frames");
        for (const auto& candidate : all) {
            // Compact output with non-ASCII characters escaped, so each candidate stays on one
            // line.
            std::puts(frames::to_json(*candidate).dump(-1, ' ', true).c_str());
        }
        return 0;
    }

  private:
    std::string video_;
    std::optional<double> interval_;
    std::int64_t start_ms_ = 0;
    std::optional<std::int64_t> end_ms_;
};

}  // namespace

std::unique_ptr<Command> make_frames_command() {
    return std::make_unique<FramesCommand>();
}

}  // namespace elvora::cli
