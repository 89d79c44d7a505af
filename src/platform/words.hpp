// The platform's own words in messages: what the computer is called, how to install a tool,
// how to see and remove an access-control entry. The macOS texts are the original ones.
#pragma once

#include <string>
#include <string_view>

namespace elvora::platform {

#ifdef __APPLE__
inline constexpr std::string_view THIS_COMPUTER = "this Mac";
inline constexpr std::string_view KEY_STORE = "Keychain";
inline constexpr std::string_view KEY_STORE_SECURELY = "your macOS Keychain";
inline constexpr std::string_view INSTALL_FFMPEG = "brew install ffmpeg";
inline constexpr std::string_view LIST_VOICES = "say -v ?";
inline constexpr std::string_view ACL_ENTRY_NAME = "a macOS permission entry";
inline constexpr std::string_view ACL_ENTRY_HIDDEN =
    "This does not show up in Finder or in `ls -l`; see it with `ls -lde`.";
#else
inline constexpr std::string_view THIS_COMPUTER = "this computer";
inline constexpr std::string_view KEY_STORE = "the key store";
inline constexpr std::string_view KEY_STORE_SECURELY = "your desktop's key store";
inline constexpr std::string_view INSTALL_FFMPEG = "sudo apt install ffmpeg";
inline constexpr std::string_view LIST_VOICES = "elvora voices";
inline constexpr std::string_view ACL_ENTRY_NAME = "an access-control entry";
inline constexpr std::string_view ACL_ENTRY_HIDDEN =
    "This shows in `ls -l` only as a '+' after the permissions; see it with `getfacl`.";
#endif

// The command that removes one access-control entry (as folder_acl_grant_to_others words it)
// from a folder.
inline std::string acl_removal_command(std::string_view entry, std::string_view folder) {
#ifdef __APPLE__
    return "chmod -a '" + std::string(entry) + "' '" + std::string(folder) + "'";
#else
    // "user:bob:rwx" is removed by its qualifier, "user:bob".
    std::string_view qualifier = entry.substr(0, entry.rfind(':'));
    return "setfacl -x '" + std::string(qualifier) + "' '" + std::string(folder) + "'";
#endif
}

}  // namespace elvora::platform
