// A new file that only its owner can read, for texts handed to another program.
#pragma once

#include <filesystem>
#include <string>

namespace elvora {

// Creates path (mode 0600; never over an existing entry, never through a link) holding
// content. Throws FileSystemError naming the file.
void write_private_file(const std::filesystem::path& path, const std::string& content);

}  // namespace elvora
