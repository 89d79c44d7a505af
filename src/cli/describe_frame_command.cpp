#include <iostream>
#include <optional>

#include "analysis/describers/local_describer.hpp"
#include "analysis/describers/vision.hpp"
#include "cli/command.hpp"
#include "cli/interrupts.hpp"
#include "core/config.hpp"

namespace elvora::cli {

namespace {

// One frame through the vision model: the quickest way to try a key and a model. With the
// local describer, what this computer reads in the frame.
class DescribeFrameCommand : public Command {
  public:
    void add_options(CLI::App& app) override {
        app.add_option("IMAGE", image_, "The frame (a JPEG image)")
            ->required()
            ->check(CLI::ExistingFile);
        app.add_option("--transcript", transcript_, "What is said around the frame");
        app.add_option("--model", model_, "The Gemini model (default: the GEMINI_MODEL setting)");
    }
    int run(Interrupts&) override {
        std::cout << vision::to_json(describe()).dump(2) << "\n";
        return 0;
    }

  private:
    vision::VisionResult describe() const {
        if (config::DESCRIBER == "local")
            return local_describer::Reader().describe(image_, 0);
        vision::configure_api();
        std::optional<std::string> model;
        if (!model_.empty())
            model = model_;
        const std::string name = vision::validate_model(model);
        return vision::analyze_frame(image_, 0, "extended", std::nullopt, name, transcript_);
    }

    std::string image_;
    std::string transcript_;
    std::string model_;
};

}  // namespace

std::unique_ptr<Command> make_describe_frame_command() {
    return std::make_unique<DescribeFrameCommand>();
}

}  // namespace elvora::cli
