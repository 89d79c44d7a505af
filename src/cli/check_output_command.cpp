#include "cli/command.hpp"
#include "cli/interrupts.hpp"
#include "system/safe_output.hpp"

namespace elvora::cli {

namespace {

class CheckOutputCommand : public Command {
  public:
    std::string name() const override { return "check-output"; }
    std::string description() const override {
        return "Check that a folder is safe to write finished files into (silent when it is)";
    }
    void add_options(CLI::App& app) override {
        app.add_option("DIR", folder_, "The output folder to check")->required();
    }
    int run(Interrupts&) override {
        safe_output::verify_output_dir(folder_);
        return 0;
    }

  private:
    std::string folder_;
};

}  // namespace

std::unique_ptr<Command> make_check_output_command() {
    return std::make_unique<CheckOutputCommand>();
}

}  // namespace elvora::cli
