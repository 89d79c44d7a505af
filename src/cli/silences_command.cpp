/*
 * Scans one media file for pauses and prints each as one line of JSON on standard output. Progress
 * and the final count go to standard error, so a script can pipe the output.
 */
#include <cstdio>

#include "analysis/soundtrack/silence.hpp"
#include "cli/command.hpp"
#include "cli/interrupts.hpp"

namespace elvora::cli {

namespace {

class SilencesCommand : public Command {
  public:
    void add_options(CLI::App& app) override {
        app.add_option("VIDEO", video_, "The video or audio file to scan")->required();
    }
    int run(Interrupts& interrupts) override {
        std::fprintf(stderr, "Detecting pauses in %s...\n", video_.c_str());
        auto gaps = silence::detect_silences(video_);
        // The cancel request is looked at only once the scan has returned, and a cancelled run
        // prints no pauses.
        if (interrupts.cancel_requested())
            return kExitCancelled;
        for (const auto& gap : gaps)
            std::puts(silence::to_json(gap).dump().c_str());
        std::fprintf(stderr, "  Found %zu pauses\n", gaps.size());
        return 0;
    }

  private:
    std::string video_;
};

}  // namespace

std::unique_ptr<Command> make_silences_command() {
    return std::make_unique<SilencesCommand>();
}

}  // namespace elvora::cli
