// A private folder under the system's temporary directory for the files of one piece of work,
// removed with its content however the work ends.
#pragma once

#include <filesystem>
#include <string>

namespace elvora {

class TemporaryFolder {
  public:
    // prefix names the work ("elvora-fit"); FileSystemError when the folder cannot be made.
    explicit TemporaryFolder(const std::string& prefix);
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace elvora
