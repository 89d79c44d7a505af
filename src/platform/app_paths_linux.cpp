#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "platform/app_paths.hpp"

namespace elvora::platform {

namespace fs = std::filesystem;

std::optional<fs::path> bundle_tools_dir() {
    // An installation puts the program in <prefix>/bin and its helpers in
    // <prefix>/libexec/elvora.
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.parent_path().filename() != "bin")
        return std::nullopt;
    fs::path tools = exe.parent_path().parent_path() / "libexec" / "elvora";
    if (!fs::is_directory(tools, ec))
        return std::nullopt;
    return tools;
}

std::optional<fs::path> development_root() {
    // Only a program that runs from its own build tree looks into the tree it was built from:
    // an installed copy never does, even when that tree still exists.
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    const fs::path build = fs::weakly_canonical(ELVORA_BUILD_DIR, ec);
    if (ec || build.empty())
        return std::nullopt;
    const auto relative = exe.lexically_relative(build);
    if (relative.empty() || *relative.begin() == "..")
        return std::nullopt;
    fs::path root = ELVORA_SOURCE_DIR;
    if (!fs::is_directory(root / "src" / "core", ec))
        return std::nullopt;
    return root;
}

std::optional<fs::path> development_build_dir() {
    if (!development_root())
        return std::nullopt;
    return fs::path(ELVORA_BUILD_DIR);
}

fs::path home_folder() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0')
        return home;
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr) {
        return found->pw_dir;
    }
    return "/";
}

fs::path application_folder() {
    const char* data_home = std::getenv("XDG_DATA_HOME");
    if (data_home != nullptr && fs::path(data_home).is_absolute()) {
        return fs::path(data_home) / "Elvora";
    }
    return home_folder() / ".local" / "share" / "Elvora";
}

}  // namespace elvora::platform
