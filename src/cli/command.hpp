// One subcommand of the elvora command line. Results go to standard output; log lines and
// progress to standard error.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/interrupts.hpp"
#include "render/mix_run.hpp"

namespace elvora::cli {

class Interrupts;

class Command {
  public:
    virtual ~Command() = default;
    // Declares the positional arguments and options on the subcommand's parser.
    virtual void add_options(CLI::App& app) = 0;
    // Runs after the arguments are parsed and the settings applied; returns the exit status.
    virtual int run(Interrupts& interrupts) = 0;
};

// One line of the registration table (cli/command_list.hpp).
struct CommandEntry {
    const char* name;
    const char* description;
    std::unique_ptr<Command> (*make)();
};

// Every subcommand, in the order --help lists them.
const std::vector<CommandEntry>& all_commands();

// Deletes the workspaces of runs older than their keeping time, as the desktop program does
// when it starts, so that a command-line user's frames do not pile up; says so on standard
// error when there were any. Every command that creates a workspace calls it first.
void purge_old_workspaces();

// Exit status of a run stopped by Ctrl-C, as shells report it.
inline constexpr int kExitCancelled = 130;

// Prints the files a mix or a one-step run wrote, one path per line on standard output, and
// returns the command's exit status: kExitCancelled when Ctrl-C stopped the run, else 0.
int print_deliverables(const std::vector<std::filesystem::path>& made, bool cancelled);

// Runs a mix or a one-step run and prints its files as above; when a deliverable failed, the
// files that were written are printed before the failure goes on (it ends the command with
// status 1 and its message last).
template <typename Job>
int run_printing_deliverables(Job&& job, const Interrupts& interrupts) {
    try {
        const std::vector<std::filesystem::path> made = job();
        return print_deliverables(made, interrupts.cancel_requested());
    } catch (const orchestrator::DeliverablesFailed& e) {
        print_deliverables(e.made(), false);
        throw;
    }
}

}  // namespace elvora::cli
