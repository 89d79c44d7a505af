#include <cstdio>

#include "analysis/frames/frames.hpp"
#include "analysis/frames/phash.hpp"
#include "cli/command.hpp"
#include "cli/interrupts.hpp"
#include "core/errors.hpp"

namespace elvora::cli {

namespace {

// Shows why two frames were or were not taken as duplicates: each image's perceptual hash and
// the classifier's answer. An image that cannot be read is reported and the next one goes on.
class InspectFramesCommand : public Command {
  public:
    void add_options(CLI::App& app) override {
        app.add_option("IMAGE", images_, "JPEG frame images")->required();
    }
    int run(Interrupts& interrupts) override {
        int status = 0;
        for (const auto& path : images_) {
            if (interrupts.cancel_requested())
                return kExitCancelled;
            try {
                nlohmann::ordered_json out;
                out["path"] = path;
                out["phash"] = phash::to_hex(phash::phash_of_file(path));
                out["frame_type"] = frames::classify_frame_type(path);
                std::puts(out.dump(-1, ' ', true).c_str());
                std::fflush(stdout);
            } catch (const Error& e) {
                std::fprintf(stderr, "ERROR: %s\n", e.what());
                status = 1;
            }
        }
        return status;
    }

  private:
    std::vector<std::string> images_;
};

}  // namespace

std::unique_ptr<Command> make_inspect_frames_command() {
    return std::make_unique<InspectFramesCommand>();
}

}  // namespace elvora::cli
