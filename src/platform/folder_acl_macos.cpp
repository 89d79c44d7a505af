// macOS keeps its access-control entries where only `ls -lde` shows them.
#include "pipeline/safe_output.hpp"
#include "platform/folder_acl.hpp"

namespace elvora::platform {

std::optional<std::string> folder_acl_grant_to_others(const std::filesystem::path& path,
                                                      const std::string& current_user) {
    return safe_output::_acl_grant_from_ls(path, current_user);
}

}  // namespace elvora::platform
