/*
 * Expands the table in command_list.hpp twice, into factory declarations and into the entries of
 * all_commands(), so the two cannot drift apart. The other functions are shared steps for the
 * commands' runs.
 */
#include "cli/command.hpp"

#include <cstdio>
#include <iostream>

#include "cli/command_list.hpp"
#include "system/workspace.hpp"

namespace elvora::cli {

// Each factory is defined beside its command.
#define ELVORA_DECLARE_FACTORY(name, description, factory) std::unique_ptr<Command> factory();
// These stand outside any unnamed namespace so that they link to the definitions in the commands'
// own files.
ELVORA_CLI_COMMANDS(ELVORA_DECLARE_FACTORY)
#undef ELVORA_DECLARE_FACTORY

const std::vector<CommandEntry>& all_commands() {
#define ELVORA_TABLE_ENTRY(name, description, factory) {name, description, factory},
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<CommandEntry> table = {ELVORA_CLI_COMMANDS(ELVORA_TABLE_ENTRY)};
#undef ELVORA_TABLE_ENTRY
    return table;
}

void purge_old_workspaces() {
    if (auto removed = workspace::clear_stopped_scratch_workspaces())
        std::fprintf(stderr, "%s\n", removed->c_str());
    const int purged = workspace::purge_stale_workspaces();
    if (purged > 0) {
        std::fprintf(stderr, "Deleted the frames of %d earlier run%s (older than %d days).\n",
                     purged, purged == 1 ? "" : "s", workspace::STALE_WORKSPACE_DAYS);
    }
}

int print_deliverables(const std::vector<std::filesystem::path>& made, bool cancelled) {
    for (const auto& path : made)
        std::cout << path.string() << "\n";
    std::cout.flush();
    return cancelled ? kExitCancelled : 0;
}

}  // namespace elvora::cli
