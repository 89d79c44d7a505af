/*
 * Makes a uniquely named directory with mkdtemp on construction and deletes the whole tree on
 * destruction.
 */
#include "system/temporary_folder.hpp"

#include <stdlib.h>

#include <fmt/format.h>

#include "core/errors.hpp"

namespace elvora {

namespace fs = std::filesystem;

TemporaryFolder::TemporaryFolder(const std::string& prefix) {
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw FileSystemError(fmt::format("Cannot create a temporary folder in {}",
                                          fs::temp_directory_path().string()));
    }
    path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code ec;
    // The error_code overload reports a failure instead of throwing, since an exception leaving a
    // destructor ends the program.
    fs::remove_all(path_, ec);
}

}  // namespace elvora
