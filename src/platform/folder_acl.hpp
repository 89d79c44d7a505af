// The access-control entries of a folder, as the operating system keeps them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace elvora::platform {

// The text of the first entry of path's access-control list that lets an account other than
// current_user add, replace or delete entries in it, or nothing.
std::optional<std::string> folder_acl_grant_to_others(const std::filesystem::path& path,
                                                      const std::string& current_user);

}  // namespace elvora::platform
