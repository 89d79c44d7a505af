// The access-control entries of a folder, as the operating system keeps them.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace elvora::platform {

// Runs a short command (program path first) and answers its standard output, or nothing when
// it cannot run, fails or hangs. The caller owns how child processes are run.
using CommandOutput = std::function<std::optional<std::string>(const std::vector<std::string>&)>;

// The text of the first entry of path's access-control list that lets an account other than
// current_user add, replace or delete entries in it, or nothing. Where the entries can only be
// read through a program (`ls -lde` on macOS), run_command runs it.
std::optional<std::string> folder_acl_grant_to_others(const std::filesystem::path& path,
                                                      const std::string& current_user,
                                                      const CommandOutput& run_command);

// Reads the access-control entry lines of macOS `ls -lde` output ("  0: user:bob allow
// write") and answers the body of the first that allows a planting right to anyone but
// current_user.
std::optional<std::string> acl_entry_from_ls_output(std::string_view output,
                                                    const std::string& current_user);

}  // namespace elvora::platform
