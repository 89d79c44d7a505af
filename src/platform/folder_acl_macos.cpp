// macOS keeps its access-control entries where only `ls -lde` shows them.
#include "platform/folder_acl.hpp"

namespace elvora::platform {

std::optional<std::string> folder_acl_grant_to_others(const std::filesystem::path& path,
                                                      const std::string& current_user,
                                                      const CommandOutput& run_command) {
    auto listing = run_command({"/bin/ls", "-lde", path.string()});
    if (!listing)
        return std::nullopt;  // ls that cannot run or hangs tells nothing
    return acl_entry_from_ls_output(*listing, current_user);
}

}  // namespace elvora::platform
