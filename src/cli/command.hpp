// One subcommand of the elvora command line. Results go to standard output; log lines and
// progress to standard error.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace elvora::cli {

class Interrupts;

class Command {
  public:
    virtual ~Command() = default;
    virtual std::string name() const = 0;
    virtual std::string description() const = 0;
    // Declares the positional arguments and options on the subcommand's parser.
    virtual void add_options(CLI::App& app) = 0;
    // Runs after the arguments are parsed and the settings applied; returns the exit status.
    virtual int run(Interrupts& interrupts) = 0;
};

// Every subcommand, in the order --help lists them.
std::vector<std::unique_ptr<Command>> all_commands();

// Each subcommand's factory, defined beside it.
std::unique_ptr<Command> make_probe_command();
std::unique_ptr<Command> make_silences_command();
std::unique_ptr<Command> make_check_output_command();
std::unique_ptr<Command> make_check_review_command();
std::unique_ptr<Command> make_frames_command();
std::unique_ptr<Command> make_inspect_frames_command();
std::unique_ptr<Command> make_transcript_command();
std::unique_ptr<Command> make_set_key_command();
std::unique_ptr<Command> make_describe_frame_command();
std::unique_ptr<Command> make_say_command();
std::unique_ptr<Command> make_voices_command();
std::unique_ptr<Command> make_analyze_command();

// Exit status of a run stopped by Ctrl-C, as shells report it.
inline constexpr int kExitCancelled = 130;

}  // namespace elvora::cli
