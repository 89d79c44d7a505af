// The elvora command line: the headless face of the same core as the desktop application.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "analysis/describers/gemini_api.hpp"
#include "cli/command.hpp"
#include "cli/interrupts.hpp"
#include "cli/settings_option.hpp"
#include "platform/openmp_limit.hpp"
#include "core/config.hpp"
#include "core/errors.hpp"
#include "system/keychain.hpp"
#include "system/prefs.hpp"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

void report_error(const char* message) {
    std::fprintf(stderr, "ERROR: %s\n", message);
}

// A file whose name starts with a dash reads as an option: say how to give it. The first such
// argument before "--" that names a file here, or looks like one (a dot in it).
std::string dash_file_hint(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--")
            break;
        if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-')
            continue;
        std::error_code error;
        if (arg.find('.') != std::string::npos || std::filesystem::exists(arg, error)) {
            return "If " + arg + " is a file, write it as ./" + arg + " or put -- before it.\n";
        }
    }
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    using namespace elvora;
    platform::limit_openmp_threads(argv);
    cli::Interrupts interrupts;  // first, before any other thread exists

    CLI::App app{
        "Elvora adds audio description to recorded meetings, lectures and "
        "presentations.",
        "elvora"};
    app.require_subcommand(0, 1);
    app.fallthrough();
    std::vector<std::string> assignments;
    app.add_option("--set", assignments, "Change a setting for this run; repeat for more than one")
        ->type_name("KEY=VALUE")
        ->allow_extra_args(false);
    std::string gemini_base_url;
    app.add_option("--gemini-base-url", gemini_base_url,
                   "Reach the Gemini API at this address for this run (https://, or http:// to "
                   "this computer)")
        ->type_name("URL");

    std::string describer;
    app.add_option("--describer", describer,
                   "Who describes the frames for this run: gemini (the default) or local (this "
                   "computer reads their text; nothing is sent)")
        ->check(CLI::IsMember({"gemini", "local"}));

    std::vector<std::unique_ptr<cli::Command>> commands;
    std::vector<std::pair<CLI::App*, cli::Command*>> parsers;
    for (const auto& entry : cli::all_commands()) {
        auto& command = commands.emplace_back(entry.make());
        auto* sub = app.add_subcommand(entry.name, entry.description);
        command->add_options(*sub);
        parsers.emplace_back(sub, command.get());
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "ERROR: %s\n%s\n", e.what(), dash_file_hint(argc, argv).c_str());
        const CLI::App* shown = &app;
        for (auto [sub, command] : parsers) {
            if (sub->parsed())
                shown = sub;
        }
        std::cerr << shown->help();
        return kExitUsage;
    }

    // Without a window there is no key dialog: GEMINI_API_KEY may stand in for the key store.
    keychain::allow_environment_key(true);

    // Saved settings first, as the window applies them at start; --set goes over them.
    config::apply_saved_settings(prefs::load());
    try {
        cli::apply_set_options(assignments);
        if (!describer.empty())
            config::DESCRIBER = describer;
        if (!gemini_base_url.empty())
            config::GEMINI_BASE_URL = gemini::checked_base_url(gemini_base_url);
    } catch (const Error& e) {
        report_error(e.what());
        return kExitUsage;
    }

    cli::Command* chosen = nullptr;
    for (auto [sub, command] : parsers) {
        if (sub->parsed())
            chosen = command;
    }
    if (chosen == nullptr) {
        // The desktop application will start here; until then, say what the commands are.
        std::cout << app.help();
        return 0;
    }

    try {
        int status = chosen->run(interrupts);
        if (status == cli::kExitCancelled)
            std::fputs("Cancelled.\n", stderr);
        return status;
    } catch (const std::exception& e) {
        if (interrupts.cancel_requested()) {
            std::fprintf(stderr, "Cancelled: %s\n", e.what());
            return cli::kExitCancelled;
        }
        report_error(e.what());
        return kExitFailure;
    }
}
