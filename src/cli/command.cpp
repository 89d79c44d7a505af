#include "cli/command.hpp"

#include "cli/command_list.hpp"

namespace elvora::cli {

// Each factory is defined beside its command.
#define ELVORA_DECLARE_FACTORY(name, description, factory) std::unique_ptr<Command> factory();
ELVORA_CLI_COMMANDS(ELVORA_DECLARE_FACTORY)
#undef ELVORA_DECLARE_FACTORY

const std::vector<CommandEntry>& all_commands() {
#define ELVORA_TABLE_ENTRY(name, description, factory) {name, description, factory},
    static const std::vector<CommandEntry> table = {ELVORA_CLI_COMMANDS(ELVORA_TABLE_ENTRY)};
#undef ELVORA_TABLE_ENTRY
    return table;
}

}  // namespace elvora::cli
