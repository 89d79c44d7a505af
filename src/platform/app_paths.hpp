// Where the running program's shipped files are.
#pragma once

#include <filesystem>
#include <optional>

namespace elvora::platform {

// The folder that holds the programs shipped with an installed Elvora (ffmpeg, ffprobe,
// elvora-transcribe), when this program runs from an installation; nothing in a build tree.
std::optional<std::filesystem::path> bundle_tools_dir();

// The source tree this program was built from, while it still holds the sources; its bin/
// folder may carry static ffmpeg and ffprobe programs for development.
std::optional<std::filesystem::path> development_root();

// The build tree this program was built in, while the source tree is still there; its
// helpers/ folder holds the freshly built companion programs.
std::optional<std::filesystem::path> development_build_dir();

}  // namespace elvora::platform

namespace elvora::platform {

// The user's home folder: $HOME, or the account's home when HOME is not set.
std::filesystem::path home_folder();

// Elvora's own folder for workspaces and preferences (not created here):
// $XDG_DATA_HOME/Elvora, or ~/.local/share/Elvora when XDG_DATA_HOME is unset or relative.
std::filesystem::path application_folder();

}  // namespace elvora::platform
