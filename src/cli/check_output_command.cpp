/*
 * Implements check-output, which runs two checks on a folder and prints nothing itself. Neither
 * call's result is used, so a failed check can end the command only by throwing.
 */
#include "cli/command.hpp"
#include "cli/interrupts.hpp"
#include "system/safe_output.hpp"

namespace elvora::cli {

namespace {

class CheckOutputCommand : public Command {
  public:
    void add_options(CLI::App& app) override {
        app.add_option("DIR", folder_, "The output folder to check")->required();
    }
    int run(Interrupts&) override {
        safe_output::verify_output_dir(folder_);
        safe_output::verify_writable(folder_);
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
