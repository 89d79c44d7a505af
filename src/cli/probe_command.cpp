/*
 * Probes one video file and prints what was found as a single line of JSON on standard output.
 */
#include <cstdio>

#include "cli/command.hpp"
#include "cli/interrupts.hpp"
#include "system/media_tools.hpp"

namespace elvora::cli {

namespace {

class ProbeCommand : public Command {
  public:
    void add_options(CLI::App& app) override {
        app.add_option("VIDEO", video_, "The video file to probe")->required();
    }
    int run(Interrupts& interrupts) override {
        auto info = media_tools::probe_video(video_);
        // The check follows the probe, so a Ctrl-C during it ends in the cancelled status with no
        // JSON printed, even if the probe itself succeeded.
        if (interrupts.cancel_requested())
            return kExitCancelled;
        std::puts(media_tools::to_json(info).dump(-1, ' ', true).c_str());
        return 0;
    }

  private:
    std::string video_;
};

}  // namespace

std::unique_ptr<Command> make_probe_command() {
    return std::make_unique<ProbeCommand>();
}

}  // namespace elvora::cli
