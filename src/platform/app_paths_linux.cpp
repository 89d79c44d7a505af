#include <system_error>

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
    fs::path root = ELVORA_SOURCE_DIR;
    std::error_code ec;
    if (!fs::is_directory(root / "src" / "pipeline", ec))
        return std::nullopt;
    return root;
}

}  // namespace elvora::platform
